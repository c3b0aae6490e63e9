// Drives Debian's chromium, headless, through the web interface of a running service.
//   node drive.mjs live  --url URL --serials A,B --result LAF --orange 61 --red 65 --screenshot FILE
//                        [--screenshot-live FILE]
//   node drive.mjs login --url URL --local-url URL --wrong PASSWORD --password PASSWORD [--screenshot FILE]
//   node drive.mjs throttle --url URL --wrong PASSWORD --password PASSWORD --limit 5
//   node drive.mjs settings --url URL --orange 61 --red 65 --ws-port PORT --screenshot FILE
//   node drive.mjs password --url URL --password PASSWORD --new PASSWORD --wrong PASSWORD --limit 5
//   node drive.mjs files --url URL --serial SERIAL --downloads DIR --config FILE --version VERSION
//                        --copy PATH --screenshot-files FILE --screenshot-narrow FILE
//                        --screenshot-settings FILE --screenshot-refusal FILE
//   node drive.mjs recording --url URL --serial SERIAL --recording PATH --copies PATH,PATH --refused PATH
//   node drive.mjs refused --url URL --serial SERIAL --copies PATH,PATH --refused PATH
//                          --screenshot-wide FILE --screenshot-narrow FILE
//   node drive.mjs install --url URL --version VERSION --reason TEXT
// Options common to all: --chromium PATH --profile DIR (a new, empty folder) --modules DIR
// (the folder that holds node_modules/playwright-core); --insecure 1 takes the service's
// self-signed certificate (https tests), where an error on the console fails the run too.
// Prints one line per step; the exit status is 0 when every step passed.
import { spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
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

const began = Date.now();

function step(text) {
  console.log(`step: ${text} (${((Date.now() - began) / 1000).toFixed(1)} s)`);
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
    ...(args.insecure ? ["--ignore-certificate-errors"] : []),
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
  // Over https a script or answer that never arrives shows only as a console error. A
  // WebSocket that cannot connect is not one of those: a page whose WebSocket port was just
  // changed tries the old one once more before it reloads.
  if (args.insecure)
    page.on("console", (message) => {
      if (message.type() === "error" && !message.text().startsWith("WebSocket connection to"))
        errors.push(`console: ${message.text()}`);
    });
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

// The text on the page whose rendered colours give less contrast than 4.5:1 (3:1 for large
// text: 24 px, or 18.66 px bold) against what lies behind it. Colours are the computed ones;
// the background is found by laying the ancestors' backgrounds over each other, and an
// element's opacity dims its text. Disabled controls are left out, as contrast rules do.
async function lowContrast(page) {
  return page.evaluate(() => {
    const parse = (text) => {
      const m = text.match(/rgba?\(([^)]+)\)/);
      if (!m) return null;
      const [r, g, b, a] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return { r, g, b, a: a === undefined ? 1 : a };
    };
    const over = (top, bottom) => ({
      r: top.r * top.a + bottom.r * (1 - top.a),
      g: top.g * top.a + bottom.g * (1 - top.a),
      b: top.b * top.a + bottom.b * (1 - top.a),
      a: 1,
    });
    const luminance = ({ r, g, b }) => {
      const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const background = (node) => {
      const layers = [];
      for (let n = node; n; n = n.parentElement) {
        const c = parse(getComputedStyle(n).backgroundColor);
        if (c && c.a > 0) layers.push(c);
        if (c && c.a === 1) break;
      }
      let colour = { r: 255, g: 255, b: 255, a: 1 };
      for (const layer of layers.reverse()) colour = over(layer, colour);
      return colour;
    };
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      const node = text.parentElement;
      if (!text.textContent.trim() || !node || node.closest("script, style, [hidden], .visually-hidden")) continue;
      if (node.closest(":disabled") || node.getClientRects().length === 0) continue;
      const style = getComputedStyle(node);
      if (style.visibility !== "visible" || style.display === "none") continue;
      let opacity = 1;
      for (let n = node; n; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
      const back = background(node);
      const fore = parse(style.color);
      fore.a *= opacity;
      const l1 = luminance(over(fore, back));
      const l2 = luminance(back);
      const ratio = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
      const size = Number.parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      if (ratio < (large ? 3 : 4.5))
        found.push(`"${text.textContent.trim().slice(0, 30)}" in ${node.tagName.toLowerCase()}.${node.className} ${style.color} on rgb(${Math.round(back.r)}, ${Math.round(back.g)}, ${Math.round(back.b)}): ${ratio.toFixed(2)}:1`);
    }
    return found;
  });
}

// Checks the contrast of the page as it is, in the light and in the dark theme.
async function checkContrast(page, where) {
  const theme = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  for (const wanted of ["light", "dark"]) {
    await page.evaluate((t) => {
      if (t === "dark") document.documentElement.setAttribute("data-theme", "dark");
      else document.documentElement.removeAttribute("data-theme");
    }, wanted);
    const found = await lowContrast(page);
    if (found.length > 0) throw new Error(`${where}, ${wanted} theme: too little contrast: ${found.join("; ")}`);
  }
  await page.evaluate((t) => {
    if (t) document.documentElement.setAttribute("data-theme", t);
    else document.documentElement.removeAttribute("data-theme");
  }, theme);
  step(`${where}: every text has enough contrast in both themes`);
}

// Every page has a main landmark and a top heading.
async function checkLandmarks(page, where) {
  const [mains, heading] = await page.evaluate(() => [
    document.querySelectorAll("main, [role=main]").length,
    (document.querySelector("h1") || { textContent: "" }).textContent.trim(),
  ]);
  if (mains !== 1 || !heading) throw new Error(`${where}: ${mains} main landmarks, heading "${heading}"`);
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
  await waitFor(() => page.textContent("#push-state"), (t) => /live updates: on$/.test(t), 15000, "push subscription");
  step("subscribed to the service's pushes");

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

  // Every colour a tile and a badge can take, rendered beside the real ones for the contrast
  // check; then the live view as it is.
  const addSamples = (selector, classes) =>
    page.$eval(selector, (node, names) => {
      for (const name of names) {
        const copy = node.cloneNode(true);
        copy.className = `${node.className.split(" ")[0]} ${name}`;
        copy.dataset.sample = "";
        node.after(copy);
      }
    }, classes);
  await addSamples(level, ["ok", "warn", "alarm", "none"]);
  await checkContrast(page, "threshold view with tiles of every colour");
  await page.click('button[data-tab="liveViewTab"]');
  await addSamples(`#meter-cards .card[data-serial="${serial}"] .badge`, ["measuring", "gone", ""]);
  await checkContrast(page, "live view with badges of every state");
  await page.$$eval("[data-sample]", (nodes) => nodes.forEach((n) => n.remove()));
  await checkLandmarks(page, "main page");

  // The tabs: each names its panel and is named by it; one Tab stop, the arrow keys move.
  const tabs = () =>
    page.$$eval('.tabs [role="tab"]', (nodes) =>
      nodes.map((n) => {
        const panel = document.getElementById(n.getAttribute("aria-controls") || "");
        return {
          id: n.id,
          selected: n.getAttribute("aria-selected") === "true",
          stop: n.tabIndex === 0,
          focused: document.activeElement === n,
          panel: !!panel && panel.getAttribute("role") === "tabpanel" && panel.getAttribute("aria-labelledby") === n.id,
          shown: !!panel && !panel.hidden,
        };
      }));
  const expectTab = async (index, what) => {
    const now = await tabs();
    const fine = now.every((t, i) => t.panel && t.selected === (i === index) && t.stop === (i === index) && t.shown === (i === index) && t.focused === (i === index));
    if (!fine) throw new Error(`${what}: ${JSON.stringify(now)}`);
  };
  await page.focus('.tabs [role="tab"][aria-selected="true"]');
  await expectTab(1, "the live values tab chosen");
  await page.keyboard.press("ArrowRight");
  await expectTab(2, "after the right arrow");
  await page.keyboard.press("ArrowRight");
  await expectTab(0, "after the right arrow on the last tab");
  await page.keyboard.press("ArrowLeft");
  await expectTab(2, "after the left arrow on the first tab");
  await page.keyboard.press("Home");
  await expectTab(0, "after Home");
  await page.keyboard.press("Tab");
  if (await page.evaluate(() => document.activeElement.getAttribute("role") === "tab"))
    throw new Error("Tab moved to another tab instead of leaving the tab list");
  step("the tabs: labelled panels, one Tab stop, arrow keys, Home");
}

// Submits `password` on the login form and gives the message it shows.
async function submitLoginForm(page, password) {
  await page.fill("#password", password);
  await page.$eval("#login-message", (node) => {
    node.textContent = "";
  });
  await page.click('#login-form button[type="submit"]');
  const message = await waitFor(
    () => page.textContent("#login-message"),
    (text) => text && text.trim().length > 0,
    10000,
    "login message",
  );
  return message.trim();
}

async function login({ page, context }) {
  await page.goto(args.url);
  await page.waitForSelector("#login-form", { timeout: 15000 });
  step("a caller from another network gets the login page");
  await checkLandmarks(page, "login page");
  await checkContrast(page, "login page");

  const message = await submitLoginForm(page, args.wrong);
  if (message !== "Wrong password. Please try again.") throw new Error(`message for a wrong password: ${message}`);
  if ((await context.cookies()).some((c) => c.name === "token" && c.value !== "")) throw new Error("a wrong password set a cookie");
  step(`wrong password answered: ${message}`);
  if (args.screenshot) await page.screenshot({ path: args.screenshot });

  await page.fill("#password", args.password);
  await Promise.all([page.waitForURL((url) => url.href === new URL(args.url).href, { timeout: 15000 }), page.click('#login-form button[type="submit"]')]);
  await page.waitForSelector("#threshold-cards", { state: "attached", timeout: 15000 });
  await waitFor(() => page.textContent("#session-state"), (t) => t === "Signed in", 10000, "session state");
  const cookies = await context.cookies();
  const token = cookies.find((c) => c.name === "token");
  if (!token || !/^[0-9a-f]{64}$/.test(token.value) || !token.httpOnly || token.sameSite !== "Lax")
    throw new Error(`session cookie: ${JSON.stringify(token && { ...token, value: token.value.length })}`);
  if (await page.evaluate(() => document.cookie.includes("token="))) throw new Error("the page script can read the token");
  step("logged in: main page, HttpOnly session cookie");
  console.log(`session token: ${token.value}`);

  // The session works for what needs it: the files page is only for signed-in remote callers.
  await page.goto(new URL("/files", args.url).href);
  await page.waitForSelector("#meter-files", { timeout: 15000 });
  await page.goto(args.url);
  await page.waitForSelector("#threshold-cards", { state: "attached", timeout: 15000 });
  step("the session opens the files page");

  await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.click("#session-button")]);
  await page.waitForSelector("#login-form", { timeout: 15000 });
  const after = (await context.cookies()).find((c) => c.name === "token" && c.value !== "");
  if (after) throw new Error("the session cookie is still set after logout");
  await page.goto(new URL("/files", args.url).href);
  await page.waitForSelector("#login-form", { timeout: 15000 });
  step("logged out: login page, cookie gone, files page closed again");

  // On this machine the main page needs no login; its own login dialog opens a session.
  await page.goto(args["local-url"]);
  await waitFor(() => page.textContent("#session-state"), (t) => t === "This network", 10000, "session state");
  await page.click("#session-button");
  await page.fill("#dialog-password", args.wrong);
  await page.click('#login-dialog button.primary');
  const refused = await waitFor(() => page.textContent("#login-dialog .message"), (t) => t.length > 0, 10000, "dialog message");
  if (refused !== "Wrong password. Please try again.") throw new Error(`dialog message for a wrong password: ${refused}`);
  await page.fill("#dialog-password", args.password);
  await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.click('#login-dialog button.primary')]);
  await waitFor(() => page.textContent("#session-state"), (t) => t === "Signed in", 10000, "session state");
  await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.click("#session-button")]);
  await waitFor(() => page.textContent("#session-state"), (t) => t === "This network", 10000, "session state");
  if ((await context.cookies()).some((c) => c.name === "token" && c.value !== "")) throw new Error("cookie kept after logout");
  step("on this machine: login dialog refuses a wrong password, logs in and out");
}

