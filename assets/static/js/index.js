// The live view: every connected meter with its status and live results, and the threshold
// view that colours the chosen result at its thresholds, with a chart of the last minutes.
import uPlot from "/static/vendor/uplot/uPlot.esm.js";
import {
  ServiceUnavailable,
  element,
  endingOwnSession,
  formatValue,
  isOk,
  notify,
  pageData,
  refusedForToken,
  request,
  setupSession,
  showUnitSerial,
  standardPushes,
  subscribePushes,
} from "/static/js/common.js";
import { offerResultNames, setupSettings, showSettings, tabToReopen } from "/static/js/settings.js";
import { updatePushes } from "/static/js/update.js";

const RESULTS_EVERY_MS = 1000;
const STATUS_EVERY_MS = 5000;
const HISTORY_REFRESH_MS = 60000;
const HISTORY_SECONDS = 600;

const data = pageData();
const ui = (data.config && data.config.ui) || {};
const liveTypes = String((ui.liveView && ui.liveView.resultTypes) || "LAF;LAeq;LCpeak")
  .split(";")
  .map((name) => name.trim())
  .filter((name) => name.length > 0);
const thresholdView = ui.thresholdView || {};
const thresholdType = String(thresholdView.resultType || "LAF");
const orangeFrom = Number(thresholdView.thresholdOrange);
const redFrom = Number(thresholdView.thresholdRed);

// serial -> what the page knows and shows of that meter
const meters = new Map();
let answeredOnce = false;

function levelClass(value) {
  const numbers = (Array.isArray(value) ? value : [value]).filter((v) => typeof v === "number");
  if (numbers.length === 0) return "none";
  const level = Math.max(...numbers);
  if (Number.isFinite(redFrom) && level >= redFrom) return "alarm";
  if (Number.isFinite(orangeFrom) && level >= orangeFrom) return "warn";
  return "ok";
}

function resultNamed(measurement, name) {
  return (measurement.results || []).find((r) => r.name === name);
}

