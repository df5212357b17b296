// The history view: ranges of days from the stored day files and today's
// live figures, their cards, the bars per day, the programs over the range
// with a program's own days and addresses, and the range's CSV. Every
// expected figure is worked out here from the files themselves.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const {
  Server, amount, eventually, launchBrowser, openDashboard, screenshot, tableRows, text, waitText,
} = require("./support");

const pct = (part, whole) => (whole > 0 ? (Math.floor(part / whole * 1000 + 0.5) / 10).toFixed(1)
  : "0.0");
const hoursMinutes = (seconds) => Math.floor(seconds / 3600) + " 小时 "
  + Math.floor((seconds % 3600) / 60) + " 分钟";

function dayAfter(day, n) {
  const t = new Date(Date.UTC(+day.slice(0, 4), +day.slice(5, 7) - 1, +day.slice(8, 10)));
  t.setUTCDate(t.getUTCDate() + n);
  return t.toISOString().slice(0, 10);
}

function programOf(p) {
  const byPath = p.Path !== "" && p.Key !== "unknown" && p.Key !== "system";
  if (!byPath) return "name:" + p.Name;
  return "path:" + (/^[A-Za-z]:\\/.test(p.Path) ? p.Path.toLowerCase() : p.Path);
}

// One day's programs: sums, and the name and path of the run that sent most.
function dayPrograms(processes) {
  const byGroup = new Map();
  for (const p of processes) {
    const key = programOf(p);
    let g = byGroup.get(key);
    if (!g) {
      g = { key, name: p.Name, path: p.Path, most: p.up, up: 0, down: 0, peers: {} };
      byGroup.set(key, g);
    } else if (p.up > g.most) {
      Object.assign(g, { name: p.Name, path: p.Path, most: p.up });
    }
    g.up += p.up;
    g.down += p.down;
    for (const [address, b] of Object.entries(p.peers)) {
      const sum = g.peers[address] || (g.peers[address] = { up: 0, down: 0 });
      sum.up += b.up;
      sum.down += b.down;
    }
  }
  return byGroup;
}

// What the range from..to holds: the files of the data folder, today live.
function expectedRange(folder, live, from, to) {
  const out = { days: [], up: 0, down: 0, seconds: 0, recorded: 0, unreadable: [],
    programs: new Map() };
  for (let day = from; day <= to; day = dayAfter(day, 1)) {
    let figures = null;
    if (day === live.day) {
      figures = live;
    } else if (fs.existsSync(path.join(folder, day + ".json"))) {
      try {
        figures = JSON.parse(fs.readFileSync(path.join(folder, day + ".json"), "utf8"));
      } catch {
        out.unreadable.push(day);
      }
    }
    out.days.push({ day, up: figures ? figures.total.up : 0, down: figures ? figures.total.down : 0 });
    if (!figures) continue;
    out.recorded++;
    out.up += figures.total.up;
    out.down += figures.total.down;
    out.seconds += figures.seconds;
    for (const g of dayPrograms(figures.processes).values()) {
      const sum = out.programs.get(g.key) || { key: g.key, up: 0, down: 0, days: 0, peers: {},
        perDay: {} };
      Object.assign(sum, { name: g.name, path: g.path });  // the latest day names it
      sum.up += g.up;
      sum.down += g.down;
      sum.days++;
      sum.perDay[day] = { up: g.up, down: g.down };
      for (const [address, b] of Object.entries(g.peers)) {
        const s = sum.peers[address] || (sum.peers[address] = { up: 0, down: 0 });
        s.up += b.up;
        s.down += b.down;
      }
      out.programs.set(g.key, sum);
    }
  }
  out.ranked = [...out.programs.values()].sort((a, b) => b.up - a.up || b.down - a.down
    || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0) || (a.key < b.key ? -1 : 1));
  return out;
}

// The history view's program table: one entry per row.
function rangeRows(page) {
  return page.locator("#rangeRows tr").evaluateAll((rows) => rows.map((row) => ({
    key: row.getAttribute("data-key"),
    cells: Array.from(row.cells).map((cell) => cell.textContent),
    selected: row.classList.contains("selected"),
  })));
}

async function openHistory(page) {
  await page.getByRole("tab", { name: "历史统计" }).click();
  await waitText(page, "#rangeNote", "2026-10-28 至 2026-11-03 · 共 7 天 · 有记录 7 天");
}