// Wrong passwords up to the service's limit, then the message for too many attempts, which
// also holds back the right password.
async function throttle({ page, context }) {
  await page.goto(args.url);
  await page.waitForSelector("#login-form", { timeout: 15000 });
  const limit = Number(args.limit);
  for (let i = 1; i <= limit; ++i) {
    const message = await submitLoginForm(page, args.wrong);
    if (message !== "Wrong password. Please try again.") throw new Error(`attempt ${i}: ${message}`);
  }
  step(`${limit} wrong passwords answered as wrong`);
  for (const password of [args.wrong, args.password]) {
    const message = await submitLoginForm(page, password);
    if (!/^Too many failed attempts from this address\. Please wait a minute/.test(message))
      throw new Error(`message after ${limit} failures: ${message}`);
  }
  if (!(await page.$("#login-form"))) throw new Error("the login page was left");
  if ((await context.cookies()).some((c) => c.name === "token" && c.value !== "")) throw new Error("a blocked login set a cookie");
  step("then too many attempts, also for the right password");
}

// The settings tab: the view preferences and a service port, saved through the relay; another
// open page follows through the "reloadUI" push.
async function settings({ page, context }) {
  const pushOn = (p) =>
    waitFor(() => p.textContent("#push-state"), (t) => /live updates: on$/.test(t), 15000, "push subscription");
  const other = await context.newPage();
  await other.goto(args.url);
  await pushOn(other);
  await other.evaluate(() => {
    window.notReloaded = true;
  });
  await page.bringToFront();
  await page.goto(args.url);
  await pushOn(page);
  await page.click('button[data-tab="settingsTab"]');
  await waitFor(() => page.inputValue("#setting-thresholdRed"), (v) => v === args.red, 10000, "red threshold in the form");
  const wsPort = await page.inputValue("#setting-wsPort");
  step(`settings tab shows the stored settings (WebSocket port ${wsPort})`);

  await page.fill("#setting-thresholdOrange", "80");
  await page.fill("#setting-thresholdRed", "70");
  await page.click('#view-settings button[type="submit"]');
  const refusal = await waitFor(() => page.textContent("#view-settings .message"), (t) => t.length > 0, 5000, "form message");
  if (!/orange threshold must not lie above the red/.test(refusal)) throw new Error(`thresholds out of order: ${refusal}`);
  step(`thresholds out of order are refused in the page: ${refusal}`);
  await checkContrast(page, "settings tab with a refusal");

  await page.check('#view-settings input[name="darkMode"]');
  await page.fill("#setting-resultTypes", " LAeq ;LAF;; ");
  await page.fill("#setting-thresholdOrange", "50");
  await page.fill("#setting-thresholdRed", "55.5");
  await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.click('#view-settings button[type="submit"]')]);
  await page.waitForSelector("#settingsTab:not([hidden])", { timeout: 15000 });
  const theme = await page.getAttribute("html", "data-theme");
  const legend = await page.textContent("#threshold-legend");
  if (theme !== "dark" || !legend.includes("from 50 dB") || !legend.includes("from 55.5 dB"))
    throw new Error(`after saving the view: theme ${theme}, legend ${legend}`);
  step("view settings saved: dark theme and the new thresholds");

  await waitFor(
    () => other.evaluate(() => [window.notReloaded === undefined, document.documentElement.getAttribute("data-theme")]),
    ([reloaded, otherTheme]) => reloaded && otherTheme === "dark",
    15000,
    "the other page following the push",
  );
  step("the other open page reloaded itself through the push");
  await other.close();

  await page.fill("#setting-wsPort", args["ws-port"]);
  await page.uncheck('#service-settings input[name="echo"]');
  await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.click('#service-settings button[type="submit"]')]);
  await waitFor(
    () => page.textContent("#push-state"),
    (t) => t === `WebSocket port ${args["ws-port"]}, live updates: on`,
    15000,
    "push subscription on the new port",
  );
  if ((await page.inputValue("#setting-wsPort")) !== args["ws-port"]) throw new Error("the form lost the new port");
  step(`service settings saved: pushes come over the new WebSocket port ${args["ws-port"]}`);

  await page.screenshot({ path: args.screenshot, fullPage: true });
  step(`screenshot ${args.screenshot}`);
}

