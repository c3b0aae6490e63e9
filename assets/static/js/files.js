// The files page: the folder trees of the connected meters ("getFileList") with downloads,
// copies to the gateway's store, deletion and erasing, and the store's copies
// ("getFileListFromTavrix"), which the automatic download's "downloadFileStatus" pushes keep
// up to date.
import {
  ServiceUnavailable,
  answerText,
  element,
  isOk,
  pageData,
  request,
  submitDownload,
  setupSession,
  showUnitSerial,
  standardPushes,
  subscribePushes,
} from "/static/js/common.js";
import { updatePushes } from "/static/js/update.js";

const data = pageData();

// Per meter serial: the store's rows by rowKey. A name the meter reuses has a row per copy.
const store = new Map();

// A copy's row by its store path; a row without a copy (refused) by its file.
function rowKey(row) {
  return row.afdPath ? `copy:${row.afdPath}` : `file:${row.path}\n${row.dateCreated ?? ""}`;
}

// A meter file and a store copy are of one file when path, size and creation second agree.
function fileKey(path, size, dateCreated) {
  return `${path}\n${Number(size) || 0}\n${toSecond(dateCreated)}`;
}

// Per meter serial: the paths of the files the meter records, as its listing last said; null
// when the meter did not tell (the service then deletes none of its files).
const recording = new Map();

function lastPart(path) {
  const slash = path.lastIndexOf("/");
  return slash < 0 ? path : path.slice(slash + 1);
}