describe("the history view", () => {
  let browser;
  let server;
  let live;
  before(async () => {
    browser = await launchBrowser();
    server = await Server.start("history");
    live = await server.json("api/state");
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  // The cards, the note and the program table for the range shown.
  async function checkRange(page, from, to) {
    const r = expectedRange(server.folder, live, from, to);
    const n = r.days.length;
    await waitText(page, "#rangeNote", from + " 至 " + to + " · 共 " + n + " 天 · 有记录 "
      + r.recorded + " 天");
    assert.equal(await text(page, "#rangeUp"), amount(r.up));
    assert.equal(await text(page, "#rangeDown"), amount(r.down));
    assert.equal(await text(page, "#rangeShare"), "上传占总流量 " + pct(r.up, r.up + r.down) + "%");
    assert.equal(await text(page, "#rangeDays"), "共 " + n + " 天 · 有记录 " + r.recorded + " 天");
    assert.equal(await text(page, "#rangeAvgUp"), amount(r.up / r.recorded));
    assert.equal(await text(page, "#rangeAvgDown"), amount(r.down / r.recorded));
    assert.equal(await text(page, "#rangeAvgNote"), "按有记录的 " + r.recorded + " 天平均");
    assert.equal(await text(page, "#rangeSeconds"), "已累计监控 " + hoursMinutes(r.seconds));
    assert.deepEqual(await rangeRows(page), r.ranked.map((p) => ({
      key: p.key,
      cells: [p.name + (p.path || "程序路径不可读取"), amount(p.up), amount(p.down), p.days + " 天"],
      selected: false,
    })));
    assert.equal(await page.locator("#rangeExport").getAttribute("href"),
      new URL(server.url).pathname + "export-range.csv?from=" + from + "&to=" + to);
    if (r.unreadable.length) {
      const box = await page.locator("#rangeUnreadable").innerText();
      assert.match(box, /^以下日期的记录无法读取，按 0 计算：\n/);
      for (const day of r.unreadable) assert.match(box, new RegExp(day + "　历史文件无法解析："));
    } else {
      assert.equal(await page.locator("#rangeUnreadable").isHidden(), true);
    }
    return r;
  }

  test("opens from the header on the last 7 days, today's view staying the first", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    assert.equal(await page.getByRole("tab", { name: "每日明细" }).getAttribute("aria-selected"),
      "true");
    assert.equal(await page.locator("#rangeView").isHidden(), true);
    await openHistory(page);
    assert.equal(await page.getByRole("tab", { name: "历史统计" }).getAttribute("aria-selected"),
      "true");
    assert.equal(await page.locator("#dayView").isHidden(), true);
    assert.equal(await page.locator("#days").isHidden(), true);
    assert.equal(await page.locator("#export").isHidden(), true);
    assert.deepEqual(await page.locator("[data-preset]").evaluateAll((buttons) => buttons.map(
      (b) => [b.textContent, b.getAttribute("aria-pressed")])),
    [["最近 7 天", "true"], ["最近 30 天", "false"], ["本月", "false"], ["上月", "false"]]);
    assert.equal(await page.inputValue("#rangeFrom"), "2026-10-28");
    assert.equal(await page.inputValue("#rangeTo"), "2026-11-03");
    const r = await checkRange(page, "2026-10-28", "2026-11-03");
    assert.equal(await text(page, "#footer"),
      "统计区间 2026-10-28 至 2026-11-03 · 历史记录保存在本机，无外部服务依赖。");

    // One pair of bars a day against the largest value, with their labels.
    const bars = await page.locator("#rangeChart g.day").evaluateAll((groups) => groups.map(
      (g) => ({ title: g.querySelector("title").textContent,
        up: Number(g.querySelector("rect.up").getAttribute("height")),
        down: Number(g.querySelector("rect.down").getAttribute("height")) })));
    const peak = Math.max(...r.days.map((d) => Math.max(d.up, d.down)));
    assert.equal(await text(page, "#rangePeak"), amount(peak));
    const height = (v) => (v > 0 ? Math.max(1, v / peak * 188) : 0);
    assert.deepEqual(bars.map((b) => b.title), r.days.map((d) => d.day + " · 上传 " + amount(d.up)
      + " · 下载 " + amount(d.down)));
    bars.forEach((b, i) => {
      assert.ok(Math.abs(b.up - height(r.days[i].up)) < 1e-6, "up bar " + i);
      assert.ok(Math.abs(b.down - height(r.days[i].down)) < 1e-6, "down bar " + i);
    });
    assert.deepEqual(await page.locator("#rangeAxis span").allTextContents(),
      ["10-28", "10-29", "10-30", "10-31", "11-01", "11-02", "11-03"]);
    const ticks = await page.locator("#rangeTicks span").allTextContents();
    assert.ok(ticks.length === 3 || ticks.length === 4, ticks.join(" "));
    assert.equal(ticks[0], "0");
    assert.match(ticks[ticks.length - 1], / GiB$/);
    assert.equal(await page.getByRole("img", { name: "所选区间每日上传和下载柱状图" }).count(), 1);

    // Back to the day, as it was.
    await page.getByRole("tab", { name: "每日明细" }).click();
    assert.equal(await page.locator("#rangeView").isHidden(), true);
    assert.equal(await page.locator("#days").isVisible(), true);
    await waitText(page, "#footer",
      "记录日期 2026-11-03 · 统计覆盖 0 小时 2 分钟 · 本地保存，无外部服务依赖。");
    await view.close();
  });

  test("the last 30 days, this month and last month, with the day that cannot be read",
    async () => {
      const view = await openDashboard(browser, server);
      const { page } = view;
      await openHistory(page);
      const cases = [
        ["最近 30 天", "2026-10-05", "2026-11-03", 26, ["2026-10-20"]],
        ["本月", "2026-11-01", "2026-11-03", 3, []],
        ["上月", "2026-10-01", "2026-10-31", 27, ["2026-10-20"]],
      ];
      for (const [preset, from, to, recorded, unreadable] of cases) {
        await page.getByRole("button", { name: preset, exact: true }).click();
        const r = await checkRange(page, from, to);
        assert.equal(r.recorded, recorded, preset);
        assert.deepEqual(r.unreadable, unreadable, preset);
        assert.equal(await page.getByRole("button", { name: preset, exact: true })
          .getAttribute("aria-pressed"), "true");
        assert.equal(await page.inputValue("#rangeFrom"), from);
        assert.equal(await page.inputValue("#rangeTo"), to);
      }
      // The days without a file are there, at zero, and the labels thin out.
      assert.equal(await page.locator("#rangeChart g.day").count(), 31);
      assert.equal(await page.locator("#rangeChart g.day title").nth(12).textContent(),
        "2026-10-13 · 上传 0 B · 下载 0 B");
      assert.deepEqual(await page.locator("#rangeAxis span").allTextContents(),
        ["10-01", "10-07", "10-13", "10-19", "10-25", "10-31"]);
      await view.close();
    });

  test("a pair of dates of its own, and the pairs it refuses", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    await openHistory(page);
    await page.fill("#rangeFrom", "2026-10-10");
    await page.fill("#rangeTo", "2026-10-16");
    await page.getByRole("button", { name: "查看", exact: true }).click();
    const r = await checkRange(page, "2026-10-10", "2026-10-16");
    assert.equal(r.recorded, 4);  // the computer was off from the 12th to the 14th
    assert.deepEqual(await page.locator("[data-preset]").evaluateAll((buttons) => buttons.map(
      (b) => b.getAttribute("aria-pressed"))), ["false", "false", "false", "false"]);
    const refusals = [
      ["2026-10-16", "2026-10-10", "开始日期不能晚于结束日期。"],
      ["2025-11-02", "2026-11-03", "统计区间最长 366 天。"],
      ["", "2026-11-03", "请选择开始和结束日期。"],
    ];
    for (const [from, to, message] of refusals) {
      await page.fill("#rangeFrom", from);
      await page.fill("#rangeTo", to);
      await page.getByRole("button", { name: "查看", exact: true }).click();
      assert.equal(await text(page, "#rangeNote"), message);
    }
    // The figures shown stay those of the last range asked for.
    assert.equal(await text(page, "#rangeUp"), amount(r.up));
    // 366 days is the longest range.
    await page.fill("#rangeFrom", "2025-11-03");
    await page.fill("#rangeTo", "2026-11-03");
    await page.getByRole("button", { name: "查看", exact: true }).click();
    await checkRange(page, "2025-11-03", "2026-11-03");
    await view.close();
  });

  test("the program table filters and sorts like the day view", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    await openHistory(page);
    await page.getByRole("button", { name: "上月", exact: true }).click();
    const r = await checkRange(page, "2026-10-01", "2026-10-31");
    const names = async () => (await rangeRows(page)).map((row) => row.cells[0]);
    await page.fill("#rangeFilter", "STEAM");
    assert.deepEqual(await names(), ["steam.exe" + "C:\\Program Files (x86)\\Steam\\steam.exe"]);
    await page.fill("#rangeFilter", "program files\\microsoft");
    assert.deepEqual(await names(), ["OneDrive.exe"
      + "C:\\Program Files\\Microsoft OneDrive\\OneDrive.exe"]);
    await page.fill("#rangeFilter", "no such program");
    assert.deepEqual(await names(), ["没有匹配的程序"]);
    await page.fill("#rangeFilter", "");
    for (const field of ["days", "down", "up"]) {
      await page.selectOption("#rangeSort", field);
      const order = r.ranked.map((p, i) => ({ p, i })).sort((a, b) => b.p[field] - a.p[field]
        || a.i - b.i).map((e) => e.p.key);
      assert.deepEqual((await rangeRows(page)).map((row) => row.key), order, field);
    }
    await view.close();
  });

  test("a program's own days and its remote addresses over the range", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    await openHistory(page);
    await page.getByRole("button", { name: "最近 30 天", exact: true }).click();
    const r = await checkRange(page, "2026-10-05", "2026-11-03");
    const chrome = r.programs.get("path:c:\\program files\\google\\chrome\\application\\chrome.exe");
    assert.equal(await text(page, "#rangeDetailTitle"), "程序详情");
    const asked = page.waitForRequest((q) => q.url().includes("api/range/program?"));
    await page.getByRole("row", { name: "chrome.exe，查看每日流量" }).click();
    assert.equal(new URL((await asked).url()).searchParams.get("path"), chrome.path);
    await waitText(page, "#rangeDetailTitle", "chrome.exe");
    await page.locator("#rangeDetail .peer").first().waitFor();
    const lines = await page.locator("#rangeDetail > p, #rangeDetail > .peer").allTextContents();
    const peers = Object.entries(chrome.peers).sort((a, b) => b[1].up - a[1].up
      || b[1].down - a[1].down || (a[0] < b[0] ? -1 : 1));
    assert.deepEqual(lines, [
      chrome.path,
      "区间合计 ↑ " + amount(chrome.up) + " / ↓ " + amount(chrome.down) + " · 出现 "
        + chrome.days + " 天",
      "远端 IP · 按上传累计排序",
      ...peers.map(([address, b]) => address + "↑ " + amount(b.up) + " / ↓ " + amount(b.down)),
    ]);
    assert.equal(chrome.days, 26);
    const bars = await page.locator("#rangeDetail svg g.day title").allTextContents();
    assert.deepEqual(bars, r.days.map((d) => {
      const own = chrome.perDay[d.day] || { up: 0, down: 0 };
      return d.day + " · 上传 " + amount(own.up) + " · 下载 " + amount(own.down);
    }));
    assert.deepEqual((await rangeRows(page)).filter((row) => row.selected).map((row) => row.key),
      [chrome.key]);

    // A program without a path is asked for by its name.
    const byName = page.waitForRequest((q) => q.url().includes("api/range/program?"));
    await page.getByRole("row", { name: "未归属流量，查看每日流量" }).click();
    assert.equal(new URL((await byName).url()).searchParams.get("name"), "未归属流量");
    await waitText(page, "#rangeDetailTitle", "未归属流量");
    const unknown = Object.entries(r.programs.get("name:未归属流量").peers)
      .sort((a, b) => b[1].up - a[1].up);
    assert.equal(unknown.length, 2);  // unresolved in the files, an address today
    await eventually(async () => assert.deepEqual(await page.locator("#rangeDetail .peer")
      .allTextContents(), unknown.map(([address, b]) => address + "↑ " + amount(b.up) + " / ↓ "
      + amount(b.down))));
    await view.close();
  });

  test("the range exports its programs as CSV", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    await openHistory(page);
    const r = await checkRange(page, "2026-10-28", "2026-11-03");
    const answer = await fetch(new URL(await page.locator("#rangeExport").getAttribute("href"),
      server.url));
    assert.equal(answer.status, 200);
    assert.equal(answer.headers.get("content-disposition"),
      "attachment; filename=\"FlowMeridian-2026-10-28_2026-11-03.csv\"");
    const body = Buffer.from(await answer.arrayBuffer());
    assert.deepEqual([...body.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const quote = (field) => (/[",\n\r]/.test(field) ? "\"" + field.replace(/"/g, "\"\"") + "\""
      : field);
    assert.equal(body.subarray(3).toString("utf8"), "程序,路径,上传字节,下载字节,上传,下载,出现天数\n"
      + r.ranked.map((p) => [quote(p.name), quote(p.path), p.up, p.down, amount(p.up),
        amount(p.down), p.days].join(",") + "\n").join(""));
    await view.close();
  });

  test("screenshots at 1440, 1000 and 600 pixels", async () => {
    for (const width of [1440, 1000, 600]) {
      const view = await openDashboard(browser, server, { width });
      const { page } = view;
      await openHistory(page);
      await page.getByRole("button", { name: "最近 30 天", exact: true }).click();
      await checkRange(page, "2026-10-05", "2026-11-03");
      await page.getByRole("row", { name: "chrome.exe，查看每日流量" }).click();
      await page.locator("#rangeDetail .peer").first().waitFor();
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth),
        "horizontal overflow at " + width);
      await screenshot(page, "history-" + width);
      await view.close();
    }
  });
});
