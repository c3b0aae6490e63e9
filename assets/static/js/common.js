// What every page shares: its data from the server, requests through the web server's relay
// (POST "/", which adds the session cookie's token), the WebSocket pushes, and small helpers.

export function pageData() {
  const element = document.getElementById("page-data");
  return element ? JSON.parse(element.textContent) : {};
}

// Raised when the service cannot be reached or gives no readable answer.
export class ServiceUnavailable extends Error {}

// Sends one request and gives the service's answer object ({"Request", "Status", ...}).
// `topLevel` holds members that go beside "Request" and "Params" (such as "Reload").
export async function request(name, params, topLevel = {}) {
  const response = await post(name, params, topLevel);
  return answerOf(response);
}

async function post(name, params, topLevel = {}) {
  const body = { Request: name };
  if (params !== undefined) body.Params = params;
  Object.assign(body, topLevel);
  try {
    return await fetch("/", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      credentials: "same-origin",
      cache: "no-store",
    });
  } catch (e) {
    throw new ServiceUnavailable("The service cannot be reached");
  }
}

async function answerOf(response) {
  const text = await response.text();
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new ServiceUnavailable(text || `The service answered ${response.status}`);
  }
}

let downloads = 0;
// How long a download's frame waits for a refusal: the service refuses before the file starts.
const FRAME_KEPT_MS = 30000;

// Asks for a file by submitting a form (its "payload" field is the request) into a hidden
// frame: the answer, an attachment, goes to the browser's own download list and never through
// this page's memory, however large the file. When the service refuses and answers with JSON
// instead, the frame loads it and `refused` gets the answer object.
export function submitDownload(name, params, refused) {
  const body = { Request: name };
  if (params !== undefined) body.Params = params;
  const frame = element("iframe", { name: `download-${++downloads}`, hidden: "", title: "download" });
  document.body.append(frame);
  // A download that starts loads nothing into the frame: it goes once the answer has had time
  // to begin (the browser's download then goes on without it).
  const leftover = setTimeout(() => frame.remove(), FRAME_KEPT_MS);
  frame.addEventListener("load", () => {
    let text = "";
    try {
      // The frame's first, empty document is no answer.
      if (frame.contentWindow.location.href === "about:blank") return;
      // Chromium shows JSON in a <pre>, beside a formatted copy of its own.
      const shown = frame.contentDocument.querySelector("pre") || frame.contentDocument.body;
      text = shown.textContent;
    } catch (e) {
      // A frame that cannot be read (an error page of the browser) tells nothing more.
    }
    clearTimeout(leftover);
    frame.remove();
    let answer;
    try {
      answer = JSON.parse(text);
    } catch (e) {
      answer = { Status: "error", StatusMessage: text.trim() || "The service cannot be reached" };
    }
    refused(answer);
  });
  const form = element("form", { method: "post", action: "/", target: frame.name, hidden: "" },
    element("input", { type: "hidden", name: "payload", value: JSON.stringify(body) }));
  document.body.append(form);
  form.submit();
  form.remove();
}

// The service's own words: for a refused request its "StatusMessage" alone, for a success its
// warnings; "" for a plain success.
export function answerText(answer) {
  if (answer && answer.Status !== "ok") return String(answer.StatusMessage || "The service refused the request.");
  const parts = [];
  if (answer && typeof answer.warnings === "string" && answer.warnings) parts.push(answer.warnings);
  if (answer && Array.isArray(answer.Warnings)) parts.push(...answer.Warnings.map(String));
  return parts.join(" ");
}

export function isOk(answer) {
  return answer && answer.Status === "ok";
}

export function refusedForToken(answer) {
  return answer && answer.Status === "error" && String(answer.StatusMessage || "").includes("Invalid or missing token");
}

// The WebSocket pushes of the service: "reloadUI" (the settings changed), "tokenInvalid" (the
// session ended) and the download and update messages go to every connection that is in a
// channel, so the page joins the channel "main". Without a configured "main" the service still
// puts the connection there and says so in an error, which counts as joined here.
const joinedMainAnyway = "The channel doesn't exist. Subscribing to the 'main' channel.";