// Submits the password form of the settings tab and gives the message it shows.
async function submitPasswordForm(page, oldPassword, newPassword, newPassword2) {
  await page.fill("#setting-oldPassword", oldPassword);
  await page.fill("#setting-newPassword", newPassword);
  await page.fill("#setting-newPassword2", newPassword2);
  await page.$eval("#password-settings .message", (node) => {
    node.textContent = "";
  });
  await page.click('#password-settings button[type="submit"]');
  const message = await waitFor(
    () => page.textContent("#password-settings .message"),
    (text) => text && text.trim().length > 0 && text.trim() !== "Changing…",
    10000,
    "password form message",
  );
  return message.trim();
}

// The settings tab's password change, signed in from another network: refusals in the words of
// the login page, the change itself, the page working on with the new session, and the throttle.
async function password({ page, context }) {
  await page.goto(args.url);
  await page.waitForSelector("#login-form", { timeout: 15000 });
  await page.fill("#password", args.password);
  await Promise.all([page.waitForURL((url) => url.href === new URL(args.url).href, { timeout: 15000 }), page.click('#login-form button[type="submit"]')]);
  await waitFor(() => page.textContent("#session-state"), (t) => t === "Signed in", 10000, "session state");
  await waitFor(() => page.textContent("#push-state"), (t) => /live updates: on$/.test(t), 15000, "push subscription");
  const sessionToken = async () => ((await context.cookies()).find((c) => c.name === "token") || {}).value;
  const before = await sessionToken();
  await page.evaluate(() => {
    window.notReloaded = true;
  });
  await page.click('button[data-tab="settingsTab"]');
  step("signed in from another network, settings tab open");

  let message = await submitPasswordForm(page, args.wrong, args.new, args.new);
  if (message !== "Wrong password. Please try again.") throw new Error(`wrong current password: ${message}`);
  message = await submitPasswordForm(page, args.password, args.new, `${args.new}x`);
  if (message !== "New passwords does not match") throw new Error(`differing new passwords: ${message}`);
  step(`refusals shown: ${message}`);

  // A poll that the page sent with the old session and that the service answers after the
  // change is refused for its token, and the page must not reload for it: one poll is held
  // back until the change is answered, then asked with the old session's cookie.
  let changeAnswered;
  const answered = new Promise((resolve) => (changeAnswered = resolve));
  page.on("response", (response) => {
    if ((response.request().postData() || "").includes('"setNewPassword"')) changeAnswered();
  });
  let heldAnswer;
  // A predicate, not the address: "[::1]" in an address reads as a pattern.
  const pageAddress = (url) => url.href === new URL(args.url).href;
  await page.route(pageAddress, async (route) => {
    const request = route.request();
    const body = request.postData() || "";
    if (heldAnswer !== undefined || request.method() !== "POST" || !body.includes('"getResults"')) {
      await route.continue();
      return;
    }
    heldAnswer = null;
    await answered;
    const response = await fetch(request.url(), {
      method: "POST",
      headers: { "Content-Type": "application/json", Cookie: `token=${before}` },
      body,
    });
    heldAnswer = await response.text();
    await route.fulfill({ status: response.status, contentType: "application/json", body: heldAnswer });
  });
  message = await submitPasswordForm(page, args.password, args.new, args.new);
  if (message !== "The password has been changed.") throw new Error(`change: ${message}`);
  await waitFor(async () => heldAnswer, (text) => typeof text === "string", 5000, "the held poll");
  if (!heldAnswer.includes("Invalid or missing token")) throw new Error(`the held poll: ${heldAnswer}`);
  await page.unroute(pageAddress);
  const after = await sessionToken();
  if (!after || !/^[0-9a-f]{64}$/.test(after) || after === before) throw new Error("the session cookie was not renewed");
  if ((await page.inputValue("#setting-oldPassword")) !== "") throw new Error("the form kept the passwords");
  step("password changed, the session cookie renewed");

  // The push that ends the earlier sessions leaves this page alone; its requests still pass.
  await new Promise((r) => setTimeout(r, 3000));
  if (!(await page.evaluate(() => window.notReloaded === true))) throw new Error("the page reloaded itself");
  if ((await page.textContent("#session-state")) !== "Signed in") throw new Error("the page lost its session");
  const status = await page.evaluate(async () => {
    const response = await fetch("/", { method: "POST", headers: { "Content-Type": "application/json" }, body: '{"Request": "getStatus"}' });
    return response.json();
  });
  if (String(status.StatusMessage || "").includes("Invalid or missing token")) throw new Error(`getStatus: ${JSON.stringify(status)}`);
  await page.reload();
  await waitFor(() => page.textContent("#session-state"), (t) => t === "Signed in", 10000, "session state after reload");
  await page.click('button[data-tab="settingsTab"]');
  step("the page works on with the new session, also after a reload");

  const limit = Number(args.limit);
  for (let i = 1; i <= limit; ++i) {
    message = await submitPasswordForm(page, args.wrong, args.new, args.new);
    if (message !== "Wrong password. Please try again.") throw new Error(`attempt ${i}: ${message}`);
  }
  message = await submitPasswordForm(page, args.new, args.password, args.password);
  if (!/^Too many failed attempts from this address\. Please wait a minute/.test(message))
    throw new Error(`message after ${limit} failures: ${message}`);
  step(`then too many attempts: ${message}`);
}