function formatSize(bytes) {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "–";
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    ++unit;
  }
  return `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

function say(node, text, isError) {
  node.textContent = text;
  node.classList.toggle("error", Boolean(isError));
}

// Shows the answer's refusal or warnings at `node`; true when the request succeeded.
function report(node, answer, success) {
  const text = answerText(answer);
  if (!isOk(answer)) {
    say(node, text, true);
    return false;
  }
  say(node, text ? `${success} ${text}` : success, false);
  return true;
}

// Has the browser download a file (it is saved as the service names it); the start and a
// refusal are said at `message`.
function download(message, name, params, what) {
  say(message, `Download of ${what} started: your browser shows its progress.`, false);
  submitDownload(name, params, (answer) => say(message, answerText(answer), true));
}

// Runs `work` with `button` disabled; a lost service is said at `message`.
async function busy(button, message, work) {
  button.disabled = true;
  try {
    await work();
  } catch (e) {
    if (!(e instanceof ServiceUnavailable)) throw e;
    say(message, e.message, true);
  } finally {
    button.disabled = false;
  }
}

// The confirmation dialog; with `typed`, the confirming button works only once that text is
// typed. Resolves true when confirmed.
function confirmAction(text, confirmLabel, typed = null) {
  const dialog = document.getElementById("confirm-dialog");
  const form = dialog.querySelector("form");
  const row = dialog.querySelector(".typed-row");
  const input = dialog.querySelector("#confirm-typed");
  const ok = dialog.querySelector('button[value="ok"]');
  dialog.querySelector(".confirm-text").textContent = text;
  ok.textContent = confirmLabel;
  row.hidden = typed === null;
  input.value = "";
  ok.disabled = typed !== null;
  input.oninput = () => {
    ok.disabled = input.value.trim() !== typed;
  };
  return new Promise((resolve) => {
    form.onsubmit = (event) => {
      event.preventDefault();
      const confirmed = event.submitter && event.submitter.value === "ok" && !ok.disabled;
      dialog.close();
      resolve(confirmed);
    };
    dialog.oncancel = () => resolve(false);
    dialog.showModal();
    (typed === null ? ok : input).focus();
  });
}

// ----- Files on the meters -----

function filterParams() {
  const form = document.getElementById("file-filter");
  const params = { mode: "tree" };
  const types = form.elements.namedItem("types").value.split(/[\s,;]+/).map((t) => t.replace(/^\.+/, "")).filter(Boolean);
  if (types.length) params.types = types;
  const from = form.elements.namedItem("from").value;
  const to = form.elements.namedItem("to").value;
  if (from) params.startDate = `${from} 00:00:00`;
  if (to) params.endDate = `${to} 23:59:59`;
  return params;
}

function selectedPaths(section) {
  return [...section.querySelectorAll('input.pick:checked')].map((box) => box.value);
}

// "3 selected, 1.2 MB": the count and total size of the chosen rows (each carries data-size).
function selectionText(rows) {
  if (rows.length === 0) return "";
  const total = rows.reduce((sum, row) => sum + (Number(row.dataset.size) || 0), 0);
  return `${rows.length} selected, ${formatSize(total)}`;
}

// A "select all" box ticks every file below it; it shows ticked when all are, and mixed when
// some are.
function followPickAll(scope) {
  for (const all of scope.querySelectorAll("input.pick-all")) {
    const holder = all.closest("li.folder") || all.closest("section.meter");
    const boxes = [...holder.querySelectorAll("input.pick:not(:disabled)")];
    const ticked = boxes.filter((box) => box.checked).length;
    all.checked = boxes.length > 0 && ticked === boxes.length;
    all.indeterminate = ticked > 0 && ticked < boxes.length;
  }
}

function pickAll(all) {
  const holder = all.closest("li.folder") || all.closest("section.meter");
  for (const box of holder.querySelectorAll("input.pick:not(:disabled)")) box.checked = all.checked;
}

// How the lists are ordered: by "name", "size" or "date", either way.
const SORT_KEYS = {
  name: (row) => row.dataset.name,
  size: (row) => Number(row.dataset.size) || 0,
  date: (row) => row.dataset.date || "",
  copied: (row) => row.dataset.copied || "",
};

// A local date and time of the service ("2024-05-04 08:00:00.123456") to the second.
function toSecond(text) {
  const match = /^(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2}:\d{2})/.exec(String(text ?? ""));
  return match ? `${match[1]} ${match[2]}` : String(text ?? "");
}

function compareRows(key, descending) {
  const value = SORT_KEYS[key];
  return (a, b) => {
    const x = value(a);
    const y = value(b);
    const order = typeof x === "number" ? x - y : String(x).localeCompare(String(y));
    return descending ? -order : order;
  };
}

let treeSort = { key: "name", descending: false };

// Orders the files of every folder of `scope`; folders stay before the files.
function sortTree(scope) {
  for (const list of scope.querySelectorAll("ul.tree")) {
    const files = [...list.children].filter((child) => child.classList.contains("file"));
    files.sort(compareRows(treeSort.key, treeSort.descending));
    list.append(...files);
  }
}

function recordedPaths(serial) {
  const paths = recording.get(serial);
  return paths === null ? null : new Set(paths ?? []);
}

// The files the store holds a complete copy of, by fileKey.
function storedFiles(serial) {
  const rows = store.get(serial);
  if (!rows) return new Set();
  return new Set([...rows.values()].filter((row) => row.status === "downloaded")
    .map((row) => fileKey(row.path, row.size, row.dateCreated)));
}

// Marks the file being recorded, which the page does not offer for deletion, and the files the
// store holds a copy of, and enables the buttons that act on the selection.
function refreshMeter(section) {
  const serial = section.dataset.serial;
  const recorded = recordedPaths(serial);
  const stored = storedFiles(serial);
  for (const row of section.querySelectorAll("li.file")) {
    const isRecorded = recorded !== null && recorded.has(row.dataset.path);
    row.classList.toggle("recorded", isRecorded);
    row.querySelector(".recording").hidden = !isRecorded;
    row.querySelector(".in-store").hidden = !stored.has(fileKey(row.dataset.path, row.dataset.size, row.dataset.date));
  }
  const chosen = selectedPaths(section);
  const tools = section.querySelector(".toolbar");
  for (const name of ["zip", "copy", "delete"]) tools.querySelector(`[data-action="${name}"]`).disabled = chosen.length === 0;
  const deleteButton = tools.querySelector('[data-action="delete"]');
  if (recorded === null && chosen.length > 0) {
    deleteButton.disabled = true;
    deleteButton.title = "The meter did not tell which file it records: nothing can be deleted now.";
  } else if (chosen.some((path) => recorded.has(path))) {
    deleteButton.disabled = true;
    deleteButton.title = "The file being recorded cannot be deleted.";
  } else {
    deleteButton.title = "";
  }
  followPickAll(section);
  section.querySelector(".count").textContent =
    selectionText([...section.querySelectorAll("li.file")].filter((row) => row.querySelector("input.pick").checked));
}

function refreshAllMeters() {
  for (const section of document.querySelectorAll("#meter-files-list section.meter")) refreshMeter(section);
}

function fileRow(section, serial, folder, file) {
  const path = `${folder}/${file.name}`;
  const message = section.querySelector(".message");
  const box = element("input", { type: "checkbox", class: "pick", value: path, "aria-label": `Select ${file.name}` });
  const save = element("button", { type: "button", class: "small", text: "Download", "aria-label": `Download ${file.name}` });
  save.addEventListener("click", () =>
    download(message, "downloadCurrentFile", { device: serial, mode: "byPath", value: path }, file.name));
  const date = String(file.dateCreated ?? "");
  return element("li", { class: "file", "data-path": path, "data-name": String(file.name), "data-size": String(file.size ?? 0), "data-date": date },
    box,
    element("span", { class: "name", text: file.name }),
    element("span", { class: "badge measuring recording", text: "recording", hidden: "" }),
    element("span", { class: "badge in-store", text: "in store", hidden: "" }),
    element("span", { class: "size", text: formatSize(file.size) }),
    element("span", { class: "date", text: date }),
    save,
  );
}

// One folder of a "tree" answer: its subfolders (open and close) and its files ("."). Gives
// null when the folder holds no file at any depth.
function folderList(section, serial, folder, tree) {
  const list = element("ul", { class: "tree" });
  const names = Object.keys(tree).filter((name) => name !== ".").sort();
  for (const name of names) {
    const sub = tree[name];
    if (!sub || typeof sub !== "object") continue;
    const inner = folderList(section, serial, `${folder}/${name}`, sub);
    if (!inner) continue;
    const all = element("input", { type: "checkbox", class: "pick-all", "aria-label": `Select all in ${name}` });
    list.append(element("li", { class: "folder" },
      element("details", { open: "" }, element("summary", {}, all, " ", name), inner)));
  }
  const files = Array.isArray(tree["."]) ? [...tree["."]] : [];
  files.sort((a, b) => String(a.name).localeCompare(String(b.name)));
  for (const file of files) list.append(fileRow(section, serial, folder, file));
  return list.childElementCount ? list : null;
}

function meterSection(meter) {
  const serial = String(meter.serial);
  recording.set(serial, Array.isArray(meter.recording) ? meter.recording.map(String) : null);
  const message = element("p", { class: "message", role: "status" });
  const tool = (action, text) => element("button", { type: "button", "data-action": action, text });
  const toolbar = element("div", { class: "toolbar" },
    tool("zip", "Download as ZIP"), tool("copy", "Copy to store"), tool("delete", "Delete from meter"),
    tool("erase", "Erase meter"),
    element("label", { class: "pick-all-label" },
      element("input", { type: "checkbox", class: "pick-all", "aria-label": `Select all files of meter ${serial}` }), " All"),
    element("span", { class: "count" }));
  const section = element("section", { class: "meter", "data-serial": serial },
    element("h3", {}, element("span", { text: serial }), " ", element("small", { text: String(meter.type ?? "") })),
    toolbar, message);
  const tree = folderList(section, serial, "", meter.files && typeof meter.files === "object" ? meter.files : {});
  section.append(tree || element("p", { class: "none", text: "No files match." }));
  sortTree(section);
  section.addEventListener("change", (event) => {
    if (event.target.classList.contains("pick-all")) pickAll(event.target);
    if (event.target.classList.contains("pick") || event.target.classList.contains("pick-all")) refreshMeter(section);
  });
  toolbar.querySelector('[data-action="zip"]').addEventListener("click", () => {
    const files = selectedPaths(section);
    download(message, "downloadFiles", { device: serial, files }, `${files.length} files as ${serial}.zip`);
  });
  toolbar.querySelector('[data-action="copy"]').addEventListener("click", (event) =>
    busy(event.currentTarget, message, async () => {
      const value = selectedPaths(section);
      if (!pushesJoined) copyAskedUnjoined = true;
      const answer = await request("syncToTavrix", { device: serial, value });
      report(message, answer, `Copying ${value.length} files to the store.`);
      // An answer that refuses some files still queued the others.
      loadStore();
    }),
  );
  toolbar.querySelector('[data-action="delete"]').addEventListener("click", async (event) => {
    const button = event.currentTarget;
    const path = selectedPaths(section);
    const count = path.length === 1 ? "1 file" : `${path.length} files`;
    if (!(await confirmAction(`Delete ${count} from meter ${serial}? They cannot be restored.`, `Delete ${count}`))) return;
    await busy(button, message, async () => {
      const answer = await request("deleteFiles", { device: serial, path });
      report(message, answer, `${count} deleted.`);
      await loadMeters(false);
    });
  });
  toolbar.querySelector('[data-action="erase"]').addEventListener("click", async (event) => {
    const button = event.currentTarget;
    const text = `Erase every measurement file on meter ${serial}? Type the meter's serial number to confirm.`;
    if (!(await confirmAction(text, "Erase meter", serial))) return;
    await busy(button, message, async () => {
      say(message, "Erasing… the meter may take a while.", false);
      const answer = await request("eraseDisk", { device: serial });
      report(message, answer, "The meter's files are erased.");
      await loadMeters(false);
    });
  });
  return section;
}

