// Stopping the monitor from the page, and a page whose server is gone.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, test } = require("node:test");
const { Server, launchBrowser, openDashboard, screenshot, text, waitText } = require("./support");

const GONE = "无法连接本机服务，请检查软件是否仍在运行。";
const isModal = (page) => page.locator("#confirm").evaluate((d) => d.open && d.matches(":modal"));

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test("the stop dialog asks first, then stops the monitor for good", async () => {
  const server = await Server.start("busy");
  try {
    const view = await openDashboard(browser, server, { width: 1000 });
    const { page } = view;

    await page.click("#stop");
    assert.ok(await isModal(page));
    assert.equal(await text(page, "#confirm h2"), "退出流量监控？");
    // The Linux build's words: the page is built per system.
    assert.equal(await text(page, "#confirm p"),
      "当前统计会保存，再次通过 sudo 运行 flowmeridian 可继续累计当天流量。");
    assert.equal(await text(page, "#cancel"), "继续监控");
    assert.equal(await text(page, "#exit"), "保存并退出");
    await screenshot(page, "stop-dialog-1000", { fullPage: false });
    await page.click("#cancel");
    assert.equal(await page.locator("#confirm").evaluate((d) => d.open), false);
    // Polling goes on after "继续监控".
    await page.waitForResponse((r) => r.url().endsWith("/api/state"));

    const figures = await text(page, "#up");
    await page.click("#stop");
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith("/stop")),
      page.click("#exit"),
    ]);
    assert.equal(answer.request().method(), "POST");
    assert.equal(answer.status(), 200);
    await waitText(page, "#status", "已退出监控，可以关闭此页面。");
    assert.equal(await page.locator("#confirm").evaluate((d) => d.open), false);
    assert.ok(await page.locator("#stop").isDisabled());

    // The program ended in order.
    assert.deepEqual(await server.exited, { code: 0, signal: null });
    const sent = view.requests.length;
    await page.waitForTimeout(5000);  // more than two poll periods
    assert.deepEqual(view.requests.slice(sent), []);
    assert.equal(await text(page, "#status"), "已退出监控，可以关闭此页面。");
    assert.equal(await text(page, "#up"), figures);
    await view.close();
  } finally {
    await server.close();
  }
});

test("a failed poll keeps the figures and says the service is gone", async () => {
  const server = await Server.start("busy");
  try {
    const view = await openDashboard(browser, server);
    const { page } = view;
    await page.getByRole("row", { name: "Dropbox.exe，查看详情" }).click();
    await waitText(page, "#detailTitle", "Dropbox.exe");
    const before = await page.evaluate(() => ["up", "down", "upRate", "rows", "insights",
      "detail", "footer"].map((id) => document.getElementById(id).textContent));

    await server.kill();
    await waitText(page, "#status", GONE);
    assert.equal(await page.locator("#dot").evaluate((dot) => getComputedStyle(dot)
      .backgroundColor), "rgb(255, 206, 145)");
    const afterwards = await page.evaluate(() => ["up", "down", "upRate", "rows", "insights",
      "detail", "footer"].map((id) => document.getElementById(id).textContent));
    assert.deepEqual(afterwards, before);
    // Later polls keep failing the same way.
    await page.waitForTimeout(2500);
    assert.equal(await text(page, "#status"), GONE);

    // A stop request that cannot reach the program says so.
    await page.click("#stop");
    await page.click("#exit");
    await waitText(page, "#status", "退出请求失败，请检查软件进程。");
    assert.equal(await page.locator("#confirm").evaluate((d) => d.open), false);
    await view.close({ allowRefused: true });
  } finally {
    await server.close();
  }
});

test("an answer that is not 2xx counts as a failure", async () => {
  const server = await Server.start("busy");
  try {
    const view = await openDashboard(browser, server);
    const { page } = view;
    // The day's file went away after the list was read: the service answers
    // 404 "No history".
    fs.unlinkSync(path.join(server.folder, "2026-11-01.json"));
    await page.selectOption("#days", "2026-11-01");
    await waitText(page, "#status", GONE);
    assert.equal(await text(page, "#footer"),
      "记录日期 2026-11-03 · 统计覆盖 0 小时 2 分钟 · 本地保存，无外部服务依赖。");
    view.problems.splice(0, view.problems.length,
      ...view.problems.filter((p) => !/status of 404/.test(p)));
    await view.close();
  } finally {
    await server.close();
  }
});
