// Stored days in the day selector, and the selector following the live day
// over midnight.
"use strict";

const assert = require("node:assert/strict");
const { after, before, describe, test } = require("node:test");
const {
  Server, eventually, launchBrowser, openDashboard, screenshot, tableRows, text, waitText,
} = require("./support");

const dayOptions = (page) => page.locator("#days option").allTextContents();

describe("stored days", () => {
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

  test("the selector lists the days newest first and starts on today", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    assert.deepEqual(await dayOptions(page), ["2026-11-03", "2026-11-02", "2026-11-01"]);
    assert.equal(await page.inputValue("#days"), "2026-11-03");
    await view.close();
  });

  test("a stored day shows its own figures and no live ones", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    const base = new URL(server.url).pathname;
    const history = page.waitForRequest((r) => r.url().endsWith("api/history?day=2026-11-02"));
    await page.selectOption("#days", "2026-11-02");
    await history;
    await waitText(page, "#status", "历史记录 · 2026-11-02");
    assert.equal(await page.locator("#dot").evaluate((dot) => getComputedStyle(dot)
      .backgroundColor), "rgb(255, 206, 145)");
    assert.equal(await text(page, "#upRate"), "历史日期");
    assert.equal(await text(page, "#downRate"), "历史日期");
    assert.equal(await text(page, "#projection"), "历史文件不回放实时速率");
    assert.equal(await text(page, "#count"), "5 个已记录进程 / 归属项");
    assert.equal(await text(page, "#coverage"), "已累计监控 1 小时 2 分钟");
    assert.equal(await text(page, "#footer"),
      "记录日期 2026-11-02 · 统计覆盖 1 小时 2 分钟 · 本地保存，无外部服务依赖。");
    assert.equal(await page.locator("#lineUp").getAttribute("points"), "");
    assert.equal(await page.locator("#lineDown").getAttribute("points"), "");
    assert.equal(await text(page, "#begin"), "无实时曲线");
    assert.equal(await text(page, "#end"), "");
    assert.equal(await text(page, "#errors"), "");
    assert.equal(await page.locator("#export").getAttribute("href"),
      base + "export.csv?day=2026-11-02");
    // Every unit step of the byte format, and "—" in both rate cells.
    assert.deepEqual((await tableRows(page)).map((r) => [r.name, ...r.cells.slice(1)]), [
      ["Huge.exe", "2048.00 TiB", "0 B", "—", "—"],
      ["AlmostMiB.exe", "1024.00 KiB", "1 B", "—", "—"],
      ["OneAndHalf.exe", "1.50 KiB", "2 B", "—", "—"],
      ["OneKiB.exe", "1.00 KiB", "3 B", "—", "—"],
      ["JustBytes.exe", "1023 B", "4 B", "—", "—"],
    ]);
    assert.equal(await text(page, "#up"), "2048.00 TiB");

    // The export link hands out that day's file.
    const csv = await fetch(new URL(await page.locator("#export").getAttribute("href"),
      server.url));
    assert.equal(csv.status, 200);
    assert.match(csv.headers.get("content-disposition"), /FlowMeridian-2026-11-02\.csv/);
    assert.match(await csv.text(), /2026-11-02,3725,JustBytes\.exe,5005,/);

    // The chosen day stays chosen over the following polls.
    await page.waitForResponse((r) => r.url().includes("api/history?day=2026-11-02"));
    assert.equal(await page.inputValue("#days"), "2026-11-02");
    assert.equal(await text(page, "#status"), "历史记录 · 2026-11-02");
    await screenshot(page, "stored-day-1440");

    await page.selectOption("#days", "2026-11-01");
    await waitText(page, "#coverage", "已累计监控 0 小时 0 分钟");
    assert.equal(await text(page, "#footer"),
      "记录日期 2026-11-01 · 统计覆盖 0 小时 0 分钟 · 本地保存，无外部服务依赖。");
    assert.deepEqual((await tableRows(page)).map((r) => r.name), ["Backup.exe",
      "OnlyOnTheFirst.exe"]);
    await view.close();
  });

  test("choosing a day clears the selection", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    await page.getByRole("row", { name: "OneDrive.exe，查看详情" }).click();
    await waitText(page, "#detailTitle", "OneDrive.exe");
    await page.selectOption("#days", "2026-11-01");
    await waitText(page, "#status", "历史记录 · 2026-11-01");
    assert.equal(await text(page, "#detailTitle"), "进程详情");
    assert.equal(await text(page, "#detail"), "点击左侧进程查看路径和远端流量。");
    assert.equal(await page.locator("#rows tr.selected").count(), 0);

    // Back on today, nothing is selected either, and the live figures return.
    await page.selectOption("#days", "2026-11-03");
    await waitText(page, "#status", "正在监控 · IPv4 / IPv6 · TCP / UDP · 不含本机回环");
    assert.equal(await text(page, "#detailTitle"), "进程详情");
    assert.notEqual(await text(page, "#upRate"), "历史日期");
    assert.equal((await page.locator("#lineUp").getAttribute("points")).split(" ").length, 120);
    await view.close();
  });
});

describe("the day changes at midnight", () => {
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

  test("the selector follows the live day, unless another day was chosen", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    await page.getByRole("row", { name: "OneDrive.exe，查看详情" }).click();

    await server.command("nextday");
    await waitText(page, "#days option:checked", "2026-11-04");
    assert.deepEqual(await dayOptions(page),
      ["2026-11-04", "2026-11-03", "2026-11-02", "2026-11-01"]);
    await waitText(page, "#footer",
      "记录日期 2026-11-04 · 统计覆盖 0 小时 0 分钟 · 本地保存，无外部服务依赖。");
    assert.equal(await text(page, "#status"), "正在监控 · IPv4 / IPv6 · TCP / UDP · 不含本机回环");
    assert.deepEqual((await tableRows(page)).map((r) => r.cells[0]), [
      "等待网络活动… 如果显示采集错误，请确认云帆灯塔是通过 sudo 以 root 权限启动的。"]);
    // The finished day is now a stored day with its figures.
    await page.selectOption("#days", "2026-11-03");
    await waitText(page, "#status", "历史记录 · 2026-11-03");
    assert.equal((await tableRows(page)).length, 11);

    // While an earlier day is chosen, the next midnight does not take the page away.
    await server.command("nextday");
    await eventually(async () => assert.deepEqual(await dayOptions(page),
      ["2026-11-05", "2026-11-04", "2026-11-03", "2026-11-02", "2026-11-01"]));
    await page.waitForResponse((r) => r.url().includes("api/history?day=2026-11-03"));
    assert.equal(await page.inputValue("#days"), "2026-11-03");
    assert.equal(await text(page, "#status"), "历史记录 · 2026-11-03");

    // Choosing today again follows it once more.
    await page.selectOption("#days", "2026-11-05");
    await waitText(page, "#footer",
      "记录日期 2026-11-05 · 统计覆盖 0 小时 0 分钟 · 本地保存，无外部服务依赖。");
    assert.equal(await text(page, "#status"), "正在监控 · IPv4 / IPv6 · TCP / UDP · 不含本机回环");
    await view.close();
  });
});