function loadMeters(showLoading = true) {
  return loadList("meter", showLoading, {
    ask: () => request("getFileList", filterParams()),
    build: (meters) => meters.map(meterSection),
    loading: "Loading the file lists of the meters…",
    none: "No meter is connected.",
  });
}

// ----- Local store -----

const STATUS_TEXT = {
  downloaded: "downloaded",
  current: "being recorded, copied so far",
  downloading: "copying",
  failed: "not copied: failed or refused",
  deleted: "removed from the store",
  disconnected: "meter disconnected",
};

function storeRow(row) {
  const box = element("input", { type: "checkbox", class: "pick", value: row.path, "aria-label": `Select ${row.path}` });
  const line = element("tr", { "data-path": row.path },
    element("td", {}, box),
    element("td", { class: "name", text: row.path }),
    element("td", { class: "status" }),
    element("td", { class: "size" }),
    element("td", { class: "date" }),
    element("td", { class: "copied" }));
  fillStoreRow(line, row);
  return line;
}

// The row's status, with a progress bar while the copy grows.
function fillStoreRow(line, row) {
  const status = String(row.status ?? "");
  line.dataset.status = status;
  line.dataset.afdPath = String(row.afdPath ?? "");
  const cell = line.querySelector(".status");
  const size = typeof row.size === "number" ? row.size : null;
  const done = typeof row.downloadedSize === "number" ? row.downloadedSize : null;
  const copying = status === "downloading" || status === "current" || status === "disconnected";
  const parts = [element("span", { class: "state", text: STATUS_TEXT[status] ?? status })];
  // A refusal says why the store did not take the file.
  if (status === "failed" && row.reason) parts.push(element("span", { class: "reason", text: String(row.reason) }));
  if (copying && done !== null && size) {
    const share = Math.min(100, Math.floor((done / size) * 100));
    parts.push(element("progress", { max: "100", value: String(share), "aria-label": `${share} %` }),
      element("span", { class: "percent", text: `${share} %` }));
  }
  cell.replaceChildren(...parts);
  line.querySelector(".size").textContent = formatSize(size);
  // One meaning per column: the meter's creation date, and when the copy was made.
  line.dataset.date = toSecond(row.dateCreated);
  line.dataset.copied = row.dateDownloaded ? toSecond(row.dateDownloaded) : "";
  line.querySelector(".date").textContent = line.dataset.date;
  line.querySelector(".copied").textContent = line.dataset.copied;
  line.dataset.name = String(row.path ?? "");
  line.dataset.size = String(size ?? 0);
  const box = line.querySelector("input.pick");
  // Only copies the store holds can be served or deleted from it.
  const held = status === "downloaded" || status === "disconnected";
  box.disabled = !held;
  if (!held) box.checked = false;
}

