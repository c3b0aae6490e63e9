// The update notice of every page. The service answers "checkUpdate" to each new WebSocket
// connection; a caller allowed to check is allowed to download and install too, so a refused
// check shows nothing. The download's state comes back as "downloadUpdate" pushes.
import { ServiceUnavailable, answerText, element, isOk, request } from "/static/js/common.js";

let bar = null;
let offered = null;  // the "checkUpdate" answer's "Response" while an update is offered

function parts() {
  if (bar) return bar;
  const text = element("span", { class: "update-text" });
  const progress = element("progress", { class: "update-progress", hidden: "" });
  const download = element("button", { type: "button", class: "update-download", text: "Download" });
  const install = element("button", { type: "button", class: "primary update-install", text: "Install", hidden: "" });
  const message = element("span", { class: "message", role: "alert" });
  const node = element("div", { id: "update-bar", class: "update-bar", role: "region", "aria-label": "Update" },
    text, progress, download, install, message);
  download.addEventListener("click", startDownload);
  install.addEventListener("click", startInstall);
  document.querySelector("main").prepend(node);
  bar = { node, text, progress, download, install, message };
  return bar;
}

function show(state) {
  const b = parts();
  const version = String(offered.version ?? "");
  const name = offered.critical === true ? "An important update" : "An update";
  b.node.dataset.state = state;
  b.progress.hidden = state !== "downloading";
  b.download.hidden = state === "downloading" || state === "downloaded" || state === "installing";
  b.download.textContent = state === "failed" ? "Download again" : "Download";
  b.install.hidden = state !== "downloaded";
  if (state === "downloading") b.text.textContent = `Downloading version ${version}…`;
  else if (state === "downloaded") b.text.textContent = `Version ${version} is downloaded and ready to install.`;
  else if (state === "failed") b.text.textContent = `The download of version ${version} failed.`;
  else if (state === "installing") b.text.textContent = `Installing version ${version}. This page reloads once the service is back.`;
  else b.text.textContent = `${name} is available: version ${version}.`;
}

function showMessage(text) {
  parts().message.textContent = text;
}

async function startDownload() {
  showMessage("");
  parts().download.disabled = true;
  try {
    const answer = await request("downloadUpdate");
    if (isOk(answer)) show(String((answer.Response && answer.Response.status) || "downloading"));
    else showMessage(answerText(answer));
  } catch (e) {
    if (!(e instanceof ServiceUnavailable)) throw e;
    showMessage(e.message);
  } finally {
    parts().download.disabled = false;
  }
}

async function startInstall() {
  if (!confirm(`Install version ${offered.version}? The service restarts; these pages are unavailable meanwhile.`)) return;
  showMessage("");
  parts().install.disabled = true;
  try {
    const answer = await request("installUpdate");
    if (!isOk(answer)) {
      showMessage(answerText(answer));
      parts().install.disabled = false;
      return;
    }
  } catch (e) {
    // The service may go down before its answer arrives: wait for it all the same.
    if (!(e instanceof ServiceUnavailable)) throw e;
  }
  show("installing");
  waitForRestart();
}

// Reloads the page once the web server has been away and answers again (or after three
// minutes of answering throughout, when the restart was too quick to notice).
async function waitForRestart() {
  const began = Date.now();
  let away = false;
  for (;;) {
    await new Promise((resolve) => setTimeout(resolve, 2000));
    let up = false;
    try {
      up = (await fetch(location.pathname, { cache: "no-store", credentials: "same-origin" })).ok;
    } catch (e) {
      up = false;
    }
    if (!up) away = true;
    if (up && (away || Date.now() - began > 180000)) {
      location.reload();
      return;
    }
  }
}

// The push handlers of the notice, to merge into a page's own.
export function updatePushes() {
  return {
    checkUpdate: (message) => {
      const response = message && message.Response;
      if (!isOk(message) || !response || response.available !== true) {
        offered = null;
        if (bar) bar.node.hidden = true;
        return;
      }
      offered = response;
      parts().node.hidden = false;
      show(response.downloaded === true ? "downloaded" : "available");
    },
    downloadUpdate: (message) => {
      if (!offered || !message.Response) return;
      const state = String(message.Response.status || "available");
      show(state);
      // A failed download says why (checksum, size, disk, address).
      showMessage(state === "failed" && message.StatusMessage ? String(message.StatusMessage) : "");
    },
  };
}
