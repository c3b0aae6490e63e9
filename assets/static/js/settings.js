// The settings tab of the main page: the view preferences of these pages (the "ui" section)
// and the service's own ports and switches (members of "app"), read with "getConfig" and
// saved with "setConfig".
import {
  ServiceUnavailable,
  currentWebsocketPort,
  element,
  isOk,
  loginFailureText,
  openLoginDialog,
  refusedForToken,
  request,
} from "/static/js/common.js";

const PORTS = ["tcpPort", "wsPort", "deviceTcpPort"];
const SWITCHES = ["echo", "wsEnabled", "deviceTcpServer", "kelvora", "disabledExternalLogin", "activeUI"];

let page = {};
// The newest settings tree this page knows: the one it was served with until "getConfig" answers.
let tree = { app: {}, ui: {} };
let loaded = false;
const resultNames = new Set();

function section(name) {
  const value = tree[name];
  return value && typeof value === "object" && !Array.isArray(value) ? value : {};
}

function member(object, name) {
  const value = object[name];
  return value && typeof value === "object" && !Array.isArray(value) ? value : {};
}

function field(form, name) {
  return form.elements.namedItem(name);
}

function showMessage(form, text, isError) {
  const message = form.querySelector(".message");
  message.textContent = text;
  message.classList.toggle("error", Boolean(isError));
}

function fillView() {
  const form = document.getElementById("view-settings");
  const ui = section("ui");
  const liveView = member(ui, "liveView");
  const thresholdView = member(ui, "thresholdView");
  field(form, "darkMode").checked = ui.darkMode === true;
  field(form, "resultTypes").value = liveView.resultTypes ?? "LAF;LAeq;LCpeak";
  field(form, "resultType").value = thresholdView.resultType ?? "LAF";
  field(form, "thresholdOrange").value = thresholdView.thresholdOrange ?? "";
  field(form, "thresholdRed").value = thresholdView.thresholdRed ?? "";
  field(form, "currentTab").value = ui.currentTab === "liveViewTab" ? "liveViewTab" : "thresholdViewTab";
}

function fillService() {
  const form = document.getElementById("service-settings");
  const app = section("app");
  for (const name of PORTS) field(form, name).value = app[name] ?? "";
  for (const name of SWITCHES) field(form, name).checked = app[name] === true;
}

class InvalidSetting extends Error {}

function label(form, name) {
  return field(form, name).labels[0].textContent;
}

function number(form, name) {
  const text = field(form, name).value.trim();
  const value = Number(text);
  if (text === "" || !Number.isFinite(value)) throw new InvalidSetting(`${label(form, name)}: please enter a number.`);
  return value;
}

// The whole "ui" section to store: the service replaces it whole, so everything this page does
// not edit is carried over from the newest copy.
function viewFromForm(form) {
  const ui = section("ui");
  const resultTypes = field(form, "resultTypes")
    .value.split(";")
    .map((name) => name.trim())
    .filter((name) => name.length > 0)
    .join(";");
  if (!resultTypes) throw new InvalidSetting(`${label(form, "resultTypes")}: please name at least one result.`);
  const resultType = field(form, "resultType").value.trim();
  if (!resultType) throw new InvalidSetting(`${label(form, "resultType")}: please name a result.`);
  const orange = number(form, "thresholdOrange");
  const red = number(form, "thresholdRed");
  if (orange > red) throw new InvalidSetting("The orange threshold must not lie above the red one.");
  return {
    ...ui,
    liveView: { ...member(ui, "liveView"), resultTypes },
    thresholdView: { ...member(ui, "thresholdView"), resultType, thresholdOrange: orange, thresholdRed: red },
    currentTab: field(form, "currentTab").value,
    darkMode: field(form, "darkMode").checked,
  };
}

// The "app" members whose value the form changes; the service merges them into its settings.
function serviceChangesFromForm(form) {
  const app = section("app");
  const changes = {};
  for (const name of PORTS) {
    const value = number(form, name);
    if (!Number.isInteger(value) || value < 1 || value > 65535)
      throw new InvalidSetting(`${label(form, name)}: a port is a whole number from 1 to 65535.`);
    if (value !== app[name]) changes[name] = value;
  }
  for (const name of SWITCHES) {
    const value = field(form, name).checked;
    if (value !== (app[name] === true)) changes[name] = value;
  }
  return changes;
}

const reopenKey = "tavrix-reopen-tab";

// Reloads the page with the settings tab open; the server renders the stored settings.
function reloadIntoSettings() {
  sessionStorage.setItem(reopenKey, "settingsTab");
  location.reload();
}

// The tab to show once after the page reloaded itself for saved settings, or null.
export function tabToReopen() {
  const tab = sessionStorage.getItem(reopenKey);
  sessionStorage.removeItem(reopenKey);
  return tab;
}

// After a failed answer: asks whether the service stored `changes` all the same (a restarted
// request port can lose the answer to the very request that moved it).
async function storedAnyway(changes) {
  await new Promise((resolve) => setTimeout(resolve, 1500));
  try {
    const answer = await request("getConfig");
    if (!isOk(answer) || !answer.Response || typeof answer.Response !== "object") return false;
    const app = answer.Response.app || {};
    return Object.entries(changes).every(([name, value]) => app[name] === value);
  } catch (e) {
    return false;
  }
}

// Sends one settings change; true when it was stored. While it is under way the page leaves
// the "reloadUI" push of its own change alone; after a stored change the caller reloads it.
async function save(form, params, changes) {
  const button = form.querySelector('button[type="submit"]');
  button.disabled = true;
  showMessage(form, "Saving…", false);
  const marker = document.documentElement.dataset;
  marker.savingSettings = "1";
  let stored = false;
  try {
    stored = await send(form, params, changes);
  } finally {
    button.disabled = false;
    if (!stored) delete marker.savingSettings;
  }
  return stored;
}

