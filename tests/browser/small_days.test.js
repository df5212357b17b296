// Days with little in them: no capture, one sample, sub-byte rates, and the
// share of unattributed traffic at and just above one tenth.
"use strict";

const assert = require("node:assert/strict");
const { after, before, test } = require("node:test");
const { Server, launchBrowser, openDashboard, tableRows, text } = require("./support");

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function withDashboard(scenario, check) {
  const server = await Server.start(scenario);
  try {
    const view = await openDashboard(browser, server);
    await check(view.page, server);
    await view.close();
  } finally {
    await server.close();
  }
}

test("a day without capture or traffic waits for activity", () => withDashboard("empty",
  async (page) => {
    assert.equal(await text(page, "#status"), "正在初始化采集");
    assert.equal(await text(page, "#up"), "0 B");
    assert.equal(await text(page, "#down"), "0 B");
    assert.equal(await text(page, "#share"), "上传占总流量 0.0%");
    assert.equal(await text(page, "#upRate"), "未采集");
    assert.equal(await text(page, "#downRate"), "未采集");
    assert.equal(await text(page, "#projection"), "按当前速率持续 24 小时：0 B");
    assert.equal(await text(page, "#count"), "0 个已记录进程 / 归属项");
    assert.equal(await page.locator("#lineUp").getAttribute("points"), "");
    assert.equal(await page.locator("#lineDown").getAttribute("points"), "");
    assert.equal(await text(page, "#begin"), "无实时曲线");
    assert.equal(await text(page, "#end"), "");
    assert.equal(await text(page, "#peak"), "1 B/s");
    assert.deepEqual((await tableRows(page)).map((r) => r.cells),
      [["等待网络活动… 如果显示采集错误，请确认云帆灯塔是通过 sudo 以 root 权限启动的。"]]);
    assert.deepEqual(await page.locator("#insights > *").allTextContents(),
      ["暂未达到累计上传阈值。请保持软件运行，覆盖你平时出现异常的时段。"]);
    assert.deepEqual(await page.locator("#days option").allTextContents(), ["2026-11-03"]);
  }));

test("one sample gives each line a single point at the left edge", () => withDashboard(
  "one-point", async (page, server) => {
    const now = await server.json("api/state");
    assert.deepEqual(now.history.map((p) => [p.Up, p.Down]), [[3000, 1500]]);
    assert.equal(await page.locator("#lineUp").getAttribute("points"), "0,10");
    assert.equal(await page.locator("#lineDown").getAttribute("points"), "0,85");
    assert.equal(await text(page, "#peak"), "2.93 KiB/s");
    assert.equal(await text(page, "#begin"), "14:20:01");
    assert.equal(await text(page, "#end"), "14:20:01");
    assert.equal(await text(page, "#upRate"), "2.93 KiB/s");
    assert.equal(await text(page, "#downRate"), "1.46 KiB/s");
    // More samples arrive and the line grows across the chart.
    await server.command("tick 2");
    await page.waitForFunction(() => document.getElementById("lineUp").getAttribute("points")
      .split(" ").length === 3, null, { timeout: 8000 });
    assert.equal(await page.locator("#lineUp").getAttribute("points"), "0,10 400,10 800,10");
    assert.equal(await text(page, "#end"), "14:20:03");
  }));

test("rates below a byte per second are drawn against a peak of one", () => withDashboard(
  "slow", async (page) => {
    const points = async (id) => (await page.locator(id).getAttribute("points")).split(" ")
      .map((pair) => pair.split(",").map((n) => Math.round(Number(n) * 1000) / 1000));
    assert.deepEqual(await points("#lineUp"), [[0, 85], [266.667, 85], [533.333, 85], [800, 85]]);
    assert.deepEqual(await points("#lineDown"),
      [[0, 160], [266.667, 160], [533.333, 160], [800, 160]]);
    assert.equal(await text(page, "#peak"), "1 B/s");
    assert.equal(await text(page, "#upRate"), "1 B/s");  // 0.5 B/s shows rounded up
    assert.equal(await text(page, "#coverage"), "已累计监控 0 小时 0 分钟");
  }));

const UNKNOWN_LINE = "未归属流量超过 10%。可重启正在大量联网的程序，以便捕获新的连接归属。";

test("unattributed traffic of exactly one tenth gives no hint", () => withDashboard(
  "unknown-exact", async (page, server) => {
    const now = await server.json("api/state");
    const unknown = now.processes.find((p) => p.Key === "unknown");
    assert.equal((unknown.up + unknown.down) * 10, now.total.up + now.total.down);
    assert.deepEqual(await page.locator("#insights .line").allTextContents(),
      ["上传最多：Code.exe · 600 B"]);
    assert.equal((await tableRows(page)).find((r) => r.key === "unknown").name, "未归属流量");
  }));

test("unattributed traffic just above one tenth gives the hint", () => withDashboard(
  "unknown-over", async (page) => {
    assert.deepEqual(await page.locator("#insights .line").allTextContents(),
      ["上传最多：Code.exe · 600 B", UNKNOWN_LINE]);
  }));