// Confirms the page's confirmation dialog, which must name `naming`.
async function confirmDialog(page, naming) {
  await page.waitForSelector("#confirm-dialog[open]", { timeout: 10000 });
  const text = await page.textContent("#confirm-dialog .confirm-text");
  if (!text.includes(naming)) throw new Error(`confirmation "${text}" does not name ${naming}`);
  await page.click('#confirm-dialog button[value="ok"]');
}

// Switches the automatic download on in the settings tab and goes back to the files page.
async function switchOnAutomaticDownload(page) {
  await page.goto(args.url);
  await page.click('button[data-tab="settingsTab"]');
  await waitFor(() => page.inputValue("#afd-path"), (v) => v.length > 0, 10000, "the store folder in the form");
  await page.check('#afd-settings input[name="enabled"]');
  await page.click('#afd-settings button[type="submit"]');
  await waitFor(() => page.textContent("#afd-settings .message"), (t) => t.startsWith("Saved."), 15000, "switching on");
  await page.goto(new URL("/files", args.url).href);
}

// The page 360 px wide: it fits, and is saved to `file` whole.
async function narrowScreenshot(page, file) {
  await page.setViewportSize({ width: 360, height: 800 });
  const [width, room] = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
  if (width > room) throw new Error(`at 360 px the page is ${width} px wide in ${room} px`);
  // The whole page in one viewport: a full-page picture cut to the width beside a scroll bar
  // would clip the page's right edge.
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewportSize({ width: 360, height });
  await page.screenshot({ path: file });
}

// The update notice: offered to this caller (version --version), downloaded through its
// Download button until Install is offered. Gives the states the notice went through.
const updateBar = "#update-bar";
async function downloadUpdate(page) {
  await waitFor(() => page.textContent(`${updateBar} .update-text`).catch(() => ""), (t) => t.includes(`version ${args.version}`),
    20000, "the update notice");
  await page.click(`${updateBar} .update-download`);
  const seen = new Set();
  await waitFor(async () => {
    const state = await page.getAttribute(updateBar, "data-state");
    seen.add(state);
    return state;
  }, (s) => s === "downloaded", 60000, "the downloaded update");
  if (!(await page.isVisible(`${updateBar} .update-install`))) throw new Error("no Install button");
  return seen;
}

