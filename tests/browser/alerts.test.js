// Alerts on the page: the settings the service keeps (threshold, monthly
// quota, the on/off switch), the list of alerts given, and a program shown
// from an alert or from the "#program=" link of its notification.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const {
  Server, eventually, launchBrowser, openDashboard, screenshot, tableRows, text, waitText,
} = require("./support");

const EMPTY_LIST = "还没有提醒。程序当天上传超过阈值或本月流量达到额度时会列在这里。";
const OUT_OF_RANGE = "未保存：请填写 0 到 1000000 之间的数值（GiB）。";

// What the list shows: per item its time, its text and whether it leads to
// a program.
async function alertItems(page) {
  return page.locator("#alerts li").evaluateAll((items) => items.map((li) => {
    const item = li.querySelector(".alert");
    if (!item) return { quiet: li.textContent };
    return {
      time: item.querySelector("time").textContent,
      text: item.querySelector("span").textContent,
      program: item.getAttribute("data-program"),
      button: item.tagName === "BUTTON",
    };
  }));
}

// A group in a link, encoded as the service encodes it: every byte but
// letters, digits and "-._~".
const linkTo = (server, group) => server.url + "#program=" + encodeURIComponent(group)
  .replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());

const shownAs = (alerts) => alerts.slice().reverse().map((a) => ({
  time: a.time, text: a.text, program: a.program === "" ? null : a.program, button: a.program !== "",
}));

// The browser reports each refused request on the console; those the test
// provoked are taken off the list of problems, and only those.
function takeRefusals(view, status, count) {
  const pattern = new RegExp("status of " + status + " ");
  const taken = view.problems.filter((p) => pattern.test(p));
  assert.equal(taken.length, count, view.problems.join("\n"));
  view.problems.splice(0, view.problems.length, ...view.problems.filter((p) => !pattern.test(p)));
}

// The settings requests of the page, with the bodies it posted.
function settingsTraffic(page) {
  const seen = [];
  page.on("request", (request) => {
    if (!new URL(request.url()).pathname.endsWith("/api/settings")) return;
    seen.push({ method: request.method(), body: request.postData() || null,
      type: request.headers()["content-type"] || null });
  });
  return seen;
}

async function settingsEnabled(page) {
  await eventually(async () => assert.equal(await page.locator("#quota").isEnabled(), true));
}

// Enters a value and leaves the field, as a user does before it is saved.
async function enter(page, selector, value) {
  await page.fill(selector, value);
  await page.press(selector, "Tab");
}

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