function storeSelection(section) {
  return [...section.querySelectorAll("tr input.pick:checked")].map((box) => box.closest("tr"));
}

function refreshStoreTools(section) {
  const chosen = storeSelection(section);
  for (const button of section.querySelectorAll(".toolbar button")) button.disabled = chosen.length === 0;
  section.querySelector(".count").textContent = selectionText(chosen);
  followPickAll(section);
}

let storeSort = { key: "name", descending: false };

// Orders the rows of every store table and marks the sorted column for assistive technology.
function sortStore() {
  for (const table of document.querySelectorAll("#store-files-list table.files")) {
    const body = table.tBodies[0];
    body.append(...[...body.rows].sort(compareRows(storeSort.key, storeSort.descending)));
    for (const th of table.tHead.querySelectorAll("th[data-sort]"))
      th.setAttribute("aria-sort", th.dataset.sort !== storeSort.key ? "none" : storeSort.descending ? "descending" : "ascending");
  }
}

// A column heading that sorts by `key`; a second click turns the order round.
function sortHeading(text, key) {
  const button = element("button", { type: "button", class: "sort", text });
  button.addEventListener("click", () => {
    storeSort = { key, descending: storeSort.key === key ? !storeSort.descending : false };
    sortStore();
  });
  return element("th", { "data-sort": key, "aria-sort": "none" }, button);
}