// The files page with one simulated meter, the automatic-download settings and the update
// notice, in one browser.
async function files({ page }) {
  const serial = args.serial;
  const meter = `#meter-files-list section.meter[data-serial="${serial}"]`;
  const fileRow = (path) => `${meter} li.file[data-path="${path}"]`;
  // The meter's own recording ("/L0001.KXL" and on) comes and goes with its measurement.
  const shownFiles = () =>
    page.$$eval(`${meter} li.file`, (rows) =>
      rows.map((row) => row.dataset.path).filter((p) => !/^\/L\d{4}\./.test(p)).sort().join(","));
  await page.goto(new URL("/files", args.url).href);
  const all = "/A.KXL,/BIG.KXL,/C.TXT,/LOGS/B.WAV";
  await waitFor(shownFiles, (t) => t === all, 30000, "the meter's files");
  const sizeText = await page.textContent(`${fileRow("/LOGS/B.WAV")} .size`);
  const dateText = await page.textContent(`${fileRow("/LOGS/B.WAV")} .date`);
  if (sizeText !== "4.9 KB" || !dateText.startsWith("2024-05-02")) throw new Error(`B.WAV shows ${sizeText}, ${dateText}`);
  step(`the tree shows ${all}`);
  await checkLandmarks(page, "files page");
  await checkContrast(page, "files page");

  // The folder closes and opens again from the keyboard.
  const folder = `${meter} li.folder details`;
  await page.focus(`${folder} > summary`);
  await page.keyboard.press("Enter");
  await waitFor(() => page.$eval(folder, (d) => d.open), (open) => open === false, 5000, "folder closed");
  if (await page.isVisible(fileRow("/LOGS/B.WAV"))) throw new Error("a closed folder still shows its files");
  await page.keyboard.press("Enter");
  await waitFor(() => page.isVisible(fileRow("/LOGS/B.WAV")), (v) => v, 5000, "folder open again");
  step("the folder closes and opens");

  await page.fill("#filter-types", "kxl");
  await page.click('#file-filter button[type="submit"]');
  await waitFor(shownFiles, (t) => t === "/A.KXL,/BIG.KXL", 15000, "files of type KXL");
  await page.fill("#filter-types", "");
  await page.fill("#filter-from", "2024-05-02");
  await page.fill("#filter-to", "2024-05-03");
  await page.click('#file-filter button[type="submit"]');
  await waitFor(shownFiles, (t) => t === "/C.TXT,/LOGS/B.WAV", 15000, "files of 2 and 3 May");
  await page.fill("#filter-from", "");
  await page.fill("#filter-to", "");
  await page.click('#file-filter button[type="submit"]');
  await waitFor(shownFiles, (t) => t === all, 15000, "every file again");
  step("type and date filters");

  // Sorting by name, size and date (the meter's own recording left aside).
  const rootOrder = () =>
    page.$$eval(`${meter} > ul.tree > li.file`, (rows) => rows.map((row) => row.dataset.path).filter((p) => !/^\/L\d{4}\./.test(p)).join(","));
  for (const [choice, wanted] of [["size descending", "/A.KXL,/BIG.KXL,/C.TXT"], ["date descending", "/BIG.KXL,/C.TXT,/A.KXL"],
    ["name descending", "/C.TXT,/BIG.KXL,/A.KXL"], ["size ascending", "/C.TXT,/BIG.KXL,/A.KXL"], ["name ascending", "/A.KXL,/BIG.KXL,/C.TXT"]]) {
    await page.selectOption("#meter-sort", choice);
    const order = await rootOrder();
    if (order !== wanted) throw new Error(`sorted by ${choice}: ${order}`);
  }
  step("the files sort by name, size and date");

  // Select all in a folder and on the meter, with the selection's count and size.
  const count = () => page.textContent(`${meter} .toolbar .count`);
  const ticked = () => page.$$eval(`${meter} li.file input.pick:checked`, (boxes) => boxes.map((b) => b.value).sort().join(","));
  await page.check(`${meter} li.folder input.pick-all`);
  if ((await ticked()) !== "/LOGS/B.WAV" || (await count()) !== "1 selected, 4.9 KB")
    throw new Error(`select all in LOGS: ${await ticked()}, "${await count()}"`);
  await page.check(`${fileRow("/C.TXT")} input.pick`);
  if ((await count()) !== "2 selected, 4.9 KB") throw new Error(`two files chosen: "${await count()}"`);
  const everyFile = await page.$$eval(`${meter} li.file`, (rows) => rows.length);
  await page.check(`${meter} .toolbar input.pick-all`);
  if ((await ticked()).split(",").length !== everyFile || !(await count()).startsWith(`${everyFile} selected, `))
    throw new Error(`select all on the meter: ${await ticked()}, "${await count()}"`);
  if (!(await page.$eval(`${meter} li.folder input.pick-all`, (box) => box.checked))) throw new Error("the folder's box does not follow");
  await page.uncheck(`${meter} .toolbar input.pick-all`);
  if ((await ticked()) !== "" || (await count()) !== "") throw new Error(`after unticking all: ${await ticked()}, "${await count()}"`);
  step("select all per folder and per meter, with count and total size");

  const save = async (click, name) => {
    const [download] = await Promise.all([page.waitForEvent("download", { timeout: 60000 }), click()]);
    if (download.suggestedFilename() !== name) throw new Error(`saved as ${download.suggestedFilename()}, not ${name}`);
    await download.saveAs(path.join(args.downloads, name));
  };
  // A download goes to the browser's own download list: the page submits it as a navigation
  // of its own (never a script's fetch), and the page's script heap stays small meanwhile.
  const cdp = await page.context().newCDPSession(page);
  const kinds = [];
  const noteKind = (request) => {
    if ((request.postData() || "").includes("downloadCurrentFile")) kinds.push(request.isNavigationRequest() ? "navigation" : request.resourceType());
  };
  page.on("request", noteKind);
  let heapPeak = 0;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const { usedSize } = await cdp.send("Runtime.getHeapUsage");
      heapPeak = Math.max(heapPeak, usedSize);
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  await save(() => page.click(`${fileRow("/A.KXL")} button`), "A.KXL");
  sampling = false;
  await sampler;
  page.off("request", noteKind);
  const started = await page.textContent(`${meter} .message`);
  if (kinds.join() !== "navigation") throw new Error(`the download was asked for as ${kinds.join() || "nothing"}`);
  if (heapPeak > 8 * 1024 * 1024) throw new Error(`the page's script heap grew to ${heapPeak} bytes`);
  if (!/^Download of A\.KXL started/.test(started)) throw new Error(`the page said: ${started}`);
  step(`A.KXL downloaded by the browser itself, script heap at most ${(heapPeak / 1048576).toFixed(1)} MiB: ${started}`);

  // A refused download: the page shows the service's own words. The request is sent for a
  // meter that is not there.
  const rootAddress = (url) => url.href === new URL("/", args.url).href;
  await page.route(rootAddress, async (route) => {
    const request = route.request();
    const body = new URLSearchParams(request.postData() || "");
    if (!body.has("payload")) return route.continue();
    const asked = JSON.parse(body.get("payload"));
    asked.Params.device = "99999";
    // Sent on by the browser itself, which takes the self-signed certificate of an https run.
    await route.continue({ postData: new URLSearchParams({ payload: JSON.stringify(asked) }).toString() });
  });
  await page.click(`${fileRow("/C.TXT")} button`);
  const refusedText = await waitFor(() => page.textContent(`${meter} .message`), (t) => !t.startsWith("Download of"), 15000, "the refusal");
  await page.unroute(rootAddress);
  if (refusedText !== "Device not found" || !(await page.$eval(`${meter} .message`, (n) => n.classList.contains("error"))))
    throw new Error(`a refused download says: ${refusedText}`);
  step(`a refused download says: ${refusedText}`);

  for (const p of ["/A.KXL", "/LOGS/B.WAV", "/C.TXT"]) await page.check(`${fileRow(p)} input.pick`);
  await save(() => page.click(`${meter} [data-action="zip"]`), `${serial}.zip`);
  step("three files downloaded as ZIP");
  for (const p of ["/A.KXL", "/LOGS/B.WAV", "/C.TXT"]) await page.uncheck(`${fileRow(p)} input.pick`);

  // A copy to the store: its row follows the progress pushes up to "downloaded".
  const copy = args.copy;
  await page.evaluate((copyPath) => {
    window.copyStates = [];
    const note = () => {
      const row = [...document.querySelectorAll("#store-files-list tr")].find((tr) => tr.dataset.path === copyPath);
      if (!row) return;
      const seen = `${row.dataset.status}:${row.querySelector("progress") ? row.querySelector(".percent").textContent : "-"}`;
      if (window.copyStates[window.copyStates.length - 1] !== seen) window.copyStates.push(seen);
    };
    new MutationObserver(note).observe(document.getElementById("store-files-list"), { subtree: true, childList: true, characterData: true, attributes: true });
  }, copy);
  const reloads = await page.evaluate(() => performance.getEntriesByType("navigation").length);
  await page.check(`${fileRow(copy)} input.pick`);
  await page.click(`${meter} [data-action="copy"]`);
  const storeRow = `#store-files-list section.meter[data-serial="${serial}"] tr[data-path="${copy}"]`;
  await waitFor(() => page.getAttribute(storeRow, "data-status").catch(() => null), (s) => s === "downloaded", 90000, "the copy in the store");
  const states = await page.evaluate(() => window.copyStates);
  if (!states.some((s) => /^downloading:\d+ %$/.test(s))) throw new Error(`no progress shown: ${states.join(" | ")}`);
  if (await page.evaluate(() => performance.getEntriesByType("navigation").length) !== reloads) throw new Error("the page reloaded");
  step(`copied to the store, seen ${states.join(" | ")}`);
  // The copy's Date is the meter's creation date, like the tree's; when it was copied stands
  // beside it; both to the second.
  const [created, copied] = await Promise.all([page.textContent(`${storeRow} .date`), page.textContent(`${storeRow} .copied`)]);
  const inTree = await page.textContent(`${fileRow(copy)} .date`);
  if (created !== inTree.slice(0, 19) || !/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/.test(copied))
    throw new Error(`the copy is dated ${created} (in the tree ${inTree}), copied ${copied}`);
  const storeTable = `#store-files-list section.meter[data-serial="${serial}"] table.files`;
  const sortState = () => page.$$eval(`${storeTable} th[data-sort]`, (ths) => ths.map((th) => `${th.dataset.sort}:${th.getAttribute("aria-sort")}`).join(","));
  await page.click(`${storeTable} th[data-sort="size"] button`);
  if ((await sortState()) !== "name:none,size:ascending,date:none,copied:none") throw new Error(`store sorted by size: ${await sortState()}`);
  await page.click(`${storeTable} th[data-sort="size"] button`);
  if ((await sortState()) !== "name:none,size:descending,date:none,copied:none") throw new Error(`store sorted by size again: ${await sortState()}`);
  step(`the store's columns sort; the copy dated ${created}, copied ${copied}`);
  const inStore = () => page.$$eval(`${meter} li.file`, (rows) => rows.filter((row) => !row.querySelector(".in-store").hidden).map((row) => row.dataset.path).join(","));
  await waitFor(inStore, (t) => t === copy, 10000, "the tree marking what the store holds");
  step(`the tree marks ${copy} as in the store`);
  // The store card's used size is the sum of its copies (here the one copy); no size limit is set.
  const copySize = await page.textContent(`${storeRow} .size`);
  const use = await waitFor(() => page.textContent("#store-use"), (t) => t === `Used ${copySize}`, 10000, "the store's use");
  step(`the store card: ${use}`);
  await page.uncheck(`${fileRow(copy)} input.pick`);

  await page.check(`${fileRow("/C.TXT")} input.pick`);
  await page.click(`${meter} [data-action="delete"]`);
  await confirmDialog(page, "Delete 1 file from meter");
  await waitFor(shownFiles, (t) => t === "/A.KXL,/BIG.KXL,/LOGS/B.WAV", 15000, "the tree after deleting C.TXT");
  step("C.TXT deleted from the meter after confirming");

  await page.setViewportSize({ width: 1280, height: 900 });
  await page.screenshot({ path: args["screenshot-files"], fullPage: true });
  await page.setViewportSize({ width: 1400, height: 900 });
  step("screenshot of the files page, 1280 px wide");

  // A size limit below the store's size: the refusal beside the field, the settings unchanged.
  const before = readFileSync(args.config, "utf8");
  await page.goto(args.url);
  await page.click('button[data-tab="settingsTab"]');
  await waitFor(() => page.inputValue("#afd-path"), (v) => v.length > 0, 10000, "the store folder in the form");
  await page.fill("#afd-storageLimit", "2");
  await page.selectOption("#afd-storageLimitUnit", "kb");
  await page.click('#afd-settings button[type="submit"]');
  const refusal = await waitFor(() => page.textContent('#afd-settings .field-error[data-for="storageLimit"]'), (t) => t.length > 0, 15000, "the refusal");
  if (!/smaller than the size of the downloaded files/.test(refusal)) throw new Error(`refusal: ${refusal}`);
  if (readFileSync(args.config, "utf8") !== before) throw new Error("a refused change altered config.json");
  await page.locator("#afd-settings").screenshot({ path: args["screenshot-refusal"] });
  step(`refused beside the size limit: ${refusal}`);

  await page.fill("#afd-storageLimit", "5");
  await page.selectOption("#afd-storageLimitUnit", "gb");
  await page.fill("#afd-fileTypes", "KXL, .wav");
  await page.fill("#afd-devices", "99999");
  await page.fill("#afd-startDate", "2024-05-02");
  await page.check('#afd-settings input[name="enableDateClearing"]');
  // A new store folder is used from the next start on: the page says so beside the field and
  // after saving.
  const beside = await page.$eval("#afd-path", (input) => document.getElementById(input.getAttribute("aria-describedby")).textContent);
  if (!/next start/.test(beside)) throw new Error(`beside the store folder: ${beside}`);
  await page.fill("#afd-path", `${await page.inputValue("#afd-path")}-next`);
  await page.click('#afd-settings button[type="submit"]');
  const saved = await waitFor(() => page.textContent("#afd-settings .message"), (t) => t.startsWith("Saved."), 15000, "the save");
  if (await page.textContent('#afd-settings .field-error[data-for="storageLimit"]')) throw new Error("the refusal stayed");
  if (!saved.startsWith("Saved. The new store folder takes effect at the next start of the service."))
    throw new Error(`saving a new store folder says: ${saved}`);
  step(`automatic download saved: ${saved}`);

  const seen = await downloadUpdate(page);
  if (!seen.has("downloading")) throw new Error(`the download's progress was not shown: ${[...seen].join(", ")}`);
  await page.screenshot({ path: args["screenshot-settings"], fullPage: true });
  step(`update notice: ${[...seen].join(" -> ")}, Install offered`);

  // Back on the files page: the copy leaves the store after confirming; the meter is erased
  // once its serial number is typed.
  await page.goto(new URL("/files", args.url).href);
  await page.waitForSelector(storeRow, { timeout: 15000 });
  await page.check(`${storeRow} input.pick`);
  await page.click(`#store-files-list section.meter[data-serial="${serial}"] [data-action="delete"]`);
  await confirmDialog(page, "from the gateway's store");
  await waitFor(() => page.getAttribute(storeRow, "data-status").catch(() => null), (s) => s === "deleted", 15000, "the copy removed");
  if (!(await page.isDisabled(`${storeRow} input.pick`))) throw new Error("a removed copy is still offered");
  step("the copy deleted from the store after confirming");

  await waitFor(shownFiles, (t) => t === "/A.KXL,/BIG.KXL,/LOGS/B.WAV", 15000, "the tree");
  await page.click(`${meter} [data-action="erase"]`);
  await page.waitForSelector("#confirm-dialog[open]", { timeout: 10000 });
  const ok = '#confirm-dialog button[value="ok"]';
  if (!(await page.isDisabled(ok))) throw new Error("erasing is offered before the serial is typed");
  await page.fill("#confirm-typed", `${serial}0`);
  if (!(await page.isDisabled(ok))) throw new Error("erasing is offered for a wrong serial");
  await page.fill("#confirm-typed", serial);
  await page.click(ok);
  await waitFor(shownFiles, (t) => t === "", 30000, "the erased meter");
  step("the meter erased after its serial was typed");

  // With the automatic download switched on, which copies the file being recorded as it grows,
  // the page still marks it and offers no deletion for it.
  await switchOnAutomaticDownload(page);
  const marked = () => page.$$eval(`${meter} li.file.recorded`, (rows) => rows.map((row) => row.dataset.path).join(","));
  const recorded = await waitFor(marked, (t) => /^\/L\d{4}\.KXL$/.test(t), 90000, "the recorded file marked");
  await page.check(`${fileRow(recorded)} input.pick`);
  if (!(await page.isDisabled(`${meter} [data-action="delete"]`))) throw new Error("the recorded file is offered for deletion");
  if (await page.isDisabled(`${meter} [data-action="zip"]`)) throw new Error("the recorded file cannot be downloaded");
  step(`automatic download on: ${recorded} marked as recorded, not deletable`);

  await narrowScreenshot(page, args["screenshot-narrow"]);
  step("the files page fits 360 px");
}

