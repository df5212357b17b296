// The day view with "按程序合并": one row per program, its detail and the
// warnings that judge programs; and the smaller things of the day view: the
// chart's value axis, the detail brought into view on narrow screens, and
// the page after a stop.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const {
  Server, amount, eventually, launchBrowser, openDashboard, tableRows, text, waitText,
} = require("./support");

const GiB = 1024 ** 3;
const pct = (part, whole) => (whole > 0 ? (Math.floor(part / whole * 1000 + 0.5) / 10).toFixed(1)
  : "0.0");

// What users call one program, restated for expectations: the same
// executable (Windows paths in any letter case), else the same name.
function programOf(p) {
  const byPath = p.Path !== "" && p.Key !== "unknown" && p.Key !== "system";
  if (!byPath) return "name:" + p.Name;
  return "path:" + (/^[A-Za-z]:\\/.test(p.Path) ? p.Path.toLowerCase() : p.Path);
}

// Programs in the order of their first run, named after the run that sent most.
function programsOf(processes) {
  const byGroup = new Map();
  for (const p of processes) {
    const key = programOf(p);
    let g = byGroup.get(key);
    if (!g) {
      g = { key: "g:" + key, name: p.Name, path: p.Path, most: p.up, up: 0, down: 0, upRate: 0,
        downRate: 0, runs: [], peers: {} };
      byGroup.set(key, g);
    } else if (p.up > g.most) {
      Object.assign(g, { name: p.Name, path: p.Path, most: p.up });
    }
    g.up += p.up;
    g.down += p.down;
    g.upRate += p.upRate;
    g.downRate += p.downRate;
    g.runs.push(p);
    for (const [address, bytes] of Object.entries(p.peers)) {
      const sum = g.peers[address] || (g.peers[address] = { up: 0, down: 0 });
      sum.up += bytes.up;
      sum.down += bytes.down;
    }
  }
  return [...byGroup.values()];
}

const byUpload = (list) => list.map((p, i) => ({ p, i })).sort((a, b) => b.p.up - a.p.up
  || a.i - b.i).map((e) => e.p);

const runsLine = (g) => (g.runs.length > 1 ? g.runs.length + " 个进程"
  : g.runs[0].Key === "unknown" ? "无法判断所属进程" : "1 个进程 · PID " + g.runs[0].PID);