describe("the alert list", () => {
  let server;
  let alerts;
  before(async () => {
    server = await Server.start("alerts");
    // The alert step's first turn finds OneDrive.exe over the threshold.
    alerts = await eventually(async () => {
      const answer = await server.json("api/alerts");
      assert.equal(answer.alerts.length, 5);
      return answer.alerts;
    });
  });
  after(async () => { await server?.close(); });

  test("shows the service's alerts newest first, as text", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    await eventually(async () => assert.deepEqual(await alertItems(page), shownAs(alerts)));
    const live = alerts[4];
    assert.equal(live.text, "OneDrive.exe 今天已上传 5.50 GiB，超过提醒阈值 5 GiB");
    assert.match(live.time, /^2026-11-03 14:20:\d\d$/);
    assert.equal(live.program, "path:c:\\program files\\microsoft onedrive\\onedrive.exe");
    // Markup in a text stays text.
    assert.equal((await alertItems(page))[2].text, alerts[2].text);
    assert.match(alerts[2].text, /^<img src=x onerror="window.injected=1"><b>x<\/b>\.exe /);
    assert.equal(await page.locator("#alerts img, #alerts b").count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    // A quota alert is about no program: nothing to click.
    assert.equal(await page.locator("#alerts li").nth(3).locator("button").count(), 0);
    await page.locator("#alertsTitle").scrollIntoViewIfNeeded();
    await screenshot(page, "alerts-list-1440", { fullPage: false });
    await view.close();
  });

  test("an alert leads to its program, merged, by the service's group", async () => {
    const view = await openDashboard(browser, server, { merge: "0" });
    const { page } = view;
    await eventually(async () => assert.equal((await alertItems(page)).length, 5));
    const now = await server.json("api/state");
    assert.equal(now.processes.filter((p) => /onedrive/i.test(p.Name)).length, 2);

    await page.getByRole("button", { name: /^2026-11-03 14:20:\d\d\s*OneDrive\.exe / }).click();
    assert.equal(await page.getByRole("checkbox", { name: "按程序合并" }).isChecked(), true);
    // The switch's own choice is the user's: a link does not change it.
    assert.equal(await page.evaluate(() => localStorage.getItem("flowmeridian-merge")), "0");
    const selectedKeys = async () => (await tableRows(page)).filter((r) => r.selected)
      .map((r) => r.key);
    assert.deepEqual(await selectedKeys(), ["g:" + alerts[4].program]);
    await waitText(page, "#detailTitle", "OneDrive.exe");
    assert.match(await text(page, "#detail"), /^2 个进程 · /);

    // Linux paths are told apart by letter case: rsync, not RSYNC.
    await page.getByRole("button", { name: /rsync 今天已上传/ }).click();
    assert.deepEqual(await selectedKeys(), ["g:path:/usr/bin/rsync"]);
    await waitText(page, "#detailTitle", "rsync");
    assert.match(await text(page, "#detail"), /^1 个进程 · .*\/usr\/bin\/rsync/);

    // Yesterday's alert shows yesterday.
    await page.getByRole("button", { name: /Backup\.exe 今天已上传/ }).click();
    await waitText(page, "#status", "历史记录 · 2026-11-02");
    assert.equal(await page.inputValue("#days"), "2026-11-02");
    await waitText(page, "#detailTitle", "Backup.exe");
    assert.deepEqual(await selectedKeys(), ["g:" + alerts[0].program]);
    await view.close();
  });

  test("the notice's link opens the page on its program", async () => {
    const notices = JSON.parse(await server.query("notices"));
    assert.deepEqual(notices.map((n) => [n.title, n.text]), [["云帆灯塔", alerts[4].text]]);
    const link = notices[0].openUrl;
    assert.equal(link, linkTo(server, alerts[4].program));
    // Narrow, where the detail stands under the table and is brought to view.
    const view = await openDashboard(browser, server, { merge: "0", url: link, width: 800 });
    const { page } = view;
    await waitText(page, "#detailTitle", "OneDrive.exe");
    assert.equal(await page.getByRole("checkbox", { name: "按程序合并" }).isChecked(), true);
    assert.equal(await page.evaluate(() => localStorage.getItem("flowmeridian-merge")), "0");
    assert.deepEqual((await tableRows(page)).filter((r) => r.selected).map((r) => r.key),
      ["g:" + alerts[4].program]);
    await eventually(async () => {
      const box = await page.locator("#detailTitle").boundingBox();
      assert.ok(box.y >= 0 && box.y < 800, "detail title at " + box.y);
    });
    await screenshot(page, "alerts-program-link-800", { fullPage: false });
    await view.close();
  });

  test("a link made by hand selects what it names, or nothing", async () => {
    const cases = [
      ["path:/usr/bin/RSYNC", "RSYNC", ["g:path:/usr/bin/RSYNC"]],
      ["path:/usr/bin/curl", "curl", ["g:path:/usr/bin/curl"]],
      ["name:进程 8848（路径不可读取）", "进程 8848（路径不可读取）", ["g:name:进程 8848（路径不可读取）"]],
      ["path:/usr/bin/none", "程序详情", []],
    ];
    for (const [group, title, keys] of cases) {
      const view = await openDashboard(browser, server, { merge: "0", url: linkTo(server, group) });
      await waitText(view.page, "#detailTitle", title);
      assert.deepEqual((await tableRows(view.page)).filter((r) => r.selected).map((r) => r.key),
        keys, group);
      await view.close();
    }
    // Not percent-encoding, or another fragment: the page as it always opens.
    for (const fragment of ["#program=%E0%A4%A", "#other=path:/usr/bin/curl", "#program="]) {
      const view = await openDashboard(browser, server, { merge: "0", url: server.url + fragment });
      assert.equal(await view.page.getByRole("checkbox", { name: "按程序合并" }).isChecked(), false,
        fragment);
      assert.equal(await text(view.page, "#detailTitle"), "进程详情", fragment);
      await view.close();
    }
  });

  test("a link followed while the page is open shows today's program", async () => {
    const view = await openDashboard(browser, server, { merge: "0" });
    const { page } = view;
    await page.selectOption("#days", "2026-11-02");
    await waitText(page, "#status", "历史记录 · 2026-11-02");
    await page.click("#viewRange");
    await page.evaluate(() => {
      location.hash = "#program=" + encodeURIComponent("path:/usr/bin/rsync");
    });
    await waitText(page, "#detailTitle", "rsync");
    assert.equal(await page.locator("#dayView").isVisible(), true);
    assert.equal(await page.inputValue("#days"), "2026-11-03");
    await waitText(page, "#status", "正在监控 · IPv4 / IPv6 · TCP / UDP · 不含本机回环");
    await view.close();
  });

  test("a new alert joins the list within ten polls", { timeout: 60000 }, async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    await eventually(async () => assert.equal((await alertItems(page)).length, 5));
    // 5 MiB: RSYNC's 10 MiB passes it, curl's 2 MiB does not; rsync and
    // OneDrive.exe were alerted today already.
    const posted = await server.postJson("api/settings",
      { dailyUploadAlertGiB: 0.005, monthlyQuotaGiB: 0, alertsOn: true });
    assert.equal(posted.status, 200);
    // Alerts are judged on the tick, by the program's clock.
    await server.command("tick");
    const fresh = await eventually(async () => {
      const answer = (await server.json("api/alerts")).alerts;
      assert.equal(answer.length, 6);
      return answer;
    });
    assert.match(fresh[5].text, /^RSYNC 今天已上传 0\.01 GiB，超过提醒阈值 0\.005 GiB$/);
    assert.equal(fresh[5].program, "path:/usr/bin/RSYNC");
    await eventually(async () => assert.deepEqual(await alertItems(page), shownAs(fresh)), 25000);
    // Read after the day list, then after every tenth state, as the names are.
    const kinds = view.requests.map((r) => new URL(r.url).pathname.split("/").slice(2).join("/"))
      .filter((p) => p === "api/state" || p === "api/days" || p === "api/alerts");
    const states = (upTo) => kinds.slice(0, upTo).filter((k) => k === "api/state").length;
    const alertsAt = kinds.map((k, i) => (k === "api/alerts" ? i : -1)).filter((i) => i >= 0);
    assert.ok(alertsAt.length >= 2, kinds.join(" "));
    assert.ok(kinds.indexOf("api/days") < alertsAt[0], kinds.join(" "));
    assert.deepEqual(alertsAt.slice(0, 2).map(states), [1, 11], kinds.join(" "));
    await view.close();
    const back = await server.postJson("api/settings",
      { dailyUploadAlertGiB: 5, monthlyQuotaGiB: 0, alertsOn: true });
    assert.equal(back.status, 200);
  });
});