// The files page with the automatic download off: the meter's recording is marked and kept from
// deletion from what the meter says; copies asked for are made, one the store cannot take is
// refused at once.
async function recording({ page }) {
  const meter = `#meter-files-list section.meter[data-serial="${args.serial}"]`;
  const fileRow = (p) => `${meter} li.file[data-path="${p}"]`;
  const storeRows = `#store-files-list section.meter[data-serial="${args.serial}"] tbody tr`;
  const copies = args.copies.split(",");
  const wanted = [...copies, args.refused, args.recording].sort().join(",");
  await page.goto(new URL("/files", args.url).href);
  const listed = () => page.$$eval(`${meter} li.file`, (rows) => rows.map((row) => row.dataset.path).sort().join(","));
  await waitFor(listed, (t) => t === wanted, 30000, "the meter's files");

  const marked = await page.$$eval(`${meter} li.file.recorded`, (rows) => rows.map((row) => row.dataset.path).join(","));
  if (marked !== args.recording) throw new Error(`marked as recorded: "${marked}"`);
  if (!(await page.isVisible(`${fileRow(args.recording)} .recording`))) throw new Error("no recording badge");
  if ((await page.$$(`#store-files-list tr[data-path="${args.recording}"]`)).length !== 0)
    throw new Error("the store copies the recording, though the automatic download is off");
  const deleteButton = `${meter} [data-action="delete"]`;
  await page.check(`${fileRow(copies[0])} input.pick`);
  if (await page.isDisabled(deleteButton)) throw new Error(`${copies[0]} cannot be deleted`);
  await page.check(`${fileRow(args.recording)} input.pick`);
  if (!(await page.isDisabled(deleteButton))) throw new Error("the recorded file is offered for deletion");
  if (await page.isDisabled(`${meter} [data-action="zip"]`)) throw new Error("the recorded file cannot be downloaded");
  await page.uncheck(`${fileRow(args.recording)} input.pick`);
  if (await page.isDisabled(deleteButton)) throw new Error("deletion stays off without the recorded file");
  step(`${args.recording} marked as recorded and not deletable, with the automatic download off`);

  for (const p of [...copies.slice(1), args.refused]) await page.check(`${fileRow(p)} input.pick`);
  await page.click(`${meter} [data-action="copy"]`);
  const said = await waitFor(() => page.textContent(`${meter} .message`), (t) => t.length > 0, 15000, "the copy's answer");
  if (!said.includes(`File not taken into the store: ${args.refused}`)) throw new Error(`asked to copy, the page says: ${said}`);
  const states = () =>
    page.$$eval(storeRows, (rows) => rows.map((row) => `${row.dataset.path}=${row.dataset.status}`).sort().join(","));
  const settled = copies.map((p) => `${p}=downloaded`).sort().join(",");
  await waitFor(states, (t) => t === settled, 60000, "the copies in the store");
  step(`copied ${copies.join(", ")}; refused at once: ${said}`);
}