describe("programs in the day view", () => {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser();
    server = await Server.start("history");
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  test("按程序合并 starts on: one row per program with its runs counted", async () => {
    const view = await openDashboard(browser, server, { merge: null });
    const { page } = view;
    assert.equal(await page.evaluate(() => localStorage.getItem("flowmeridian-merge")), null);
    assert.equal(await page.getByRole("checkbox", { name: "按程序合并" }).isChecked(), true);
    const now = await server.json("api/state");
    const programs = byUpload(programsOf(now.processes));
    // chrome.exe runs three times, once spelled in capitals.
    assert.deepEqual(programs.filter((g) => g.runs.length > 1).map((g) => [g.name, g.runs.length]),
      [["chrome.exe", 3], ["Teams.exe", 2], ["svchost.exe", 4]]);
    assert.equal(await text(page, "#rowsTitle"), "程序流量排行");
    assert.deepEqual(await page.locator("thead th").allTextContents(),
      ["程序 / 进程数", "上传", "下载", "↑ 速度", "↓ 速度"]);
    assert.equal(await text(page, "#rowsHint"),
      "同一程序的多个进程合并为一行。点击程序查看路径、各个进程和远端 IP。");
    assert.equal(await text(page, "#count"), programs.length + " 个程序 · "
      + now.processes.length + " 个进程 / 归属项");
    const rows = await tableRows(page);
    assert.deepEqual(rows.map((r) => r.key), programs.map((g) => g.key));
    rows.forEach((row, i) => {
      const g = programs[i];
      assert.equal(row.name, g.name);
      assert.equal(row.badge, g.up >= 5 * GiB, g.name);
      assert.equal(row.cells[0], g.name + "高上传" + runsLine(g));
      assert.deepEqual(row.cells.slice(1), [amount(g.up), amount(g.down),
        amount(g.upRate) + "/s", amount(g.downRate) + "/s"]);
    });
    // Every figure of the day is in some row.
    assert.equal(programs.reduce((s, g) => s + g.up, 0), now.total.up);
    await view.close();
  });

  test("the choice is remembered; off, the table is one row per process again", async () => {
    const view = await openDashboard(browser, server, { merge: null });
    const { page } = view;
    const now = await server.json("api/state");
    await page.getByRole("checkbox", { name: "按程序合并" }).uncheck();
    assert.equal(await page.evaluate(() => localStorage.getItem("flowmeridian-merge")), "0");
    const processRows = async () => (await tableRows(page)).map((r) => r.key);
    const byProcess = byUpload(now.processes).map((p) => p.Key);
    assert.deepEqual(await processRows(), byProcess);
    assert.equal(await text(page, "#rowsTitle"), "进程流量排行");
    assert.deepEqual(await page.locator("thead th").allTextContents(),
      ["进程 / PID", "上传", "下载", "↑ 速度", "↓ 速度"]);
    assert.equal(await text(page, "#rowsHint"),
      "点击进程查看程序路径和远端 IP。退出的进程仍保留当天累计值。");
    assert.equal(await text(page, "#count"), now.processes.length + " 个已记录进程 / 归属项");
    assert.equal(await text(page, "#thresholdLabel"), "单进程累计上传提醒阈值");
    assert.equal(await text(page, "#detailTitle"), "进程详情");

    await page.reload();
    await waitText(page, "#rowsTitle", "进程流量排行");
    assert.equal(await page.getByRole("checkbox", { name: "按程序合并" }).isChecked(), false);
    assert.deepEqual(await processRows(), byProcess);

    await page.getByRole("checkbox", { name: "按程序合并" }).check();
    assert.equal(await page.evaluate(() => localStorage.getItem("flowmeridian-merge")), "1");
    assert.equal((await tableRows(page)).length, programsOf(now.processes).length);
    await view.close();
  });

  test("the upload warnings judge programs", async () => {
    const view = await openDashboard(browser, server, { merge: "1" });
    const { page } = view;
    const now = await server.json("api/state");
    const warningsOf = (list) => byUpload(list).filter((p) => p.up >= 5 * GiB).slice(0, 5)
      .map((p) => (p.name || p.Name) + " 已上传 " + amount(p.up) + "，占本次所选日期上传的 "
        + pct(p.up, now.total.up) + "%。建议查看路径和远端地址。");
    const programs = programsOf(now.processes);
    // No single run of chrome.exe reaches 5 GiB; the program does.
    assert.ok(now.processes.filter((p) => p.Name === "chrome.exe").every((p) => p.up < 5 * GiB));
    assert.deepEqual(await page.locator("#insights .warn").allTextContents(),
      warningsOf(programs));
    assert.match((await page.locator("#insights .warn").allTextContents())[0], /^chrome\.exe /);
    assert.deepEqual(await page.locator("#insights .line").allTextContents(),
      ["上传最多：chrome.exe · " + amount(byUpload(programs)[0].up)]);
    assert.equal(await text(page, "#thresholdLabel"), "单程序累计上传提醒阈值");

    await page.getByRole("checkbox", { name: "按程序合并" }).uncheck();
    assert.deepEqual(await page.locator("#insights .warn").allTextContents(),
      warningsOf(now.processes));
    assert.deepEqual(await page.locator("#insights .line").allTextContents(),
      ["上传最多：qBittorrent.exe · " + amount(byUpload(now.processes)[0].up)]);
    await view.close();
  });

  test("a program's detail: its path, its runs and its merged addresses", async () => {
    const view = await openDashboard(browser, server, { merge: "1" });
    const { page } = view;
    const now = await server.json("api/state");
    const chrome = programsOf(now.processes).find((g) => g.name === "chrome.exe");
    assert.equal(await text(page, "#detailTitle"), "程序详情");
    assert.equal(await text(page, "#detail"), "点击左侧程序查看路径、各个进程和远端流量。");
    await page.getByRole("row", { name: "chrome.exe，查看详情" }).click();
    await waitText(page, "#detailTitle", "chrome.exe");
    const lastOf = (stamp) => stamp.slice(11, 19);
    const latest = chrome.runs.map((r) => r.last).sort().pop();
    const lines = await page.locator("#detail > *").evaluateAll((nodes) => nodes
      .filter((n) => n.tagName !== "TABLE").map((n) => n.textContent));
    const peers = Object.entries(chrome.peers).sort((a, b) => b[1].up - a[1].up
      || b[1].down - a[1].down || (a[0] < b[0] ? -1 : 1));
    assert.equal(peers.length, 4);  // six addresses of the runs, two of them shared
    assert.deepEqual(lines, [
      "3 个进程 · 最后活动 " + lastOf(latest),
      chrome.path,
      "远端 IP · 按上传累计排序",
      ...peers.map(([address, b]) => address + "↑ " + amount(b.up) + " / ↓ " + amount(b.down)),
    ]);
    assert.deepEqual(await page.locator("#detail .runs th").allTextContents(),
      ["PID", "最后活动", "上传", "下载"]);
    assert.deepEqual(await page.locator("#detail .runs tbody tr").evaluateAll((trs) => trs.map(
      (tr) => Array.from(tr.cells).map((c) => c.textContent))),
    byUpload(chrome.runs).map((r) => [String(r.PID), lastOf(r.last), amount(r.up),
      amount(r.down)]));
    assert.equal(chrome.path, "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
    await view.close();
  });

  test("the page compares paths as the service does", async () => {
    const view = await openDashboard(browser, server);
    // The cases of the service's own test of comparablePath.
    const cases = [
      ["C:\\ABC\\xyz.EXE", "c:\\abc\\xyz.exe"],
      ["C:\\ÀÉÎÕÜ×Þ\\ß", "c:\\àéîõü×þ\\ß"],
      ["C:\\ĀĂĹĽŁŃŊŸŹŽ", "c:\\āăĺľłńŋÿźž"],
      ["C:\\ΑΒΓΣΩ\\ДЖЯЁЂ", "c:\\αβγσω\\джяёђ"],
      ["C:\\ＡＢＣ", "c:\\ａｂｃ"],
      ["C:\\程序\\İ", "c:\\程序\\İ"],
      ["\\\\Server\\Share\\A.exe", "\\\\server\\share\\a.exe"],
      ["/Usr/Bin/App", "/Usr/Bin/App"],
      ["C:", "C:"],
    ];
    assert.deepEqual(await view.page.evaluate((list) => list.map(([p]) => comparablePath(p)),
      cases), cases.map(([, comparable]) => comparable));
    assert.deepEqual(await view.page.evaluate(() => [
      programGroup({ Key: "unknown", Name: "未归属流量", Path: "连接归属未识别" }),
      programGroup({ Key: "system", Name: "System", Path: "Windows 内核 / 系统流量" }),
      programGroup({ Key: "8848:1", Name: "进程 8848（路径不可读取）", Path: "" }),
      programGroup({ Key: "1:1", Name: "a.exe", Path: "D:/Apps/A.EXE" }),
    ]), ["name:未归属流量", "name:System", "name:进程 8848（路径不可读取）", "path:d:/apps/a.exe"]);
    await view.close();
  });

  test("the filter finds a program by a run's PID, name or path", async () => {
    const view = await openDashboard(browser, server, { merge: "1" });
    const { page } = view;
    const names = async () => (await tableRows(page)).map((r) => r.name);
    for (const [filter, expected] of [["13712", ["chrome.exe"]], ["2264", ["svchost.exe"]],
      ["teams", ["Teams.exe"]], ["CHROME.EXE", ["chrome.exe"]]]) {
      await page.fill("#filter", filter);
      assert.deepEqual(await names(), expected, filter);
    }
    await page.fill("#filter", "no such program");
    assert.deepEqual((await tableRows(page)).map((r) => r.cells), [["没有匹配的程序"]]);
    await view.close();
  });

  test("the selection follows the switch between a program and its largest run", async () => {
    const view = await openDashboard(browser, server, { merge: "1" });
    const { page } = view;
    const now = await server.json("api/state");
    const chrome = programsOf(now.processes).find((g) => g.name === "chrome.exe");
    await page.getByRole("row", { name: "chrome.exe，查看详情" }).click();
    await waitText(page, "#detailTitle", "chrome.exe");
    await page.getByRole("checkbox", { name: "按程序合并" }).uncheck();
    const largest = byUpload(chrome.runs)[0];
    assert.deepEqual((await tableRows(page)).filter((r) => r.selected).map((r) => r.key),
      [largest.Key]);
    assert.match(await text(page, "#detail"), new RegExp("^PID " + largest.PID + " · "));
    // A run of a program with one run keeps its program.
    await page.getByRole("row", { name: "OneDrive.exe，查看详情" }).click();
    await page.getByRole("checkbox", { name: "按程序合并" }).check();
    assert.deepEqual((await tableRows(page)).filter((r) => r.selected).map((r) => r.name),
      ["OneDrive.exe"]);
    await waitText(page, "#detailTitle", "OneDrive.exe");
    await view.close();
  });

  test("a stored day merges the runs of its file", async () => {
    const view = await openDashboard(browser, server, { merge: "1" });
    const { page } = view;
    const stored = JSON.parse(fs.readFileSync(path.join(server.folder, "2026-11-02.json"), "utf8"));
    await page.selectOption("#days", "2026-11-02");
    await waitText(page, "#status", "历史记录 · 2026-11-02");
    const programs = byUpload(programsOf(stored.processes));
    assert.deepEqual((await tableRows(page)).map((r) => [r.name, ...r.cells.slice(1)]),
      programs.map((g) => [g.name, amount(g.up), amount(g.down), "—", "—"]));
    assert.equal((await tableRows(page)).find((r) => r.name === "chrome.exe").cells[0],
      "chrome.exe高上传2 个进程");
    await view.close();
  });
});

describe("the smaller things of the day view", () => {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser();
    server = await Server.start("busy");
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  test("the two-minute chart names three or four levels on its value axis", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    const cases = await page.evaluate(() => [1, 3, 10, 1023, 1536, 3000, 4.25 * 1024 ** 2,
      5 * 1024 ** 3, 7.9 * 1024 ** 4].map((peak) => axisTicks(peak, "/s").map((t) => t.label)));
    assert.deepEqual(cases, [
      ["0", "0.5 B/s", "1 B/s"],
      ["0", "1 B/s", "2 B/s", "3 B/s"],
      ["0", "5 B/s", "10 B/s"],
      ["0", "500 B/s", "1000 B/s"],
      ["0", "0.5 KiB/s", "1 KiB/s", "1.5 KiB/s"],
      ["0", "1 KiB/s", "2 KiB/s"],
      ["0", "2 MiB/s", "4 MiB/s"],
      ["0", "2 GiB/s", "4 GiB/s"],
      ["0", "2 TiB/s", "4 TiB/s", "6 TiB/s"],
    ]);
    // On the busy day's chart: each label beside its line, the lines where
    // the curves put their values.
    const now = await server.json("api/state");
    const peak = Math.max(1, ...now.history.map((p) => Math.max(p.Up, p.Down)));
    const drawn = await page.evaluate(() => {
      const chart = document.getElementById("chart").getBoundingClientRect();
      return Array.from(document.querySelectorAll("#chart .grid line")).map((line, i) => {
        const label = document.querySelectorAll("#ticks span")[i].getBoundingClientRect();
        return { y: Number(line.getAttribute("y1")), label: document.querySelectorAll(
          "#ticks span")[i].textContent, middle: (label.top + label.bottom) / 2 - chart.top,
        height: chart.height };
      });
    });
    assert.ok(drawn.length === 3 || drawn.length === 4, JSON.stringify(drawn));
    const step = drawn.length > 1 ? (160 - drawn[1].y) / 150 * peak : 0;
    drawn.forEach((line, i) => {
      assert.ok(Math.abs(line.y - (160 - i * step / peak * 150)) < 1e-6, line.label);
      assert.ok(Math.abs(line.middle - line.y / 170 * line.height) < 1.5, line.label);
      assert.ok(i * step <= peak * (1 + 1e-9), line.label);
    });
    assert.equal(drawn[0].label, "0");
    assert.match(drawn[1].label, / MiB\/s$/);
    await view.close();
  });

  test("at 1000 pixels a chosen row brings its detail into view; wider, nothing moves",
    async () => {
      const detailInView = (page) => page.evaluate(() => {
        const panel = document.getElementById("detailTitle").parentNode.getBoundingClientRect();
        const room = document.documentElement.scrollHeight - innerHeight;
        return Math.round(scrollY) === Math.round(Math.min(room, panel.top + scrollY))
          && panel.top < innerHeight;
      });
      const narrow = await openDashboard(browser, server, { width: 1000 });
      const row = narrow.page.getByRole("row", { name: "WeChat.exe，查看详情" });
      await row.scrollIntoViewIfNeeded();
      assert.equal(await detailInView(narrow.page), false);
      await row.click();
      await waitText(narrow.page, "#detailTitle", "WeChat.exe");
      assert.ok(await detailInView(narrow.page), "the detail is brought into view");
      await narrow.close();

      const wide = await openDashboard(browser, server, { width: 1440, height: 700 });
      const other = wide.page.getByRole("row", { name: "WeChat.exe，查看详情" });
      await other.focus();
      const scrolled = await wide.page.evaluate(() => scrollY);
      await wide.page.keyboard.press(" ");
      await waitText(wide.page, "#detailTitle", "WeChat.exe");
      assert.equal(await wide.page.evaluate(() => scrollY), scrolled);
      await wide.close();
    });

  test("after a stop nothing looks live: muted dot, no export, no day choice", async () => {
    const own = await Server.start("busy");
    try {
      const view = await openDashboard(browser, own);
      const { page } = view;
      await page.click("#stop");
      await page.click("#exit");
      await waitText(page, "#status", "已退出监控，可以关闭此页面。");
      const dot = () => page.locator("#dot").evaluate((d) => [getComputedStyle(d).backgroundColor,
        getComputedStyle(d).boxShadow]);
      assert.deepEqual(await dot(), ["rgb(165, 179, 199)", "none"]);
      assert.ok(await page.locator("#days").isDisabled());
      assert.equal(await page.locator("#export").getAttribute("href"), null);
      assert.equal(await page.locator("#export").getAttribute("aria-disabled"), "true");
      // Typing and sorting redraw the table, not the header.
      await page.fill("#filter", "chrome");
      await page.selectOption("#sort", "down");
      assert.equal(await text(page, "#status"), "已退出监控，可以关闭此页面。");
      assert.deepEqual(await dot(), ["rgb(165, 179, 199)", "none"]);
      assert.equal(await page.locator("#export").getAttribute("href"), null);
      assert.deepEqual((await tableRows(page)).map((r) => r.name), ["chrome.exe"]);
      // The history view offers nothing to ask for either.
      await page.getByRole("tab", { name: "历史统计" }).click();
      for (const control of ["最近 7 天", "最近 30 天", "本月", "上月", "查看"]) {
        assert.ok(await page.getByRole("button", { name: control, exact: true }).isDisabled(),
          control);
      }
      assert.equal(await page.locator("#rangeExport").getAttribute("href"), null);
      assert.deepEqual(await own.exited, { code: 0, signal: null });
      await view.close();
    } finally {
      await own.close();
    }
  });
});
