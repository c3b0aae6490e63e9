// Drives Debian's chromium, headless, through the web interface of a running service.
//   node drive.mjs live  --url URL --serials A,B --result LAF --orange 61 --red 65 --screenshot FILE
//                        [--screenshot-live FILE]
//   node drive.mjs login --url URL --wrong PASSWORD [--password PASSWORD] [--screenshot FILE]
// Options common to both: --chromium PATH --profile DIR (a new, empty folder) --modules DIR
// (the folder that holds node_modules/playwright-core). Prints one line per step; the exit
// status is 0 when every step passed.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";

function options(argv) {
  const out = { mode: argv[0] };
  for (let i = 1; i < argv.length; i += 2) out[argv[i].replace(/^--/, "")] = argv[i + 1];
  return out;
}

const args = options(process.argv.slice(2));
const require = createRequire(path.join(path.resolve(args.modules), "node_modules", "index.js"));
const { chromium } = require("playwright-core");

function step(text) {
  console.log(`step: ${text}`);
}

// Starts chromium with the flags of this project's browser tests and connects to it over the
// DevTools protocol.
async function launch() {
  const flags = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    `--user-data-dir=${args.profile}`,
    "--remote-debugging-port=0",
    "--window-size=1400,900",
    "about:blank",
  ];
  const child = spawn(args.chromium, flags, { stdio: ["ignore", "ignore", "pipe"] });
  const endpoint = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`chromium did not start: ${text.slice(-2000)}`)), 30000);
    child.stderr.on("data", (data) => {
      text += data.toString();
      const match = text.match(/DevTools listening on (ws:\/\/\S+)/);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`chromium ended with ${code}: ${text.slice(-2000)}`)));
  });
  const browser = await chromium.connectOverCDP(endpoint);
  const context = browser.contexts()[0];
  const page = await context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  return { child, browser, context, page, errors };
}

// Waits until `read` gives a value that `accept` takes, polling every 200 ms.
async function waitFor(read, accept, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await read();
    if (accept(last)) return last;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`${what}: still ${JSON.stringify(last)} after ${timeoutMs} ms`);
}

function expectedColour(value, orange, red) {
  if (!Number.isFinite(value)) return "none";
  if (value >= red) return "alarm";
  if (value >= orange) return "warn";
  return "ok";
}

async function live({ page }) {
  const serials = args.serials.split(",");
  const result = args.result;
  const orange = Number(args.orange);
  const red = Number(args.red);
  await page.goto(args.url);
  for (const serial of serials) {
    await page.waitForSelector(`#threshold-cards .card[data-serial="${serial}"] .level:not(.none)`, { timeout: 30000 });
  }
  step(`main page shows meters ${serials.join(", ")}`);

  await page.click('button[data-tab="liveViewTab"]');
  if (args["screenshot-live"]) {
    await page.waitForSelector("#meter-cards dl.facts dt", { timeout: 15000 });
    await page.screenshot({ path: args["screenshot-live"], fullPage: true });
  }
  for (const serial of serials) {
    const cell = `#meter-cards .card[data-serial="${serial}"] td[data-result="${result}"]`;
    await page.waitForSelector(cell, { timeout: 15000 });
    const first = await page.textContent(cell);
    const later = await waitFor(() => page.textContent(cell), (text) => text !== first, 15000, `${result} of ${serial}`);
    step(`live ${result} of ${serial} changed from ${first} to ${later}`);
  }

  await page.click('button[data-tab="thresholdViewTab"]');
  const serial = serials[0];
  const level = `#threshold-cards .card[data-serial="${serial}"] .level`;
  const read = () =>
    page.$eval(level, (node) => ({ colour: node.className.replace("level", "").trim(), text: node.firstChild ? node.firstChild.textContent : "" }));
  const seen = new Set();
  const first = await read();
  const end = Date.now() + 20000;
  let changed = null;
  while (Date.now() < end && !changed) {
    const now = await read();
    const value = Number.parseFloat(now.text);
    const wanted = expectedColour(value, orange, red);
    if (now.colour !== wanted) throw new Error(`${result} ${now.text} is coloured ${now.colour}, not ${wanted}`);
    seen.add(now.colour);
    if (now.colour !== first.colour) changed = now;
    else await new Promise((r) => setTimeout(r, 200));
  }
  if (!changed) throw new Error(`the threshold colour stayed ${first.colour}`);
  step(`threshold colour of ${serial} changed from ${first.colour} (${first.text}) to ${changed.colour} (${changed.text})`);

  const background = await page.$eval(level, (node) => getComputedStyle(node).backgroundColor);
  if (!/^rgb/.test(background)) throw new Error(`no colour on the threshold view: ${background}`);
  await page.waitForSelector(`#threshold-cards .card[data-serial="${serial}"] .chart canvas`, { timeout: 10000 });
  step("the chart of the last minutes is drawn");

  await page.screenshot({ path: args.screenshot, fullPage: true });
  step(`screenshot ${args.screenshot}`);
}

async function login({ page, context }) {
  await page.goto(args.url);
  await page.waitForSelector("#login-form", { timeout: 15000 });
  step("a caller from another network gets the login page");

  await page.fill("#password", args.wrong);
  await page.click('#login-form button[type="submit"]');
  const message = await waitFor(
    () => page.textContent("#login-message"),
    (text) => text && text.trim().length > 0,
    10000,
    "login message",
  );
  step(`wrong password answered: ${message.trim()}`);
  if (args.screenshot) await page.screenshot({ path: args.screenshot });
  if (!args.password) return;
  if (!/Wrong password/.test(message)) throw new Error(`unexpected message for a wrong password: ${message}`);

  await page.fill("#password", args.password);
  await Promise.all([page.waitForURL(args.url, { timeout: 15000 }), page.click('#login-form button[type="submit"]')]);
  await page.waitForSelector("#threshold-cards", { timeout: 15000 });
  await waitFor(() => page.textContent("#session-state"), (t) => t === "Signed in", 10000, "session state");
  const cookies = await context.cookies();
  const token = cookies.find((c) => c.name === "token");
  if (!token || !token.httpOnly || token.sameSite !== "Lax") throw new Error(`session cookie: ${JSON.stringify(token)}`);
  if (await page.evaluate(() => document.cookie.includes("token="))) throw new Error("the page script can read the token");
  step("logged in: main page, HttpOnly session cookie");

  await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.click("#session-button")]);
  await page.waitForSelector("#login-form", { timeout: 15000 });
  const after = (await context.cookies()).find((c) => c.name === "token" && c.value !== "");
  if (after) throw new Error("the session cookie is still set after logout");
  step("logged out: login page, cookie gone");
}

async function main() {
  const session = await launch();
  try {
    if (args.mode === "live") await live(session);
    else if (args.mode === "login") await login(session);
    else throw new Error(`unknown mode ${args.mode}`);
    if (session.errors.length > 0) throw new Error(`script errors on the page: ${session.errors.join("; ")}`);
    console.log("result: passed");
  } finally {
    await session.browser.close().catch(() => {});
    session.child.kill("SIGKILL");
  }
}

main().catch((error) => {
  console.log(`result: failed: ${error.stack || error}`);
  process.exit(1);
});