// What the page shows for a size, to compare its texts with sizes the test adds up.
function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB"];
  let value = bytes / 1024;
  let unit = 0;
  for (; value >= 1024 && unit < units.length - 1; ++unit) value /= 1024;
  return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

// The automatic download switched on: the file the store cannot take is listed with its status;
// the card's used size is the sum of its copies. Screenshots at 1280 and 360 px wide.
async function refused({ page }) {
  const meter = `#meter-files-list section.meter[data-serial="${args.serial}"]`;
  const storeRows = `#store-files-list section.meter[data-serial="${args.serial}"] tbody tr`;
  const copies = args.copies.split(",");
  await switchOnAutomaticDownload(page);
  await page.waitForSelector(`${meter} li.file`, { timeout: 30000 });
  const states = () =>
    page.$$eval(storeRows, (rows) => rows.map((row) => `${row.dataset.path}=${row.dataset.status}`).sort().join(","));
  const settled = [...copies.map((p) => `${p}=downloaded`), `${args.refused}=failed`].sort().join(",");
  // The page reads the store anew when a copy ends; a refusal sends no push, so it is asked.
  await waitFor(async () => {
    const now = await states();
    if (now !== settled) await page.click("#store-reload");
    return now;
  }, (t) => t === settled, 60000, "the copies and the refusal in the store");
  const refusedRow = `${storeRows}[data-path="${args.refused}"]`;
  const [status, reason, date, copied] = await Promise.all(
    [".status .state", ".status .reason", ".date", ".copied"].map((cell) => page.textContent(`${refusedRow} ${cell}`)));
  if (status !== "not copied: failed or refused" || !reason.startsWith(`File ${args.refused} (`) || !reason.includes("larger than the store limit") ||
    !/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/.test(date) || copied !== "")
    throw new Error(`the refused copy shows "${status}" "${reason}", dated "${date}", copied "${copied}"`);
  if (!(await page.isDisabled(`${refusedRow} input.pick`))) throw new Error("the refused copy can be chosen");
  step(`the refused copy is listed: ${status}, ${reason}, dated ${date}`);

  const held = await page.$$eval(storeRows, (rows) =>
    rows.filter((row) => row.dataset.status === "downloaded").reduce((sum, row) => sum + Number(row.dataset.size), 0));
  const use = await waitFor(() => page.textContent("#store-use"), (t) => t.startsWith(`Used ${sizeText(held)} of `), 10000,
    `the store's use of ${held} bytes`);
  console.log(`store copies: ${held} bytes`);
  step(`the store card: ${use}`);
  await checkContrast(page, "files page with a refused copy");

  await page.setViewportSize({ width: 1280, height: 800 });
  await page.screenshot({ path: args["screenshot-wide"], fullPage: true });
  await narrowScreenshot(page, args["screenshot-narrow"]);
  step("screenshots at 1280 and 360 px wide");
}

