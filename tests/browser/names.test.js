// Names of remote addresses on the page: "名称 · 地址" in the process and
// program details and in the history view's program addresses, the filter
// matching them, stored days with their own names, and names that always
// go in as text.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const { Server, eventually, launchBrowser, openDashboard, tableRows, waitText } = require("./support");

const CHROME_PATH = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";

// The address texts of the detail's remote addresses, in the order shown.
async function peerTexts(page, detail) {
  return page.locator(detail + " .peer .mono").allTextContents();
}

async function waitPeers(page, detail, expected) {
  await eventually(async () => assert.deepEqual(await peerTexts(page, detail), expected));
}

describe("names of remote addresses", () => {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser();
    server = await Server.start("names");
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  test("api/names holds today's host names and none of the refused ones", async () => {
    const today = await server.json("api/names");
    assert.deepEqual(today, {
      day: "2026-11-03",
      names: {
        "93.184.216.34": "example.com",
        "142.250.72.14": "www.google.com",
        "2606:4700::6810:84e5": "cdn.example.org",
      },
      connections: {
        "3141:1338314100000": { "93.184.216.34": "example.com" },
        "13580:13381358000000": { "142.250.72.14": "mail.google.com" },
      },
    });
  });

  test("the process detail shows the pair's own name, else the address's", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    const expected = {
      // Its own hello named the pair; the later DNS answer renamed the address.
      "13580:13381358000000": ["mail.google.com · 142.250.72.14", "104.16.132.229",
        "151.101.1.69"],
      "13604:13381360400000": ["www.google.com · 142.250.72.14",
        "cdn.example.org · 2606:4700::6810:84e5"],
      "3141:1338314100000": ["example.com · 93.184.216.34"],
    };
    for (const [key, peers] of Object.entries(expected)) {
      await page.locator(`#rows tr[data-key="${key}"]`).click();
      await eventually(async () => assert.deepEqual(
        [...await peerTexts(page, "#detail")].sort(), [...peers].sort(), key));
    }
    // Everything else of the detail is as it was.
    assert.equal(await page.locator("#detail .peers-head").textContent(), "远端 IP · 按上传累计排序");
    await view.close();
  });

  test("the program detail prefers a name of one of its runs' pairs", async () => {
    const view = await openDashboard(browser, server, { merge: "1" });
    const { page } = view;
    await page.getByRole("row", { name: "chrome.exe，查看详情" }).click();
    await waitText(page, "#detailTitle", "chrome.exe");
    await eventually(async () => assert.deepEqual([...await peerTexts(page, "#detail")].sort(), [
      "104.16.132.229", "151.101.1.69", "cdn.example.org · 2606:4700::6810:84e5",
      "mail.google.com · 142.250.72.14",
    ]));
    await view.close();
  });

  test("the filter matches names too", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    const keys = async () => (await tableRows(page)).map((r) => r.key);
    const cases = [
      ["mail.google", ["13580:13381358000000"]],
      // Both runs talked to the address that DNS named so.
      ["www.google", ["13580:13381358000000", "13604:13381360400000"]],
      ["CDN.EXAMPLE", ["13604:13381360400000"]],
      ["example.com", ["3141:1338314100000"]],
      // A refused name is nowhere, so it matches nothing.
      ["onerror", [null]],
    ];
    for (const [needle, expected] of cases) {
      await page.fill("#filter", needle);
      await eventually(async () => assert.deepEqual(await keys(), expected, needle));
    }
    await page.fill("#filter", "");
    await page.getByRole("checkbox", { name: "按程序合并" }).check();
    // The address's own name counts too where a pair's name is the one shown.
    for (const needle of ["www.google", "mail.google"]) {
      await page.fill("#filter", needle);
      await eventually(async () => assert.deepEqual(await keys(), ["g:path:" + CHROME_PATH
        .toLowerCase()], needle));
    }
    await view.close();
  });

  test("a stored day shows its own names, and a broken names file none", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    await page.selectOption("#days", "2026-11-02");
    await waitText(page, "#status", "历史记录 · 2026-11-02");
    await page.getByRole("row", { name: "Backup.exe，查看详情" }).click();
    // Today's name of 142.250.72.14 is not this day's.
    await waitPeers(page, "#detail", ["upload.backup.example.net · 198.51.100.20",
      "mirror.example.net · 198.51.100.21", "142.250.72.14"]);

    await page.selectOption("#days", "2026-11-01");
    await waitText(page, "#status", "历史记录 · 2026-11-01");
    await page.getByRole("row", { name: "OnlyOnTheFirst.exe，查看详情" }).click();
    await waitPeers(page, "#detail", ["192.0.2.8"]);
    // The day's figures came all the same; only its names could not be read.
    await waitText(page, "#footer", "记录日期 2026-11-01 · 统计覆盖 0 小时 10 分钟 · 本地保存，无外部服务依赖。");
    const refused = view.problems.filter((p) => /status of 500/.test(p));
    assert.ok(refused.length >= 1, view.problems.join("\n"));
    view.problems.splice(0, view.problems.length,
      ...view.problems.filter((p) => !/status of 500/.test(p)));
    await view.close();
  });

  test("the history view names a program's addresses by today's names", async () => {
    const view = await openDashboard(browser, server);
    const { page } = view;
    await page.click("#viewRange");
    const row = page.locator(`#rangeRows tr[data-key="path:${CHROME_PATH.toLowerCase()
      .replace(/\\/g, "\\\\")}"]`);
    await row.click();
    await eventually(async () => assert.deepEqual([...await peerTexts(page, "#rangeDetail")].sort(),
      ["104.16.132.229", "151.101.1.69", "cdn.example.org · 2606:4700::6810:84e5",
        "www.google.com · 142.250.72.14"]));
    await view.close();
  });

  test("names are read after the day list and then every 10th poll", { timeout: 60000 }, async () => {
    const view = await openDashboard(browser, server);
    const { page, requests } = view;
    await page.locator('#rows tr[data-key="13580:13381358000000"]').click();
    await waitPeers(page, "#detail", ["mail.google.com · 142.250.72.14", "104.16.132.229",
      "151.101.1.69"]);
    await server.command("name 104.16.132.229 cloudflare.example");
    // Ten polls of two seconds each, and a little.
    await eventually(async () => assert.deepEqual(await peerTexts(page, "#detail"), [
      "mail.google.com · 142.250.72.14", "cloudflare.example · 104.16.132.229", "151.101.1.69",
    ]), 25000);
    // Which of the page's requests came in which order: names after the day
    // list, then after every tenth state.
    const kinds = requests.map((r) => new URL(r.url).pathname.split("/").slice(2).join("/"))
      .filter((p) => p === "api/state" || p === "api/days" || p === "api/names");
    const states = (upTo) => kinds.slice(0, upTo).filter((k) => k === "api/state").length;
    const namesAt = kinds.map((k, i) => (k === "api/names" ? i : -1)).filter((i) => i >= 0);
    assert.ok(namesAt.length >= 2, kinds.join(" "));
    assert.equal(kinds.indexOf("api/days") < namesAt[0], true, kinds.join(" "));
    assert.deepEqual(namesAt.slice(0, 2).map(states), [1, 11], kinds.join(" "));
    await view.close();
  });

  test("a name goes in as text even where markup came through", async () => {
    // The service refuses such names (see api/names above); here the answer
    // is replaced so that only the page stands between the name and markup.
    const marked = "<b id=\"injected\">x</b><img src=x onerror=\"window.injected=1\">";
    const view = await openDashboard(browser, server, {
      beforeLoad: (page) => page.route((url) => url.pathname.endsWith("/api/names"),
        (route) => route.fulfill({
          status: 200,
          contentType: "application/json",
          body: JSON.stringify({ day: "2026-11-03", names: { "104.16.132.229": marked },
            connections: {} }),
        })),
    });
    const { page } = view;
    await page.locator('#rows tr[data-key="13580:13381358000000"]').click();
    await eventually(async () => assert.ok((await peerTexts(page, "#detail"))
      .includes(marked + " · 104.16.132.229")));
    assert.equal(await page.locator("#injected, #detail b, #detail img").count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    // The name is one text node of its span.
    const nodes = await page.locator("#detail .peer .mono").evaluateAll((spans) => spans
      .map((s) => Array.from(s.childNodes).map((n) => n.nodeType)));
    assert.ok(nodes.every((types) => types.length === 1 && types[0] === 3), JSON.stringify(nodes));
    await view.close();
  });
});

// Reading the page's code: nothing in it writes markup from text. Every
// text, names among them, goes in through textContent (el, setText) or as
// text nodes.
test("the page has no way to turn text into markup", () => {
  const page = fs.readFileSync(path.join(__dirname, "..", "..", "dashboard", "index.html"),
    "utf8");
  const script = page.slice(page.indexOf("<script>"), page.lastIndexOf("</script>"));
  for (const sink of [/\.innerHTML\s*[+]?=(?!=)/, /\.outerHTML\s*[+]?=(?!=)/, /insertAdjacentHTML/,
    /document\.write/, /createContextualFragment/, /DOMParser/, /\.srcdoc\b/, /setHTML/]) {
    assert.doesNotMatch(script, sink);
  }
  // The one place addresses are written, with their names.
  const peerRow = script.slice(script.indexOf("function peerRow("),
    script.indexOf("\n}\n", script.indexOf("function peerRow(")));
  assert.match(peerRow, /el\("span", "mono", name \? name \+ " · " \+ address : address\)/);
  assert.match(script, /function el\(tag, className, text\) \{[^}]*node\.textContent = text;/);
});