function storeSection(meter) {
  const serial = String(meter.serial);
  const message = element("p", { class: "message", role: "status" });
  const tool = (action, text) => element("button", { type: "button", "data-action": action, text });
  const toolbar = element("div", { class: "toolbar" },
    tool("download", "Download"), tool("zip", "Download as ZIP"), tool("delete", "Delete from store"),
    element("label", { class: "pick-all-label" },
      element("input", { type: "checkbox", class: "pick-all", "aria-label": `Select all copies of meter ${serial}` }), " All"),
    element("span", { class: "count" }));
  const body = element("tbody");
  const table = element("table", { class: "files" },
    element("thead", {}, element("tr", {},
      element("th", {}, element("span", { class: "visually-hidden", text: "Select" })),
      sortHeading("File", "name"), element("th", { text: "Status" }), sortHeading("Size", "size"),
      sortHeading("Date", "date"), sortHeading("Copied", "copied"))),
    body);
  const synced = meter.afdSyncDate ? `last complete pass ${toSecond(meter.afdSyncDate)}` : "";
  const section = element("section", { class: "meter", "data-serial": serial },
    element("h3", {}, element("span", { text: serial }), " ", element("small", { text: String(meter.type ?? "") }),
      " ", element("small", { class: "synced", text: synced })),
    toolbar, message, element("div", { class: "table-wrap" }, table));
  const rows = new Map();
  const files = Array.isArray(meter.files) ? meter.files : [];
  for (const row of files) {
    rows.set(rowKey(row), row);
    body.append(storeRow(row));
  }
  store.set(serial, rows);
  section.addEventListener("change", (event) => {
    if (event.target.classList.contains("pick-all")) pickAll(event.target);
    if (event.target.classList.contains("pick") || event.target.classList.contains("pick-all")) refreshStoreTools(section);
  });
  toolbar.querySelector('[data-action="download"]').addEventListener("click", () => {
    // Each copy by its store path: an older copy of a reused name is served as it is.
    for (const line of storeSelection(section)) {
      const path = line.dataset.path;
      download(message, "downloadCurrentFile", { device: serial, mode: "byPath", value: path, afdPath: line.dataset.afdPath },
        lastPart(path));
    }
  });
  toolbar.querySelector('[data-action="zip"]').addEventListener("click", () => {
    // Each copy by its store path, as the card's Download.
    const lines = storeSelection(section);
    const files = lines.map((line) => line.dataset.path);
    const afdPaths = lines.map((line) => line.dataset.afdPath);
    download(message, "downloadFiles", { device: serial, files, afdPaths }, `${files.length} files as ${serial}.zip`);
  });
  toolbar.querySelector('[data-action="delete"]').addEventListener("click", async (event) => {
    const button = event.currentTarget;
    const value = storeSelection(section).map((line) => line.dataset.afdPath);
    const count = value.length === 1 ? "1 copy" : `${value.length} copies`;
    if (!(await confirmAction(`Delete ${count} of meter ${serial} from the gateway's store? The files on the meter stay.`, `Delete ${count}`))) return;
    await busy(button, message, async () => {
      const answer = await request("deleteFilesFromTavrix", { device: serial, value });
      report(message, answer, `${count} deleted from the store.`);
      await loadStore(false);
    });
  });
  refreshStoreTools(section);
  return section;
}