// The results a card lists: the chosen live result types the meter has, or all of its
// results for a meter that has none of them (vibration meters, the weather station).
function shownResults(measurement) {
  const chosen = liveTypes.map((name) => resultNamed(measurement, name)).filter(Boolean);
  return chosen.length > 0 ? chosen : measurement.results || [];
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function buildLiveCard(meter) {
  const card = element("article", { class: "card", "data-serial": meter.serial });
  meter.liveTitle = element("h2");
  meter.liveSub = element("div", { class: "sub" });
  meter.badge = element("span", { class: "badge" });
  meter.table = element("table", { class: "results" });
  meter.facts = element("dl", { class: "facts" });
  meter.startButton = element("button", { type: "button", text: "Start measurement", onclick: () => switchMeasurement(meter, true) });
  meter.stopButton = element("button", { type: "button", text: "Stop measurement", onclick: () => switchMeasurement(meter, false) });
  card.append(
    meter.liveTitle,
    meter.liveSub,
    meter.table,
    meter.facts,
    element("div", { class: "actions" }, meter.startButton, meter.stopButton),
  );
  meter.liveCard = card;
  document.getElementById("meter-cards").append(card);
}

function buildThresholdCard(meter) {
  const card = element("article", { class: "card", "data-serial": meter.serial });
  meter.thresholdTitle = element("h2");
  meter.level = element("div", { class: "level none", "data-result": thresholdType });
  meter.chartBox = element("div", { class: "chart" });
  card.append(meter.thresholdTitle, meter.level, meter.chartBox);
  meter.thresholdCard = card;
  document.getElementById("threshold-cards").append(card);
}

function chartOptions(width) {
  const style = getComputedStyle(document.documentElement);
  const color = (name) => style.getPropertyValue(name).trim();
  const axis = { stroke: color("--muted"), grid: { stroke: color("--border"), width: 1 }, ticks: { stroke: color("--border") } };
  // The thresholds as dashed lines across the whole plot.
  const thresholdLines = (u) => {
    const { ctx, bbox } = u;
    for (const [level, name] of [[orangeFrom, "--warn"], [redFrom, "--alarm"]]) {
      if (!Number.isFinite(level)) continue;
      const y = Math.round(u.valToPos(level, "y", true));
      if (y < bbox.top || y > bbox.top + bbox.height) continue;
      ctx.save();
      ctx.strokeStyle = color(name);
      ctx.lineWidth = 1.5 * devicePixelRatio;
      ctx.setLineDash([6 * devicePixelRatio, 4 * devicePixelRatio]);
      ctx.beginPath();
      ctx.moveTo(bbox.left, y);
      ctx.lineTo(bbox.left + bbox.width, y);
      ctx.stroke();
      ctx.restore();
    }
  };
  // The value range always shows the thresholds too.
  const yRange = (u, min, max) => {
    const levels = [orangeFrom, redFrom].filter(Number.isFinite);
    const low = Math.min(...levels, Number.isFinite(min) ? min : Infinity);
    const high = Math.max(...levels, Number.isFinite(max) ? max : -Infinity);
    if (!Number.isFinite(low) || !Number.isFinite(high)) return [0, 100];
    return [Math.floor(low - 3), Math.ceil(high + 3)];
  };
  return {
    width,
    height: 180,
    legend: { show: false },
    cursor: { show: false },
    // The last minutes, however few seconds the page has seen so far.
    scales: {
      x: { time: true, range: () => { const now = Date.now() / 1000; return [now - HISTORY_SECONDS, now]; } },
      y: { range: yRange },
    },
    axes: [axis, { ...axis, size: 45 }],
    series: [{}, { label: thresholdType, stroke: color("--accent"), width: 1.5, spanGaps: false, points: { show: false } }],
    hooks: { draw: [thresholdLines] },
  };
}

function chartData(meter) {
  return [meter.history.map((point) => point[0]), meter.history.map((point) => point[1])];
}

function drawChart(meter) {
  if (document.getElementById("thresholdViewTab").hidden) return;
  const width = Math.max(200, meter.chartBox.clientWidth);
  if (!meter.chart) {
    meter.chart = new uPlot(chartOptions(width), chartData(meter), meter.chartBox);
    return;
  }
  if (meter.chart.width !== width) meter.chart.setSize({ width, height: 180 });
  meter.chart.setData(chartData(meter));
}

function trimHistory(meter) {
  const oldest = Date.now() / 1000 - HISTORY_SECONDS;
  while (meter.history.length > 0 && meter.history[0][0] < oldest) meter.history.shift();
}

function addMeter(serial) {
  const meter = { serial, measurement: null, status: null, history: [], chart: null, historyLoaded: 0 };
  meters.set(serial, meter);
  buildLiveCard(meter);
  buildThresholdCard(meter);
  loadHistory(meter);
  return meter;
}

function removeMeter(meter) {
  meter.liveCard.remove();
  meter.thresholdCard.remove();
  if (meter.chart) meter.chart.destroy();
  meters.delete(meter.serial);
}

function numberOrNull(value) {
  if (typeof value === "number") return value;
  if (Array.isArray(value)) {
    const numbers = value.filter((v) => typeof v === "number");
    return numbers.length > 0 ? Math.max(...numbers) : null;
  }
  return null;
}

function showMeasurement(meter, measurement) {
  meter.measurement = measurement;
  const title = `${measurement.type || "Meter"} ${measurement.serial}`;
  setText(meter.liveTitle, title);
  setText(meter.thresholdTitle, title);

  const gone = measurement.status === "disconnected";
  const measuring = measurement.measurement === "start";
  meter.badge.className = `badge ${gone ? "gone" : measuring ? "measuring" : ""}`;
  setText(meter.badge, gone ? "disconnected" : measuring ? "measuring" : "stopped");
  const name = meter.status && meter.status.deviceName ? `${meter.status.deviceName} · ` : "";
  meter.liveSub.replaceChildren(name, meter.badge);
  meter.startButton.disabled = gone || measuring;
  meter.stopButton.disabled = gone || !measuring;

  const rows = shownResults(measurement).map((result) =>
    element(
      "tr",
      {},
      element("th", { text: result.name }),
      element(
        "td",
        { "data-result": result.name },
        formatValue(result.value, result.unit),
        element("span", { class: "unit", text: result.unit || "" }),
      ),
    ),
  );
  meter.table.replaceChildren(...rows);

  const chosen = resultNamed(measurement, thresholdType);
  const value = chosen ? chosen.value : null;
  meter.level.className = `level ${levelClass(value)}`;
  meter.level.replaceChildren(
    chosen ? formatValue(value, chosen.unit) : "–",
    element("small", { text: chosen ? `${chosen.unit || ""} ${thresholdType}` : `no ${thresholdType} on this meter` }),
  );

  meter.history.push([Math.floor(Date.now() / 1000), numberOrNull(value)]);
  trimHistory(meter);
  drawChart(meter);
}

function showStatus(meter, status) {
  meter.status = status;
  const facts = [
    ["Device name", status.deviceName],
    ["Firmware", status.firmware],
    ["Battery", status.battery !== null && status.battery !== undefined ? `${status.battery} %` : null],
    ["Memory", status.memorySize !== null ? `${status.memorySize} MB, ${status.memoryFree ?? "–"} % free` : null],
    ["Measurement type", status.measurementType],
    ["Integration period", status.intPeriod ? `${status.intPeriod} s` : "none"],
    ["Connection", status["connection type"]],
    ["Cloud link", status.kelvora ? "connected" : "off"],
  ];
  const items = [];
  for (const [label, value] of facts) {
    if (value === null || value === undefined || value === "") continue;
    items.push(element("dt", { text: label }), element("dd", { text: String(value) }));
  }
  meter.facts.replaceChildren(...items);
}

function showMeterCount() {
  const none = answeredOnce && meters.size === 0;
  const onSettings = !document.getElementById("settingsTab").hidden;
  document.getElementById("no-meters").hidden = !none || onSettings;
}

function serviceAnswered(ok) {
  document.getElementById("connection-banner").hidden = ok;
}

// An answer refused for its token: the session ended, and the server decides what this
// caller gets now. While the page ends its own session, the refusal is of a request sent
// with the old token, and the answer is dropped.
function checkRefusal(answer) {
  if (!refusedForToken(answer)) return false;
  if (!endingOwnSession()) location.reload();
  return true;
}

async function pollResults() {
  try {
    const answer = await request("getResults");
    serviceAnswered(true);
    if (checkRefusal(answer) || !isOk(answer) || !Array.isArray(answer.Response)) return;
    answeredOnce = true;
    const seen = new Set();
    for (const measurement of answer.Response) {
      const serial = String(measurement.serial);
      seen.add(serial);
      const meter = meters.get(serial) || addMeter(serial);
      showMeasurement(meter, measurement);
      offerResultNames((measurement.results || []).map((result) => result.name));
    }
    for (const meter of [...meters.values()]) if (!seen.has(meter.serial)) removeMeter(meter);
    showMeterCount();
  } catch (e) {
    if (e instanceof ServiceUnavailable) serviceAnswered(false);
    else console.error(e);
  }
}

async function pollStatus() {
  try {
    const answer = await request("getStatus");
    if (checkRefusal(answer) || !isOk(answer) || !Array.isArray(answer.Response)) return;
    for (const status of answer.Response) {
      const meter = meters.get(String(status.serial));
      if (meter) showStatus(meter, status);
    }
  } catch (e) {
    if (!(e instanceof ServiceUnavailable)) console.error(e);
  }
}

// The last minutes of the threshold result from the service's history; the entries are one
// per second, the last one standing for the current second.
async function loadHistory(meter) {
  meter.historyLoaded = Date.now();
  try {
    const answer = await request("getResultsHistory", {
      devices: [meter.serial],
      period: HISTORY_SECONDS,
      results: [thresholdType],
    });
    if (!isOk(answer) || !Array.isArray(answer.Response) || !meters.has(meter.serial)) return;
    const entry = answer.Response.find((e) => String(e.serial) === meter.serial);
    const column = entry && (entry.results || []).find((r) => r.name === thresholdType);
    if (!column) return;
    const now = Math.floor(Date.now() / 1000);
    const count = column.values.length;
    const fromHistory = column.values.map((value, i) => [now - (count - 1 - i), numberOrNull(value)]);
    const newer = meter.history.filter((point) => point[0] > now);
    meter.history = fromHistory.concat(newer);
    trimHistory(meter);
    drawChart(meter);
  } catch (e) {
    if (!(e instanceof ServiceUnavailable)) console.error(e);
  }
}

async function switchMeasurement(meter, start) {
  const name = start ? "startMeasurement" : "stopMeasurement";
  try {
    const answer = await request(name, { devices: [meter.serial] });
    if (refusedForToken(answer) && !data.session_authenticated) {
      notify("Starting and stopping measurements needs a login from this network.", true);
      return;
    }
    if (checkRefusal(answer)) return;
    if (isOk(answer)) notify(`${start ? "Measurement started" : "Measurement stopped"} on ${meter.serial}`);
    else notify(answer.StatusMessage || "The request failed", true);
  } catch (e) {
    notify("The service cannot be reached", true);
  }
  pollStatus();
}

function selectTab(id) {
  for (const button of document.querySelectorAll(".tabs button")) {
    const selected = button.dataset.tab === id;
    button.setAttribute("aria-selected", String(selected));
    // One Tab stop for the whole tab list: the selected tab; the arrow keys move between tabs.
    button.tabIndex = selected ? 0 : -1;
    document.getElementById(button.dataset.tab).hidden = !selected;
  }
  if (id === "thresholdViewTab") for (const meter of meters.values()) drawChart(meter);
  if (id === "settingsTab") showSettings();
  showMeterCount();
}

function setupTabs() {
  const buttons = [...document.querySelectorAll(".tabs button")];
  for (const button of buttons) button.addEventListener("click", () => selectTab(button.dataset.tab));
  document.querySelector(".tabs").addEventListener("keydown", (event) => {
    const at = buttons.indexOf(document.activeElement);
    if (at < 0) return;
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: buttons.length - 1 }[event.key];
    if (to === undefined) return;
    event.preventDefault();
    const next = buttons[(to + buttons.length) % buttons.length];
    selectTab(next.dataset.tab);
    next.focus();
  });
  const reopen = tabToReopen();
  if (reopen === "settingsTab") selectTab(reopen);
  else selectTab(ui.currentTab === "liveViewTab" ? "liveViewTab" : "thresholdViewTab");
}