test("without alerts the list says so quietly", async () => {
  const server = await Server.start("empty");
  try {
    assert.deepEqual((await server.json("api/alerts")).alerts, []);
    const view = await openDashboard(browser, server);
    await eventually(async () => assert.deepEqual(await alertItems(view.page),
      [{ quiet: EMPTY_LIST }]));
    await view.close();
  } finally {
    await server.close();
  }
});

describe("settings kept by the service", () => {
  let server;
  before(async () => { server = await Server.start("alerts"); });
  after(async () => { await server?.close(); });

  test("quota and switch are read, saved and shown again after a reload", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    const traffic = settingsTraffic(page);
    await settingsEnabled(page);
    assert.equal(await page.inputValue("#quota"), "0");
    assert.equal(await page.isChecked("#alertsOn"), true);
    assert.equal(await text(page, "#alertSettingsTitle"), "提醒设置");
    assert.equal(await text(page, "#settingsNote"), "");

    await enter(page, "#quota", "100");
    await waitText(page, "#settingsNote", "已保存：本月流量达到 100 GiB 的 80% 和 100% 时提醒。");
    assert.deepEqual(await server.json("api/settings"),
      { dailyUploadAlertGiB: 5, monthlyQuotaGiB: 100, alertsOn: true });

    await page.getByRole("checkbox", { name: "开启提醒" }).uncheck();
    await waitText(page, "#settingsNote", "已保存：提醒已关闭。");
    assert.deepEqual(await server.json("api/settings"),
      { dailyUploadAlertGiB: 5, monthlyQuotaGiB: 100, alertsOn: false });

    // Each save reads the settings first and sends all three, one changed.
    const posts = traffic.filter((r) => r.method === "POST");
    assert.deepEqual(posts.map((r) => JSON.parse(r.body)), [
      { dailyUploadAlertGiB: 5, monthlyQuotaGiB: 100, alertsOn: true },
      { dailyUploadAlertGiB: 5, monthlyQuotaGiB: 100, alertsOn: false },
    ]);
    assert.deepEqual(posts.map((r) => r.type), ["application/json", "application/json"]);
    traffic.forEach((r, i) => {
      if (r.method === "POST") assert.equal(traffic[i - 1].method, "GET");
    });

    await page.reload();
    await settingsEnabled(page);
    assert.equal(await page.inputValue("#quota"), "100");
    assert.equal(await page.isChecked("#alertsOn"), false);
    await page.locator("#alertSettingsTitle").scrollIntoViewIfNeeded();
    await screenshot(page, "alerts-settings-1440", { fullPage: false });

    await page.getByRole("checkbox", { name: "开启提醒" }).check();
    await waitText(page, "#settingsNote", "已保存：提醒已开启。");
    await enter(page, "#quota", "0");
    await waitText(page, "#settingsNote", "已保存：月度额度提醒已关闭。");
    assert.deepEqual(await server.json("api/settings"),
      { dailyUploadAlertGiB: 5, monthlyQuotaGiB: 0, alertsOn: true });
    await view.close();
  });

  test("a refused value is shown in Chinese beside the field and not saved", async () => {
    assert.equal((await server.postJson("api/settings",
      { dailyUploadAlertGiB: 5, monthlyQuotaGiB: 100, alertsOn: true })).status, 200);
    const view = await openDashboard(browser, server);
    const { page } = view;
    const traffic = settingsTraffic(page);
    await settingsEnabled(page);
    assert.equal(await page.inputValue("#quota"), "100");
    const saved = { dailyUploadAlertGiB: 5, monthlyQuotaGiB: 100, alertsOn: true };

    for (const value of ["-5", "1000001", "1000000.5"]) {
      await enter(page, "#quota", value);
      await waitText(page, "#settingsNote", OUT_OF_RANGE);
      assert.equal(await page.inputValue("#quota"), "100", value);
      assert.ok(await page.locator("#settingsNote.refused").isVisible());
      assert.deepEqual(await server.json("api/settings"), saved, value);
    }
    takeRefusals(view, 400, 3);

    // An empty field is not sent at all.
    const before = traffic.length;
    await enter(page, "#quota", "");
    await waitText(page, "#settingsNote", "未保存：请填写月度额度（GiB），0 表示关闭。");
    assert.equal(await page.inputValue("#quota"), "100");
    assert.deepEqual(traffic.slice(before), []);

    // The largest value there is goes through.
    await enter(page, "#quota", "1000000");
    await waitText(page, "#settingsNote", "已保存：本月流量达到 1000000 GiB 的 80% 和 100% 时提醒。");
    await enter(page, "#quota", "100");
    await waitText(page, "#settingsNote", "已保存：本月流量达到 100 GiB 的 80% 和 100% 时提醒。");
    assert.deepEqual(await server.json("api/settings"), saved);
    await view.close();
  });

  test("a settings file that cannot be written leaves everything as it was", async () => {
    const blocker = path.join(server.folder, "settings.json.tmp");
    const view = await openDashboard(browser, server);
    const { page } = view;
    await settingsEnabled(page);
    const before = await server.json("api/settings");
    // A folder where the new file would be written: the write fails for root too.
    fs.mkdirSync(blocker);
    try {
      await enter(page, "#quota", String(before.monthlyQuotaGiB + 50));
      await eventually(async () => assert.match(await text(page, "#settingsNote"),
        /^未保存：保存提醒设置失败：./));
      assert.equal(await page.inputValue("#quota"), String(before.monthlyQuotaGiB));
      await page.getByRole("checkbox", { name: "开启提醒" }).click();
      await eventually(async () => assert.equal(await page.isChecked("#alertsOn"), before.alertsOn));
      assert.deepEqual(await server.json("api/settings"), before);
      takeRefusals(view, 500, 2);
    } finally {
      fs.rmdirSync(blocker);
    }
    await view.close();
  });

  test("the threshold is posted and the service's value wins once known", async () => {
    assert.equal((await server.postJson("api/settings",
      { dailyUploadAlertGiB: 5, monthlyQuotaGiB: 100, alertsOn: false })).status, 200);
    const view = await openDashboard(browser, server);
    const { page } = view;
    const traffic = settingsTraffic(page);
    await settingsEnabled(page);
    const stored = () => page.evaluate(() => [localStorage.getItem("flowmeridian-threshold"),
      localStorage.getItem("flowmeridian-threshold-unsent")]);
    const settings = () => server.json("api/settings");

    // The other two stay as the service has them.
    await enter(page, "#threshold", "3");
    await eventually(async () => assert.deepEqual(await settings(),
      { dailyUploadAlertGiB: 3, monthlyQuotaGiB: 100, alertsOn: false }));
    await eventually(async () => assert.deepEqual(await stored(), ["3", null]));
    assert.deepEqual(traffic.filter((r) => r.method === "POST").map((r) => JSON.parse(r.body)),
      [{ dailyUploadAlertGiB: 3, monthlyQuotaGiB: 100, alertsOn: false }]);

    // Changed elsewhere: on load the service's value replaces this browser's.
    assert.equal((await server.postJson("api/settings",
      { dailyUploadAlertGiB: 8, monthlyQuotaGiB: 100, alertsOn: false })).status, 200);
    await page.reload();
    await eventually(async () => assert.equal(await page.inputValue("#threshold"), "8"));
    assert.deepEqual(await stored(), ["8", null]);

    // Typed but not yet sent when the page went away: sent on the next load.
    await page.fill("#threshold", "6");
    assert.deepEqual(await stored(), ["6", "1"]);
    await page.reload();
    await eventually(async () => assert.equal((await settings()).dailyUploadAlertGiB, 6));
    assert.equal(await page.inputValue("#threshold"), "6");
    await eventually(async () => assert.deepEqual(await stored(), ["6", null]));

    // Sent as the page reads the field: empty or zero is 5, below 0.1 is 0.1.
    for (const [value, sent] of [["0", 5], ["", 5], ["-3", 0.1], ["0.5", 0.5], ["12.25", 12.25]]) {
      await enter(page, "#threshold", value);
      await eventually(async () => assert.equal((await settings()).dailyUploadAlertGiB, sent), 4000);
      assert.equal(await page.inputValue("#threshold"), value);
    }

    // Above what the service takes: refused, shown, and the field goes back.
    await enter(page, "#threshold", "2000000");
    await waitText(page, "#thresholdNote", OUT_OF_RANGE);
    assert.equal(await page.inputValue("#threshold"), "12.25");
    assert.deepEqual(await stored(), ["12.25", null]);
    assert.equal((await settings()).dailyUploadAlertGiB, 12.25);
    takeRefusals(view, 400, 1);

    await enter(page, "#threshold", "5");
    await eventually(async () => assert.equal((await settings()).dailyUploadAlertGiB, 5));
    await waitText(page, "#thresholdNote", "");
    await view.close();
  });

  test("after a stop nothing is sent and the settings cannot be changed", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    await settingsEnabled(page);
    await page.click("#stop");
    await page.click("#exit");
    await waitText(page, "#status", "已退出监控，可以关闭此页面。");
    assert.equal(await page.locator("#quota").isDisabled(), true);
    assert.equal(await page.locator("#alertsOn").isDisabled(), true);
    const sent = view.requests.length;
    await enter(page, "#threshold", "9");
    await page.waitForTimeout(500);
    assert.deepEqual(view.requests.slice(sent), []);
    await view.close({ allowRefused: true });
  });
});