// Two copies of a name the meter reused, a store without a size limit and the dark theme: the
// old copy is saved from the store card as it is (--old names its store path), the tree's
// "in store" mark is for the copied file only, a name with "%" is saved as written, an archive
// whose meter hangs up (the test cuts it after the fourth step) is listed failed, and no
// download leaves a frame behind.
async function copies({ page }) {
  const serial = args.serial;
  const meter = `#meter-files-list section.meter[data-serial="${serial}"]`;
  const fileRow = (p) => `${meter} li.file[data-path="${p}"]`;
  const storeRows = `#store-files-list section.meter[data-serial="${serial}"] tbody tr`;
  await page.goto(new URL("/files", args.url).href);
  await page.waitForSelector(fileRow("/A.KXL"), { timeout: 30000 });
  await page.waitForSelector(`${storeRows}[data-afd-path="${args.old}"]`, { timeout: 30000 });
  const theme = await page.getAttribute("html", "data-theme");
  if (theme !== "dark") throw new Error(`the files page is drawn in theme ${theme}`);
  await checkContrast(page, "files page, dark");
  step("the files page follows the dark mode");

  const use = await waitFor(() => page.textContent("#store-use"), (t) => /^Used \d/.test(t), 10000, "the store's use");
  if (use.includes(" of ")) throw new Error(`without a size limit the card says "${use}"`);
  step(`the store card: ${use}`);

  // The store holds the old file of the name only: the meter's new one is not marked.
  if (await page.isVisible(`${fileRow("/A.KXL")} .in-store`)) throw new Error("the new /A.KXL is marked in store");
  step("the new file of a reused name is not marked in store");

  const save = async (click, name) => {
    const [download] = await Promise.all([page.waitForEvent("download", { timeout: 60000 }), click()]);
    if (download.suggestedFilename() !== name) throw new Error(`saved as ${download.suggestedFilename()}, not ${name}`);
    await download.saveAs(path.join(args.downloads, name));
  };
  await page.check(`${storeRows}[data-afd-path="${args.old}"] input.pick`);
  await save(() => page.click(`#store-files-list section.meter[data-serial="${serial}"] [data-action="download"]`), "A.KXL");
  step("the old copy saved from the store card");
  await save(() => page.click(`${fileRow("/A%20.TXT")} button`), "A%20.TXT");
  step("a name with % saved as written");

  writeFileSync(args.ready, "");
  await waitFor(() => existsSync(args.cut), (cut) => cut, 30000, "the test to cut the meter's link");
  await page.check(`${fileRow("/BIG.KXL")} input.pick`);
  await page.check(`${fileRow("/A.KXL")} input.pick`);
  const [zip] = await Promise.all([page.waitForEvent("download", { timeout: 60000 }), page.click(`${meter} [data-action="zip"]`)]);
  const failure = await zip.failure();
  if (!failure) throw new Error("the cut archive was saved as complete");
  step(`the cut archive is listed failed: ${failure}`);

  const frames = await waitFor(() => page.$$eval("iframe", (f) => f.length), (n) => n === 0, 45000, "no frame left");
  step(`frames left: ${frames}`);
}

// A refused installation: after the confirmation, the notice shows the service's reason
// (--reason), keeps the downloaded update and offers Install again.
async function install({ page }) {
  await page.goto(args.url);
  await downloadUpdate(page);
  step("update downloaded, Install offered");
  const asked = [];
  page.on("dialog", (dialog) => {
    asked.push(dialog.message());
    dialog.accept();
  });
  await page.click(`${updateBar} .update-install`);
  const shown = await waitFor(() => page.textContent(`${updateBar} .message`), (t) => t !== "", 15000, "the refusal");
  if (shown !== args.reason) throw new Error(`the refused install shows "${shown}"`);
  if (asked.length !== 1 || !asked[0].includes(args.version)) throw new Error(`confirmations asked: ${JSON.stringify(asked)}`);
  const state = await page.getAttribute(updateBar, "data-state");
  if (state !== "downloaded" || !(await page.isEnabled(`${updateBar} .update-install`)))
    throw new Error(`after the refusal the notice is "${state}" and Install is not offered again`);
  step(`the refused install shows: ${shown}`);
}

async function main() {
  const session = await launch();
  try {
    if (args.mode === "live") await live(session);
    else if (args.mode === "login") await login(session);
    else if (args.mode === "throttle") await throttle(session);
    else if (args.mode === "settings") await settings(session);
    else if (args.mode === "password") await password(session);
    else if (args.mode === "files") await files(session);
    else if (args.mode === "recording") await recording(session);
    else if (args.mode === "refused") await refused(session);
    else if (args.mode === "install") await install(session);
    else if (args.mode === "copies") await copies(session);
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
