// The current day as the user sees it on a busy machine: cards, chart,
// table, upload warnings, detail, errors and the threshold setting.
"use strict";

const assert = require("node:assert/strict");
const { after, before, describe, test } = require("node:test");
const {
  CSP, Server, amount, eventually, launchBrowser, openDashboard, rankedBy, screenshot, tableRows,
  text, waitText,
} = require("./support");

const GiB = 1024 ** 3;
const pct = (part, whole) => (whole > 0 ? (Math.floor(part / whole * 1000 + 0.5) / 10).toFixed(1)
  : "0.0");

describe("the current day", () => {
  let browser;
  let server;
  let live;

  before(async () => {
    browser = await launchBrowser();
    server = await Server.start("busy");
    live = await server.json("api/state");
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  test("is served under the exact policy and loads nothing from elsewhere", async () => {
    const view = await openDashboard(browser, server);
    const { page, response } = view;
    assert.equal(response.status(), 200);
    assert.equal(response.headers()["content-security-policy"], CSP);
    assert.equal(response.headers()["content-type"], "text/html; charset=utf-8");
    assert.equal(await page.title(), "云帆灯塔 · FlowMeridian");
    assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
    assert.equal(await page.locator("meta[charset]").getAttribute("charset"), "utf-8");
    assert.match(await page.locator("meta[name=viewport]").getAttribute("content"),
      /width=device-width/);
    assert.equal(await page.locator("script[src], link[rel=stylesheet]").count(), 0);
    const origin = new URL(server.url).origin;
    for (const request of view.requests) {
      assert.ok(request.url.startsWith(origin + "/") || request.url.startsWith("data:"),
        request.url);
    }
    await view.close();
  });

  test("a policy violation would be caught by the console check", async () => {
    const view = await openDashboard(browser, server);
    await view.page.evaluate(() => {
      const image = document.createElement("img");
      image.src = "http://192.0.2.1/blocked.png";
      document.body.appendChild(image);
    });
    await eventually(() => assert.ok(view.problems.some((p) => /Content Security Policy/.test(p)),
      view.problems.join("\n")));
    view.problems.length = 0;
    await view.close();
  });

  test("shows the fixed texts before the first answer arrives", async () => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const view = await openDashboard(browser, server, {
      waitForData: false,
      beforeLoad: (page) => page.route("**/api/state", async (route) => {
        await held;
        await route.continue();
      }),
    });
    const { page } = view;
    const expected = {
      "#status": "连接本机采集服务…",
      "#up": "—", "#down": "—", "#upRate": "—", "#downRate": "—",
      "#coverage": "仅统计软件运行期间", "#share": "—", "#projection": "—", "#count": "—",
      "#begin": "等待数据", "#end": "现在",
      "#detailTitle": "进程详情", "#detail": "点击左侧进程开始查看。",
      "#footer": "所有数据仅保存在本机；界面服务仅监听 127.0.0.1，无外部服务依赖。",
    };
    for (const [selector, value] of Object.entries(expected)) {
      assert.equal(await text(page, selector), value, selector);
    }
    assert.equal(await page.getByRole("combobox", { name: "选择监控日期" }).count(), 1);
    assert.equal(await page.getByRole("combobox", { name: "排序方式" }).count(), 1);
    assert.equal(await page.getByRole("searchbox", { name: "搜索进程" }).getAttribute(
      "placeholder"), "搜索进程 / PID / 路径");
    assert.equal(await page.getByRole("img", { name: "最近两分钟上传和下载速度曲线" }).count(), 1);
    assert.deepEqual(await page.locator("#sort option").evaluateAll((options) => options.map(
      (o) => [o.value, o.textContent])), [["up", "累计上传"], ["upRate", "当前上传速度"],
      ["down", "累计下载"], ["downRate", "当前下载速度"]]);
    assert.deepEqual(await page.locator("thead th").allTextContents(),
      ["进程 / PID", "上传", "下载", "↑ 速度", "↓ 速度"]);
    assert.equal(await text(page, "#export"), "导出 CSV");
    assert.equal(await text(page, "#stop"), "退出监控");
    assert.equal(await text(page, ".legend"), "━━ 上传　━━ 下载峰值 —");
    release();
    await waitText(page, "#status", live.status);
    await view.close();
  });

  test("amounts and durations read as the page writes them", async () => {
    const view = await openDashboard(browser, server);
    const cases = await view.page.evaluate(() => ({
      amounts: [0, 1023, 1024, 1536, 1048575, 1048576, 1152, 5 * 1024 ** 3, 2048 * 1024 ** 4,
        1024 ** 5, undefined, NaN, Infinity, "12", null].map(fmt),
      durations: [3725, 59, 0, 3600, 86399].map(duration),
    }));
    assert.deepEqual(cases.amounts, ["0 B", "1023 B", "1.00 KiB", "1.50 KiB", "1024.00 KiB",
      "1.00 MiB", "1.13 KiB", "5.00 GiB", "2048.00 TiB", "1024.00 TiB", "—", "—", "—", "—",
      "—"]);
    assert.deepEqual(cases.durations, ["1 小时 2 分钟", "0 小时 0 分钟", "0 小时 0 分钟",
      "1 小时 0 分钟", "23 小时 59 分钟"]);
    await view.close();
  });

  test("cards, footer and status follow the day's figures", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    const now = await server.json("api/state");
    const up = now.total.up;
    const down = now.total.down;
    const upRate = now.processes.reduce((sum, p) => sum + p.upRate, 0);
    const downRate = now.processes.reduce((sum, p) => sum + p.downRate, 0);
    assert.equal(await text(page, "#status"), "正在监控 · IPv4 / IPv6 · TCP / UDP · 不含本机回环");
    assert.equal(await page.locator("#dot").evaluate((dot) => getComputedStyle(dot)
      .backgroundColor), "rgb(114, 225, 192)");
    assert.equal(await text(page, "#up"), amount(up));
    assert.equal(await text(page, "#down"), amount(down));
    assert.equal(await text(page, "#coverage"), "已累计监控 0 小时 2 分钟");
    assert.equal(await text(page, "#share"), "上传占总流量 " + pct(up, up + down) + "%");
    assert.equal(await text(page, "#upRate"), amount(upRate) + "/s");
    assert.equal(await text(page, "#downRate"), amount(downRate) + "/s");
    assert.equal(await text(page, "#projection"), "按当前速率持续 24 小时：" + amount(upRate * 86400));
    assert.equal(await text(page, "#count"), "11 个已记录进程 / 归属项");
    assert.equal(await text(page, "#footer"),
      "记录日期 2026-11-03 · 统计覆盖 0 小时 2 分钟 · 本地保存，无外部服务依赖。");
    assert.equal(await page.locator("#export").getAttribute("href"),
      new URL(server.url).pathname + "export.csv?day=2026-11-03");
    await view.close();
  });

  test("the chart draws the full two-minute history against its peak", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    const now = await server.json("api/state");
    assert.equal(now.history.length, 120);
    const peak = Math.max(1, ...now.history.map((p) => Math.max(p.Up, p.Down)));
    for (const [id, field] of [["#lineUp", "Up"], ["#lineDown", "Down"]]) {
      const points = (await page.locator(id).getAttribute("points")).split(" ")
        .map((pair) => pair.split(",").map(Number));
      assert.equal(points.length, 120, id);
      points.forEach(([x, y], i) => {
        assert.ok(Math.abs(x - i / 119 * 800) < 1e-9, id + " x of point " + i);
        assert.ok(Math.abs(y - (160 - now.history[i][field] / peak * 150)) < 1e-9, id + " y " + i);
      });
    }
    assert.equal(await text(page, "#peak"), amount(peak) + "/s");
    assert.equal(await text(page, "#begin"), now.history[0].time);
    assert.equal(await text(page, "#end"), now.history[119].time);
    await view.close();
  });

  test("the table lists every process with badge, bar and rates", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    const now = await server.json("api/state");
    const rows = await tableRows(page);
    const ranked = rankedBy(now.processes, "up");
    assert.deepEqual(rows.map((r) => r.key), ranked.map((p) => p.Key));
    rows.forEach((row, i) => {
      const p = ranked[i];
      assert.equal(row.name, p.Name);
      assert.equal(row.badge, p.up >= 5 * GiB, p.Name);
      assert.deepEqual(row.cells.slice(1), [amount(p.up), amount(p.down),
        amount(p.upRate) + "/s", amount(p.downRate) + "/s"]);
      assert.match(row.cells[0], new RegExp("PID " + p.PID + "$"));
    });
    assert.equal(rows.filter((r) => r.badge).length, 7);
    assert.equal(await page.locator("#rows .badge:not([hidden])").first().textContent(), "高上传");
    // Bars: the share of the largest upload, at least one pixel.
    const widths = await page.locator("#rows tr").evaluateAll((trs) => trs.map((tr) => {
      const bar = tr.querySelector(".bar");
      return [bar.firstChild.getBoundingClientRect().width, bar.getBoundingClientRect().width];
    }));
    const largest = ranked[0].up;
    widths.forEach(([fill, track], i) => {
      const expected = Math.max(1, ranked[i].up / largest * track);
      assert.ok(Math.abs(fill - expected) < 1, "bar of " + ranked[i].Name);
    });
    await view.close();
  });

  test("at most five warnings appear, in upload order, with the two lines", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    const now = await server.json("api/state");
    const over = rankedBy(now.processes, "up").filter((p) => p.up >= 5 * GiB);
    assert.equal(over.length, 7);
    const warnings = await page.locator("#insights .warn").allTextContents();
    assert.deepEqual(warnings, over.slice(0, 5).map((p) => p.Name + " 已上传 " + amount(p.up)
      + "，占本次所选日期上传的 " + pct(p.up, now.total.up) + "%。建议查看路径和远端地址。"));
    const lines = await page.locator("#insights .line").allTextContents();
    assert.deepEqual(lines, ["上传最多：OneDrive.exe · " + amount(over[0].up)]);
    assert.equal(await page.locator("#insights .quiet").count(), 0);
    await view.close();
  });

  test("filtering matches PID digits and names or paths in any letter case", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    const names = async () => (await tableRows(page)).map((r) => r.name);
    const cases = [
      ["7316", ["qBittorrent.exe"]],
      ["ONEDRIVE", ["OneDrive.exe"]],
      ["qbittorrent", ["qBittorrent.exe"]],
      ["program files (x86)\\DROPBOX", ["Dropbox.exe"]],
      ["system32\\", ["svchost.exe"]],
    ];
    for (const [filter, expected] of cases) {
      await page.fill("#filter", filter);
      assert.deepEqual(await names(), expected, filter);
    }
    await page.fill("#filter", "no such program");
    assert.deepEqual((await tableRows(page)).map((r) => r.cells), [["没有匹配的进程"]]);
    assert.equal(await page.locator("#rows td").getAttribute("colspan"), "5");
    // The filter survives the next poll.
    await page.waitForResponse((r) => r.url().endsWith("/api/state"));
    await page.waitForTimeout(100);
    assert.deepEqual((await tableRows(page)).map((r) => r.cells), [["没有匹配的进程"]]);
    await page.fill("#filter", "");
    assert.equal((await tableRows(page)).length, 11);
    await view.close();
  });

  test("each sort choice orders the rows, largest first", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    for (const field of ["upRate", "down", "downRate", "up"]) {
      await page.selectOption("#sort", field);
      const now = await server.json("api/state");
      const shown = (await tableRows(page)).map((r) => r.key);
      assert.deepEqual(shown, rankedBy(now.processes, field).map((p) => p.Key), field);
    }
    await view.close();
  });

  test("rows are chosen by click or keyboard and show their detail", async () => {
    const view = await openDashboard(browser, server, { width: 1000 });
    const { page } = view;
    const now = await server.json("api/state");
    const onedrive = now.processes.find((p) => p.Name === "OneDrive.exe");

    const row = page.getByRole("row", { name: "OneDrive.exe，查看详情" });
    await row.focus();
    await page.keyboard.press("Enter");
    await waitText(page, "#detailTitle", "OneDrive.exe");
    assert.equal(await row.getAttribute("class"), "selected");
    assert.equal(await row.evaluate((r) => getComputedStyle(r).backgroundColor),
      "rgb(35, 50, 71)");
    const lines = await page.locator("#detail > *").allTextContents();
    // The fixture sends most to the first of these and receives most from the
    // last: only the upload order puts them so.
    const byUpload = ["20.190.151.7", "40.126.32.74", "13.107.42.12"];
    const peers = onedrive.peers;
    assert.deepEqual(Object.keys(peers).sort((a, b) => peers[b].up - peers[a].up), byUpload);
    assert.deepEqual(Object.keys(peers).sort((a, b) => peers[b].down - peers[a].down),
      ["40.126.32.74", "13.107.42.12", "20.190.151.7"]);
    assert.deepEqual(lines, [
      "PID 4812 · 最后活动 " + onedrive.last.slice(11, 19),
      "C:\\Program Files\\Microsoft OneDrive\\OneDrive.exe",
      "远端 IP · 按上传累计排序",
      ...byUpload.map((address) => address + "↑ " + amount(peers[address].up) + " / ↓ "
        + amount(peers[address].down)),
    ]);
    assert.match(await page.locator("#detail .peer .mono").first().evaluate(
      (e) => getComputedStyle(e).fontFamily), /mono/i);

    // The path selected for copying stays selected over the next poll.
    await page.locator("#detail .path").click({ clickCount: 3 });
    const path = "C:\\Program Files\\Microsoft OneDrive\\OneDrive.exe";
    assert.equal((await page.evaluate(() => getSelection().toString())).trim(), path);
    await page.waitForResponse((r) => r.url().endsWith("/api/state"));
    await page.waitForTimeout(200);
    assert.equal((await page.evaluate(() => getSelection().toString())).trim(), path);

    // Space selects too, and its own action (a screen down) is suppressed; at
    // this width the page brings the detail into view instead.
    const unnamed = page.getByRole("row", { name: "进程 8848（路径不可读取），查看详情" });
    await unnamed.focus();
    await page.evaluate(() => {
      window.addEventListener("keydown", (e) => { window.spaceSuppressed = e.defaultPrevented; },
        { once: true });
    });
    await page.keyboard.press(" ");
    await waitText(page, "#detailTitle", "进程 8848（路径不可读取）");
    assert.equal(await page.evaluate(() => window.spaceSuppressed), true);
    assert.ok(await page.evaluate(() => {
      const panel = document.getElementById("detailTitle").parentNode.getBoundingClientRect();
      const room = document.documentElement.scrollHeight - innerHeight;
      return Math.round(scrollY) === Math.round(Math.min(room, panel.top + scrollY));
    }), "the detail is in view");
    assert.equal(await text(page, "#detail .path"), "程序路径不可读取");
    assert.equal(await page.locator("#rows tr.selected").count(), 1);

    // The selection and the keyboard focus survive the next poll.
    await page.waitForResponse((r) => r.url().endsWith("/api/state"));
    await page.waitForTimeout(200);
    assert.equal(await text(page, "#detailTitle"), "进程 8848（路径不可读取）");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")),
      "进程 8848（路径不可读取），查看详情");

    await page.getByRole("row", { name: "chrome.exe，查看详情" }).click();
    await waitText(page, "#detailTitle", "chrome.exe");

    // A click whose button is held while a poll redraws the table still counts.
    // (The last choice brought the detail into view: the row is scrolled back.)
    await page.getByRole("row", { name: "Teams.exe，查看详情" }).scrollIntoViewIfNeeded();
    const teams = await page.getByRole("row", { name: "Teams.exe，查看详情" }).boundingBox();
    await page.mouse.move(teams.x + 20, teams.y + 10);
    await page.mouse.down();
    await page.waitForResponse((r) => r.url().endsWith("/api/state"));
    await page.waitForTimeout(200);
    await page.mouse.up();
    await waitText(page, "#detailTitle", "Teams.exe");
    await view.close();
  });

  test("the threshold changes warnings and badges and survives a reload", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    assert.equal(await page.inputValue("#threshold"), "5");
    const counts = async () => [await page.locator("#insights .warn").count(),
      await page.locator("#rows .badge:not([hidden])").count()];

    await page.fill("#threshold", "7");
    assert.deepEqual(await counts(), [3, 3]);  // 9.52, 8.30 and 7.00 GiB
    assert.equal(await page.evaluate(() => localStorage.getItem("flowmeridian-threshold")), "7");
    await page.reload();
    await waitText(page, "#status", live.status);
    assert.equal(await page.inputValue("#threshold"), "7");
    assert.deepEqual(await counts(), [3, 3]);

    const cases = [["", [5, 7]], ["0", [5, 7]], ["-3", [5, 11]], ["10000", [0, 0]]];
    for (const [value, expected] of cases) {
      await page.fill("#threshold", value);
      assert.deepEqual(await counts(), expected, "threshold " + JSON.stringify(value));
    }
    assert.equal(await text(page, "#insights .quiet"),
      "暂未达到累计上传阈值。请保持软件运行，覆盖你平时出现异常的时段。");
    // The service keeps the threshold too, for the tests after this one as
    // for the alerts: once the field is left, 5 is what it holds again.
    await page.fill("#threshold", "5");
    await page.press("#threshold", "Tab");
    await eventually(async () => assert.equal(
      (await server.json("api/settings")).dailyUploadAlertGiB, 5));
    await view.close();
  });

  test("the upload help names the tools of the system it runs on", async () => {
    const view = await openDashboard(browser, server);
    const help = await view.page.locator("details p").first().textContent();
    assert.match(help, /不认识的进程可以在终端里用 ps -fp 加它的 PID 查看命令行和所属用户/);
    assert.match(help, /用 kill 加 PID 结束它（属于 root 的用 sudo kill）/);
    assert.doesNotMatch(help, /任务管理器|Windows/);
    await view.close();
  });

  test("errors show live with their line breaks and turn the dot", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    await server.command("error 抓包驱动加载失败：找不到指定的模块。");
    await server.command("error 保存历史失败：磁盘已满");
    await waitText(page, "#errors", "抓包驱动加载失败：找不到指定的模块。\n保存历史失败：磁盘已满");
    assert.equal(await page.locator("#errors").evaluate((e) => e.innerText.split("\n").length), 2);
    assert.equal(await page.locator("#dot").evaluate((dot) => getComputedStyle(dot)
      .backgroundColor), "rgb(255, 206, 145)");
    await view.close();
  });

  test("screenshots at 1440, 1000 and 600 pixels", async () => {
    for (const width of [1440, 1000, 600]) {
      const view = await openDashboard(browser, server, { width });
      const { page } = view;
      await page.getByRole("row", { name: "qBittorrent.exe，查看详情" }).click();
      await waitText(page, "#detailTitle", "qBittorrent.exe");
      if (width === 1440) await page.locator("details summary").click();
      // Nothing sticks out sideways.
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth),
        "horizontal overflow at " + width);
      await screenshot(page, "dashboard-" + width);
      await view.close();
    }
  });
});