async function send(form, params, changes) {
  try {
    const answer = await request("setConfig", params, { Reload: true });
    if (isOk(answer)) return true;
    if (refusedForToken(answer)) {
      // A session that has ended: the server decides what this caller gets now.
      if (page.session_authenticated) location.reload();
      else showMessage(form, "Changing the settings needs a login from this network.", true);
      return false;
    }
    showMessage(form, answer.StatusMessage || "The settings could not be saved.", true);
  } catch (e) {
    if (!(e instanceof ServiceUnavailable)) throw e;
    if (changes && (await storedAnyway(changes))) return true;
    showMessage(form, "The service did not answer; the settings may not have been saved.", true);
  }
  return false;
}

// The WebSocket listener opens again a moment after the answer; waits for it (10 s at most)
// so that the reloaded page is given its port.
async function listenerOpened() {
  const end = Date.now() + 10000;
  while (Date.now() < end) {
    try {
      const port = await currentWebsocketPort();
      if (port !== null && port !== undefined) return;
    } catch (e) {
      // The web server is busy or restarting: ask again.
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}

// What `read` makes of the form, or null after showing why the form cannot be saved.
function formValue(form, read) {
  try {
    return read(form);
  } catch (e) {
    if (!(e instanceof InvalidSetting)) throw e;
    showMessage(form, e.message, true);
    return null;
  }
}

async function saveView(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const ui = formValue(form, viewFromForm);
  if (ui && (await save(form, { ui }))) reloadIntoSettings();
}

async function saveService(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const changes = formValue(form, serviceChangesFromForm);
  if (!changes) return;
  if (Object.keys(changes).length === 0) {
    showMessage(form, "Nothing has changed.", false);
    return;
  }
  const closesPages = changes.activeUI === false;
  if (closesPages && !confirm("Switching the web interface off closes these pages. It can be switched on again only through the request port. Switch it off?")) {
    return;
  }
  if (!(await save(form, { app: changes }, changes))) return;
  if (closesPages) {
    showMessage(form, "The web interface is switched off.", false);
    return;
  }
  if (("wsPort" in changes || "wsEnabled" in changes) && field(form, "wsEnabled").checked) await listenerOpened();
  reloadIntoSettings();
}

async function load() {
  if (loaded) return;
  loaded = true;
  try {
    const answer = await request("getConfig");
    if (isOk(answer) && answer.Response && typeof answer.Response === "object") tree = answer.Response;
  } catch (e) {
    if (!(e instanceof ServiceUnavailable)) throw e;
    loaded = false;  // the page's own copy stays on show; asked again next time
  }
  // What the person has begun to change stays as it is.
  if (!document.getElementById("view-settings").dataset.edited) fillView();
  if (!document.getElementById("service-settings").dataset.edited) fillService();
}

// Offers the result names the meters deliver as choices for the view's result fields.
export function offerResultNames(names) {
  const list = document.getElementById("result-names");
  let added = false;
  for (const name of names) {
    if (resultNames.has(name)) continue;
    resultNames.add(name);
    added = true;
  }
  if (added) list.replaceChildren(...[...resultNames].sort().map((name) => element("option", { value: name })));
}

// Sends "setNewPassword". The service answers with the one new session (the relay keeps it
// in the session cookie) and tells every page that earlier sessions ended; this page leaves
// that push alone while its change is under way and for a while after.
async function changePassword(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const params = {};
  for (const name of ["oldPassword", "newPassword", "newPassword2"]) params[name] = field(form, name).value;
  if (!params.oldPassword) {
    showMessage(form, "Please enter the current password.", true);
    return;
  }
  const button = form.querySelector('button[type="submit"]');
  const marker = document.documentElement.dataset;
  button.disabled = true;
  marker.changingPassword = "1";
  showMessage(form, "Changing…", false);
  let changed = false;
  try {
    const answer = await request("setNewPassword", params);
    if (isOk(answer)) {
      changed = true;
      form.reset();
      showMessage(form, "The password has been changed.", false);
    } else if (refusedForToken(answer)) {
      if (page.session_authenticated) location.reload();
      else showMessage(form, "Changing the password needs a login from this network.", true);
    } else {
      showMessage(form, loginFailureText(answer), true);
    }
  } catch (e) {
    if (!(e instanceof ServiceUnavailable)) throw e;
    showMessage(form, "The service cannot be reached. Please try again.", true);
  } finally {
    button.disabled = false;
    if (changed) setTimeout(() => delete marker.changingPassword, 10000);
    else delete marker.changingPassword;
  }
}

// Called when the settings tab is shown.
export function showSettings() {
  load();
}

export function setupSettings(data) {
  page = data;
  if (data.config && typeof data.config === "object") tree = data.config;
  fillView();
  fillService();
  // Callers on this machine change settings freely; others need a session.
  const locked = !data.session_authenticated && data.client_type !== "local";
  document.getElementById("settings-locked").hidden = !locked;
  document.getElementById("settings-login").addEventListener("click", () => openLoginDialog());
  for (const id of ["view-settings", "service-settings", "password-settings"]) {
    const form = document.getElementById(id);
    form.querySelector("fieldset").disabled = locked;
    form.querySelector('button[type="submit"]').disabled = locked;
  }
  for (const id of ["view-settings", "service-settings"]) {
    const form = document.getElementById(id);
    form.addEventListener("input", () => {
      form.dataset.edited = "yes";
    });
  }
  document.getElementById("view-settings").addEventListener("submit", saveView);
  document.getElementById("service-settings").addEventListener("submit", saveService);
  document.getElementById("password-settings").addEventListener("submit", changePassword);
}
