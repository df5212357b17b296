// Shared by the browser suites: the real server (the dashboard fixture, which
// runs the program's Monitor and web service), Debian's chromium driven by
// playwright-core, and waits for what a user would see.
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { chromium } = require("playwright-core");

const ROOT = path.resolve(__dirname, "..", "..");
const BUILD = process.env.FM_BUILD_DIR || path.join(ROOT, "build", "host");
const FIXTURE = process.env.FM_DASHBOARD_FIXTURE
  || path.join(BUILD, "tests", "browser", "dashboard_fixture");
const SCREENSHOTS = process.env.FM_SCREENSHOTS || path.join(BUILD, "screenshots");

const CSP = "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
  + "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'";

// Users' browsers may live anywhere: a setting first, then the PATH.
function findChromium() {
  if (process.env.FM_CHROMIUM) return process.env.FM_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error("no chromium on PATH (set FM_CHROMIUM to its full path)");
}

async function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    args: [
      "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
    ],
  });
}

// One run of the fixture on a fresh data folder.
class Server {
  static async start(scenario) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), "fm-dashboard-"));
    const child = spawn(FIXTURE, [scenario, folder], { stdio: ["pipe", "pipe", "pipe"] });
    const server = new Server(child, folder);
    server.url = await server.nextLine(10000);
    assert.match(server.url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{48}\/$/);
    return server;
  }

  constructor(child, folder) {
    this.child = child;
    this.folder = folder;
    this.lines = [];
    this.waiters = [];
    this.stderr = "";
    this.exited = new Promise((resolve) => {
      child.on("exit", (code, signal) => resolve({ code, signal }));
    });
    child.stderr.on("data", (chunk) => { this.stderr += chunk; });
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter(line);
      else this.lines.push(line);
    });
  }

  nextLine(timeout = 10000) {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        reject(new Error("the fixture said nothing; stderr: " + this.stderr));
      }, timeout);
      this.waiters.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  }

  // Sends one command and waits for its "ok".
  async command(line) {
    this.child.stdin.write(line + "\n");
    assert.equal(await this.nextLine(), "ok", "fixture answer to " + line);
  }

  // Sends a command that answers with one line before its "ok".
  async query(line) {
    this.child.stdin.write(line + "\n");
    const answer = await this.nextLine();
    assert.equal(await this.nextLine(), "ok", "fixture answer to " + line);
    return answer;
  }

  // The JSON interface as a plain HTTP client sees it.
  async json(subPath) {
    const answer = await fetch(this.url + subPath);
    assert.equal(answer.status, 200, subPath);
    return answer.json();
  }

  // A POST of a JSON body, as a plain HTTP client sends it.
  async postJson(subPath, body) {
    const answer = await fetch(this.url + subPath, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    return { status: answer.status, text: await answer.text() };
  }

  // The server disappears at once, as when the program is ended from outside.
  async kill() {
    this.child.kill("SIGKILL");
    await this.exited;
  }

  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) await this.kill();
    fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

// A page on the dashboard with every console problem collected.
async function openDashboard(browser, server, options = {}) {
  const context = await browser.newContext({
    viewport: { width: options.width || 1440, height: options.height || 900 },
    locale: "zh-CN",
    timezoneId: "Asia/Shanghai",
  });
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warning") {
      problems.push(message.type() + ": " + message.text());
    }
  });
  page.on("pageerror", (error) => problems.push("page error: " + error.message));
  page.on("request", (request) => requests.push({ method: request.method(), url: request.url() }));
  // The "按程序合并" switch is remembered by the page; unless a test asks for
  // it (merge "1", or null for the page's own default), it starts off, which
  // is the page of one row per process.
  if (options.merge !== null) {
    await context.addInitScript((value) => {
      if (localStorage.getItem("flowmeridian-merge") === null) {
        localStorage.setItem("flowmeridian-merge", value);
      }
    }, options.merge === undefined ? "0" : options.merge);
  }
  if (options.beforeLoad) await options.beforeLoad(page);
  const response = await page.goto(options.url || server.url);
  if (options.waitForData !== false) await waitForData(page);
  return {
    page,
    context,
    problems,
    requests,
    response,
    // Console problems fail the test; a page whose server was taken away may
    // log its refused connections, and only those.
    async close({ allowRefused = false } = {}) {
      await context.close();
      const left = problems.filter((p) => !(allowRefused && /ERR_CONNECTION_REFUSED/.test(p)));
      assert.deepEqual(left, [], "console problems");
    },
  };
}

// Retries check until it stops throwing.
async function eventually(check, timeout = 8000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > end) throw error;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}

async function text(page, selector) {
  return page.locator(selector).first().textContent();
}

async function waitText(page, selector, expected, timeout) {
  await eventually(async () => assert.equal(await text(page, selector), expected, selector),
    timeout);
}

// The first render has happened once the footer carries the day.
async function waitForData(page) {
  await eventually(async () => assert.match(await text(page, "#footer"), /^记录日期 /));
}

// What the table shows: one entry per row.
async function tableRows(page) {
  return page.locator("#rows tr").evaluateAll((rows) => rows.map((row) => ({
    key: row.getAttribute("data-key"),
    name: row.querySelector(".pname") ? row.querySelector(".pname").textContent : null,
    badge: !!row.querySelector(".badge:not([hidden])"),
    cells: Array.from(row.cells).map((cell) => cell.textContent),
    selected: row.classList.contains("selected"),
  })));
}

async function screenshot(page, name, { fullPage = true } = {}) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const file = path.join(SCREENSHOTS, name + ".png");
  await page.screenshot({ path: file, fullPage });
  return file;
}

// The page's byte format, restated for expectations computed from the JSON.
function amount(bytes) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    unit++;
  }
  const scale = unit === 0 ? 1 : 100;
  return (Math.floor(value * scale + 0.5) / scale).toFixed(unit === 0 ? 0 : 2) + " " + units[unit];
}

// Largest first; equal values keep the order they came in.
function rankedBy(processes, field) {
  return processes.map((p, i) => ({ p, i }))
    .sort((a, b) => b.p[field] - a.p[field] || a.i - b.i)
    .map((entry) => entry.p);
}

module.exports = {
  CSP,
  Server,
  amount,
  eventually,
  launchBrowser,
  openDashboard,
  rankedBy,
  screenshot,
  tableRows,
  text,
  waitForData,
  waitText,
};