function setupLegend() {
  const legend = document.getElementById("threshold-legend");
  legend.replaceChildren(
    `${thresholdType}:`,
    element("span", { class: "swatch", style: "background: var(--ok)" }),
    Number.isFinite(orangeFrom) ? `below ${orangeFrom} dB` : "normal",
    element("span", { class: "swatch", style: "background: var(--warn)" }),
    Number.isFinite(orangeFrom) ? `from ${orangeFrom} dB` : "–",
    element("span", { class: "swatch", style: "background: var(--alarm)" }),
    Number.isFinite(redFrom) ? `from ${redFrom} dB` : "–",
  );
}

function setupFooter() {
  if (data.public_ip) document.getElementById("public-ip").textContent = `Public address: ${data.public_ip}`;
}

const pushStateTexts = {
  connecting: "connecting",
  on: "on",
  refused: "off (refused without a login)",
};

function showPushState(state, port) {
  const text = port === null ? "Live updates: off" : `WebSocket port ${port}, live updates: ${pushStateTexts[state] || state}`;
  document.getElementById("push-state").textContent = text;
}

// Runs `task` now and again `everyMs` after each run has ended, so slow answers never pile up.
function repeat(task, everyMs) {
  const run = async () => {
    const began = Date.now();
    await task();
    setTimeout(run, Math.max(0, everyMs - (Date.now() - began)));
  };
  run();
}

function start() {
  setupSession(data);
  showUnitSerial(data);
  setupSettings(data);
  setupTabs();
  setupLegend();
  setupFooter();
  if (!data.initial_device_count) answeredOnce = true;
  showMeterCount();
  subscribePushes(data.websocketPort, { ...standardPushes(), ...updatePushes() }, showPushState);

  repeat(pollResults, RESULTS_EVERY_MS);
  repeat(pollStatus, STATUS_EVERY_MS);
  setInterval(() => {
    for (const meter of meters.values()) if (Date.now() - meter.historyLoaded >= HISTORY_REFRESH_MS) loadHistory(meter);
  }, 5000);
  window.addEventListener("resize", () => {
    for (const meter of meters.values()) drawChart(meter);
  });
}

start();