// The bytes the store's copies take: a finished copy by its size, one under way by what it
// holds so far.
function usedBytes() {
  let total = 0;
  for (const rows of store.values())
    for (const row of rows.values()) {
      if (row.status === "downloaded") total += Number(row.size) || 0;
      else if (["current", "downloading", "disconnected"].includes(row.status)) total += Number(row.downloadedSize) || 0;
    }
  return total;
}

const UNIT_BYTES = { kb: 1024, mb: 1024 ** 2, gb: 1024 ** 3 };

let storeLimits = "";

// "Used 391 KB of 10 GB; copies older than 365 days are deleted": the used size beside the
// limits of the store's settings (read anew with each reading of the store).
function showStoreUse() {
  document.getElementById("store-use").textContent = `Used ${formatSize(usedBytes())}${storeLimits}`;
}

async function readStoreLimits() {
  try {
    const answer = await request("getConfig");
    const app = (answer && answer.Response && answer.Response.app) || {};
    const clearing = (app.autoDownload && app.autoDownload.storageClearing) || {};
    const storage = clearing.storage || {};
    const date = clearing.date || {};
    const unit = UNIT_BYTES[String(storage.unit ?? "gb").toLowerCase()] || UNIT_BYTES.gb;
    // Without a size limit the store may use what the disk has: no "of".
    let text = storage.enabled === true ? ` of ${formatSize(Number(storage.value ?? 10) * unit)}` : "";
    if (date.enabled === true) text += `; copies older than ${date.value ?? 365} ${date.unit ?? "days"} are deleted`;
    storeLimits = text;
    showStoreUse();
  } catch (e) {
    if (!(e instanceof ServiceUnavailable)) throw e;
  }
}

function loadStore(showLoading = true) {
  return loadList("store", showLoading, {
    ask: () => request("getFileListFromTavrix"),
    build: (meters) => {
      store.clear();
      const sections = meters.map(storeSection);
      showStoreUse();
      readStoreLimits();
      return sections;
    },
    loading: "Loading the store…",
    none: "The store holds no copies yet.",
  });
}

const loads = { meter: 0, store: 0 };