function subscriptionJoined(answer) {
  if (!answer || answer.Request !== "subscribeChannel") return false;
  return answer.Status === "ok" || String(answer.StatusMessage || "") === joinedMainAnyway;
}

// The WebSocket port that the server gives this page now (a settings change can move it), as
// the page's own route renders it: null while the listener is closed, undefined when the
// server no longer serves this page to this caller (the session ended, the service restarts).
export async function currentWebsocketPort() {
  const response = await fetch(location.pathname, { cache: "no-store", credentials: "same-origin" });
  const html = await response.text();
  const node = new DOMParser().parseFromString(html, "text/html").getElementById("page-data");
  if (!response.ok || !node) return undefined;
  const data = JSON.parse(node.textContent);
  return "websocketPort" in data ? data.websocketPort : undefined;
}

// `onState(state, port)` learns "connecting", "on", "refused" (the service would not let this
// caller join) or "off" (no listener). A lost connection is made again on the port that the
// server names then; a page the server no longer serves is reloaded.
// `channel` is the one channel the page joins: pushes to every connection reach it in any
// channel. A channel that does not exist yet is made by a configuration without requests.
export function subscribePushes(websocketPort, handlers, onState = () => {}, channel = "main") {
  if (websocketPort === null || websocketPort === undefined) {
    onState("off", null);
    return;
  }
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  // Browsers give an IPv6 address with its brackets already; an address without them gets them.
  const bare = location.hostname;
  const host = bare.includes(":") && !bare.startsWith("[") ? `[${bare}]` : bare;
  let port = websocketPort;
  let delay = 1000;
  let closedListener = 0;
  const retry = () => {
    setTimeout(reconnect, delay);
    delay = Math.min(delay * 2, 30000);
  };
  const reconnect = async () => {
    let now;
    try {
      now = await currentWebsocketPort();
    } catch (e) {
      retry();  // the web server does not answer either: ask again later
      return;
    }
    if (now === undefined) {
      location.reload();
      return;
    }
    if (now === null) {
      // Closed, or being opened again: give up after a while.
      if (++closedListener >= 5) onState("off", null);
      else retry();
      return;
    }
    closedListener = 0;
    port = now;
    connect();
  };
  const connect = () => {
    let socket;
    try {
      socket = new WebSocket(`${scheme}//${host}:${port}`);
    } catch (e) {
      onState("refused", port);
      return;
    }
    onState("connecting", port);
    socket.addEventListener("open", () => {
      delay = 1000;
      socket.send(JSON.stringify({ Request: "subscribeChannel", Params: { channel } }));
    });
    socket.addEventListener("message", (event) => {
      if (typeof event.data !== "string") return;
      let message;
      try {
        message = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      if (message && message.Request === "subscribeChannel") {
        if (channel !== "main" && String(message.StatusMessage || "") === joinedMainAnyway) {
          socket.send(JSON.stringify({ Channel: channel, Requests: [] }));
          return;
        }
        onState(subscriptionJoined(message) ? "on" : "refused", port);
        return;
      }
      if (message && message.Channel === channel && message.Request === undefined) {
        onState(message.Status === "ok" ? "on" : "refused", port);
        return;
      }
      const handler = message && handlers[message.Request];
      if (handler) handler(message);
      document.dispatchEvent(new CustomEvent("tavrix-push", { detail: message }));
    });
    socket.addEventListener("close", () => {
      onState("connecting", port);
      retry();
    });
  };
  connect();
}

// True while this page changes the password (it holds the one new session already, and
// answers to requests sent with the old one are refused) or logs out.
export function endingOwnSession() {
  const own = document.documentElement.dataset;
  return Boolean(own.changingPassword || own.loggingOut);
}

// The pushes every page answers the same way: a settings change or an ended session reloads
// the page, and the server decides what the caller gets now. A page that is saving settings
// itself reloads once its save is done, so it leaves the push of its own change alone.
export function standardPushes() {
  return {
    reloadUI: () => {
      if (!document.documentElement.dataset.savingSettings) location.reload();
    },
    tokenInvalid: () => {
      if (!endingOwnSession()) location.reload();
    },
  };
}

export function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child !== null && child !== undefined) node.append(child);
  }
  return node;
}

