// The settings tab of the main page: the view preferences of these pages (the "ui" section)
// and the service's own ports and switches (members of "app"), read with "getConfig" and
// saved with "setConfig"; the automatic download ("app" → "autoDownload"), saved with
// "setAfdConfig".
import {
  ServiceUnavailable,
  answerText,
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

// The automatic download's settings as stored, with the built-in values where they are missing.
function afdStored() {
  const afd = member(section("app"), "autoDownload");
  const filters = member(afd, "filters");
  const clearing = member(afd, "storageClearing");
  const storage = member(clearing, "storage");
  const date = member(clearing, "date");
  const list = (value) => (Array.isArray(value) ? value.map(String) : []);
  const startDate = typeof filters.startDate === "string" ? filters.startDate : "";
  return {
    enabled: afd.enabled === true,
    path: typeof afd.path === "string" ? afd.path : "",
    deleteAfterDownload: afd.deleteAfterDownload === true,
    fileTypes: list(filters.fileTypes),
    devices: list(filters.devices),
    startDate: /^\d{4}-\d{2}-\d{2}/.test(startDate) ? startDate.slice(0, 10) : "",
    storageLimit: storage.value ?? 10,
    storageLimitUnit: String(storage.unit ?? "gb").toLowerCase(),
    enableStorageClearing: storage.enabled === true,
    storageTimeLimit: date.value ?? 365,
    storageTimeUnit: String(date.unit ?? "days").toLowerCase(),
    enableDateClearing: date.enabled === true,
  };
}

const AFD_SWITCHES = ["enabled", "deleteAfterDownload", "enableStorageClearing", "enableDateClearing"];

function fillAfd() {
  const form = document.getElementById("afd-settings");
  const afd = afdStored();
  for (const name of AFD_SWITCHES) field(form, name).checked = afd[name];
  field(form, "path").value = afd.path;
  field(form, "storageLimit").value = afd.storageLimit;
  field(form, "storageLimitUnit").value = afd.storageLimitUnit;
  field(form, "storageTimeLimit").value = afd.storageTimeLimit;
  field(form, "storageTimeUnit").value = afd.storageTimeUnit;
  field(form, "fileTypes").value = afd.fileTypes.join(" ");
  field(form, "devices").value = afd.devices.join(" ");
  field(form, "startDate").value = afd.startDate;
}

function words(text) {
  return text.split(/[\s,;]+/).filter(Boolean);
}

// The parameters of "setAfdConfig". The limits go only when they changed: the service checks a
// size limit that it is given against the store's size, which would refuse every other change
// while the store is above the stored limit.
function afdFromForm(form) {
  const stored = afdStored();
  const params = {};
  for (const name of AFD_SWITCHES) params[name] = field(form, name).checked;
  const path = field(form, "path").value.trim();
  if (!path) throw new InvalidSetting(`${label(form, "path")}: please name a folder.`);
  params.path = path;
  const limit = number(form, "storageLimit");
  if (limit < 0) throw new InvalidSetting(`${label(form, "storageLimit")}: the limit cannot be negative.`);
  const limitUnit = field(form, "storageLimitUnit").value;
  if (limit !== Number(stored.storageLimit) || limitUnit !== stored.storageLimitUnit) {
    params.storageLimit = limit;
    params.storageLimitUnit = limitUnit;
  }
  const age = number(form, "storageTimeLimit");
  if (!Number.isInteger(age) || age < 0) throw new InvalidSetting(`${label(form, "storageTimeLimit")}: a whole number of days.`);
  const ageUnit = field(form, "storageTimeUnit").value;
  if (age !== Number(stored.storageTimeLimit) || ageUnit !== stored.storageTimeUnit) {
    params.storageTimeLimit = age;
    params.storageTimeUnit = ageUnit;
  }
  const startDate = field(form, "startDate").value;
  params.filters = {
    fileTypes: words(field(form, "fileTypes").value).map((type) => type.replace(/^\.+/, "")),
    devices: words(field(form, "devices").value),
    startDate: startDate ? `${startDate} 00:00:00` : "",
  };
  return params;
}

// The field a refusal of the service speaks of: the parameter it quotes, or the size limit.
function refusedField(text) {
  const quoted = /"([A-Za-z]+)" parameter/.exec(text);
  if (quoted) return quoted[1];
  if (/size limit/.test(text)) return "storageLimit";
  return null;
}

function clearFieldErrors(form) {
  for (const node of form.querySelectorAll(".field-error")) node.textContent = "";
}

async function saveAfd(event) {
  event.preventDefault();
  const form = event.currentTarget;
  clearFieldErrors(form);
  const params = formValue(form, afdFromForm);
  if (!params) return;
  const button = form.querySelector('button[type="submit"]');
  button.disabled = true;
  showMessage(form, "Saving…", false);
  try {
    const folderChanged = params.path !== afdStored().path;
    const answer = await request("setAfdConfig", params);
    const text = answerText(answer);
    if (isOk(answer)) {
      // The service keeps the store folder it started with until it starts again.
      const saved = folderChanged ? "Saved. The new store folder takes effect at the next start of the service." : "Saved.";
      showMessage(form, text ? `${saved} ${text}` : saved, false);
      delete form.dataset.edited;
      loaded = false;
      await load();
      return;
    }
    const name = refusedField(text);
    const beside = name && form.querySelector(`.field-error[data-for="${name}"]`);
    if (beside) {
      beside.textContent = text;
      showMessage(form, "The settings were not saved.", true);
    } else {
      showMessage(form, text, true);
    }
  } catch (e) {
    if (!(e instanceof ServiceUnavailable)) throw e;
    showMessage(form, "The service did not answer; the settings may not have been saved.", true);
  } finally {
    button.disabled = false;
  }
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
  if (!document.getElementById("afd-settings").dataset.edited) fillAfd();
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
  fillAfd();
  // Callers on this machine change settings freely; others need a session.
  const locked = !data.session_authenticated && data.client_type !== "local";
  // Without a session the automatic download is neither shown nor set.
  document.getElementById("afd-settings").hidden = locked;
  document.getElementById("settings-locked").hidden = !locked;
  document.getElementById("settings-login").addEventListener("click", () => openLoginDialog());
  for (const id of ["view-settings", "service-settings", "password-settings"]) {
    const form = document.getElementById(id);
    form.querySelector("fieldset").disabled = locked;
    form.querySelector('button[type="submit"]').disabled = locked;
  }
  for (const id of ["view-settings", "service-settings", "afd-settings"]) {
    const form = document.getElementById(id);
    form.addEventListener("input", () => {
      form.dataset.edited = "yes";
    });
  }
  document.getElementById("view-settings").addEventListener("submit", saveView);
  document.getElementById("service-settings").addEventListener("submit", saveService);
  document.getElementById("afd-settings").addEventListener("submit", saveAfd);
  document.getElementById("password-settings").addEventListener("submit", changePassword);
}