// Reads one card's list ("meter" or "store") anew, one section per meter; the sections keep
// their messages. An answer overtaken by a newer reading is dropped.
async function loadList(card, showLoading, { ask, build, loading, none }) {
  const list = document.getElementById(`${card}-files-list`);
  const status = document.getElementById(`${card}-files-status`);
  const load = ++loads[card];
  if (showLoading) {
    list.setAttribute("aria-busy", "true");
    say(status, loading, false);
    status.classList.add("loading");
  }
  try {
    const answer = await ask();
    if (load !== loads[card]) return;
    const kept = new Map();
    for (const section of list.querySelectorAll("section.meter")) {
      kept.set(section.dataset.serial, section.querySelector(".message").textContent);
    }
    const meters = Array.isArray(answer.Response) ? answer.Response : [];
    const sections = build(meters);
    for (const section of sections) {
      if (kept.has(section.dataset.serial)) section.querySelector(".message").textContent = kept.get(section.dataset.serial);
    }
    list.replaceChildren(...sections);
    sortStore();
    if (!isOk(answer)) say(status, answerText(answer), true);
    else say(status, meters.length ? "" : none, false);
    refreshAllMeters();
  } catch (e) {
    if (!(e instanceof ServiceUnavailable)) throw e;
    if (load === loads[card]) say(status, e.message, true);
  } finally {
    if (load === loads[card]) {
      list.removeAttribute("aria-busy");
      status.classList.remove("loading");
    }
  }
}

// A push of the automatic download: the copy's row changes in place; a copy the page does not
// show yet (or one removed from the store) makes it read the store anew.
function copyChanged(message) {
  const row = message && message.Response;
  if (!row || typeof row !== "object") return;
  const serial = String(row.serial ?? "");
  const section = [...document.querySelectorAll("#store-files-list section.meter")].find((s) => s.dataset.serial === serial);
  const key = rowKey(row);
  const line = section && row.afdPath && [...section.querySelectorAll("tbody tr")].find((tr) => tr.dataset.afdPath === row.afdPath);
  const known = store.get(serial);
  if (!line || !known || !known.has(key)) {
    scheduleStoreReload();
    return;
  }
  known.set(key, { ...known.get(key), ...row });
  fillStoreRow(line, known.get(key));
  showStoreUse();
  refreshStoreTools(section);
  refreshAllMeters();
  // A finished, failed or removed copy: the store's own list says what it holds now.
  if (row.status !== "downloading" && row.status !== "current") scheduleStoreReload();
}

let storeReload = null;

// The copies' pushes reach the page only while it is in the channel "UI", which it joins a
// moment after it opens (and again after a lost connection): what changed meanwhile (a copy
// asked for before the page had joined, or anything while it was away) is read from the store
// once it is in again.
let pushesJoined = false;
let joinedBefore = false;
let copyAskedUnjoined = false;

function pushState(state) {
  const joined = state === "on";
  if (joined && !pushesJoined && (copyAskedUnjoined || joinedBefore)) scheduleStoreReload();
  if (joined) {
    copyAskedUnjoined = false;
    joinedBefore = true;
  }
  pushesJoined = joined;
}

function scheduleStoreReload() {
  if (storeReload) return;
  storeReload = setTimeout(() => {
    storeReload = null;
    loadStore(false);
  }, 500);
}

function start() {
  setupSession(data);
  showUnitSerial(data);
  document.getElementById("file-filter").addEventListener("submit", (event) => {
    event.preventDefault();
    loadMeters();
  });
  document.getElementById("store-reload").addEventListener("click", () => loadStore());
  document.getElementById("meter-sort").addEventListener("change", (event) => {
    const [key, order] = event.target.value.split(" ");
    treeSort = { key, descending: order === "descending" };
    sortTree(document.getElementById("meter-files-list"));
  });
  const pushes = { ...standardPushes(), ...updatePushes(), downloadFileStatus: copyChanged };
  subscribePushes(data.websocketPort, pushes, pushState, "UI");
  loadStore();
  loadMeters();
}

start();