let noticeTimer = null;

export function notify(text, isError = false) {
  let box = document.getElementById("notice");
  if (!box) {
    box = element("div", { id: "notice", class: "notice", role: "status" });
    document.body.append(box);
  }
  box.textContent = text;
  box.classList.toggle("error", isError);
  box.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    box.hidden = true;
  }, 5000);
}

// Log in and log out through the relay, which keeps the session cookie.
export async function login(password) {
  return request("login", { password });
}

export async function logout() {
  // The session's end is also pushed as "tokenInvalid"; this page navigates by itself then, and a
  // reload on top of that would cut its own navigation short.
  document.documentElement.dataset.loggingOut = "1";
  return request("logout");
}

// Off the gateway unit there is no unit serial to show.
export function showUnitSerial(data) {
  if (data.serial !== "UNKNOWN") return;
  for (const node of document.querySelectorAll(".unit-serial")) node.hidden = true;
}

// The session controls of the top bar: "Log in" opens the login dialog of the page (when it
// has one), "Log out" ends the session.
export function setupSession(data) {
  const state = document.getElementById("session-state");
  const button = document.getElementById("session-button");
  if (!state || !button) return;
  if (data.session_authenticated) {
    state.textContent = "Signed in";
    button.textContent = "Log out";
    button.addEventListener("click", async () => {
      try {
        await logout();
      } catch (e) {
        // The cookie is cleared by the relay whatever the service answered.
      }
      location.href = "/";
    });
  } else {
    state.textContent = data.client_type === "hotspot" ? "Access point" : "This network";
    button.textContent = "Log in";
    button.addEventListener("click", () => openLoginDialog());
  }
}

export function openLoginDialog() {
  const dialog = document.getElementById("login-dialog");
  if (!dialog) return;
  const form = dialog.querySelector("form");
  const message = dialog.querySelector(".message");
  message.textContent = "";
  form.reset();
  dialog.showModal();
  form.onsubmit = async (event) => {
    event.preventDefault();
    if (event.submitter && event.submitter.value === "cancel") {
      dialog.close();
      return;
    }
    const ok = await submitLogin(form, message);
    if (ok) location.reload();
  };
}

// Sends the password of `form`; shows why a login failed in `message`. True on success.
export async function submitLogin(form, message) {
  const password = form.querySelector('input[name="password"]').value;
  const button = form.querySelector('button[type="submit"]:not([value="cancel"])');
  message.textContent = "";
  message.classList.remove("error");
  if (!password) {
    showLoginError(message, "Please enter the password.");
    return false;
  }
  if (button) button.disabled = true;
  try {
    const answer = await login(password);
    if (isOk(answer)) return true;
    showLoginError(message, loginFailureText(answer));
  } catch (e) {
    showLoginError(message, "The service cannot be reached. Please try again.");
  } finally {
    if (button) button.disabled = false;
  }
  return false;
}

function showLoginError(message, text) {
  message.textContent = text;
  message.classList.add("error");
}

// The service's refusals in words for the person at the form.
export function loginFailureText(answer) {
  const reason = String((answer && answer.StatusMessage) || "");
  if (reason.includes("Too many login attempts")) {
    return "Too many failed attempts from this address. Please wait a minute before you try again.";
  }
  if (reason.includes("Wrong password")) return "Wrong password. Please try again.";
  return reason || "The login failed.";
}

// Levels in dB with one decimal; other units (vibration, weather) as the service rounded them.
export function formatValue(value, unit) {
  if (typeof value === "number") return unit === "dB" ? value.toFixed(1) : String(value);
  if (Array.isArray(value)) return value.map((v) => formatValue(v, unit)).join(" / ");
  if (value === null || value === undefined) return "–";
  return String(value);
}
