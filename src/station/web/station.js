// The station page: devices, slots and progress arrive as server-sent
// events; actions are small JSON posts. Text from devices and files is
// only ever set as text, never as markup.
//
// The station's token comes in the address's fragment (#token=...), which
// the browser never sends. The page keeps it in this tab only and sends it
// in a header with every call: never in a cookie, which every other
// service on this host would receive.
"use strict";

const SLOTS = ["BL", "AP", "CP", "CSC", "UMS"];
const state = { packages: [], slots: {}, devices: new Map() };
const TOKEN_KEY = "tavi4-station-token";
let token = "";
let stale = false;

function takeToken() {
  const found = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(location.hash);
  if (found) {
    token = found[1];
    try { sessionStorage.setItem(TOKEN_KEY, token); } catch (e) { /* kept in memory only */ }
    history.replaceState(null, "", location.pathname);  // out of the address bar
  } else {
    try { token = sessionStorage.getItem(TOKEN_KEY) || ""; } catch (e) { token = ""; }
  }
}

// The station refused the token: it was restarted (a new token) or this
// address was never its own. Say how to get the right one.
function showStale() {
  stale = true;
  const link = document.getElementById("link");
  link.textContent = "address out of date";
  link.className = "link down";
  const note = document.getElementById("stale");
  note.hidden = false;
}

async function api(path, options) {
  const init = Object.assign({ cache: "no-store" }, options || {});
  init.headers = Object.assign({ "X-Tavi4-Token": token }, init.headers || {});
  const response = await fetch(path, init);
  if (response.status === 403) showStale();
  return response;
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function say(text) {
  document.getElementById("message").textContent = text || "";
}

async function post(path, body) {
  const response = await api(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body || {}),
  });
  let data = {};
  try { data = await response.json(); } catch (e) { /* not JSON */ }
  if (!response.ok) throw new Error(data.error || response.statusText);
  return data;
}

// ---- firmware slots --------------------------------------------------------

function buildSlots() {
  const body = document.getElementById("slots");
  for (const slot of SLOTS) {
    const row = el("tr");
    row.dataset.slot = slot;
    row.appendChild(el("td", "", slot));
    const pick = el("td");
    const select = el("select");
    select.dataset.slot = slot;
    select.setAttribute("aria-label", "package for slot " + slot);
    select.addEventListener("focus", refreshPackages);
    // A package is chosen on an explicit commit: a click in the list,
    // Enter, or leaving the list. Arrow keys only browse.
    let browsing = false;
    select.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        browsing = false;
        commitSlot(slot, select);
      } else if (event.key.startsWith("Arrow") || event.key === "Home" || event.key === "End" ||
                 event.key === "PageUp" || event.key === "PageDown" || event.key.length === 1) {
        browsing = true;
      }
    });
    select.addEventListener("mousedown", () => { browsing = false; });
    select.addEventListener("change", () => {
      if (browsing) { markPending(slot, select); return; }
      commitSlot(slot, select);
    });
    select.addEventListener("blur", () => {
      browsing = false;
      commitSlot(slot, select);
    });
    pick.appendChild(select);
    pick.appendChild(el("div", "warning slot-warning"));
    pick.appendChild(el("div", "hint pending"));
    row.appendChild(pick);
    const verify = el("td", "verify");
    verify.appendChild(el("span", "badge empty slot-state", "empty"));
    verify.appendChild(el("div", "lines"));
    row.appendChild(verify);
    body.appendChild(row);
  }
}

function fillSelect(select, chosen) {
  const names = state.packages.slice();
  if (chosen && !names.includes(chosen)) names.push(chosen);
  const wanted = ["", ...names].join("\n");
  if (select.dataset.options !== wanted) {
    select.replaceChildren(el("option", "", "(none)"));
    select.firstChild.value = "";
    for (const name of names) {
      const option = el("option", "", name);
      option.value = name;
      select.appendChild(option);
    }
    select.dataset.options = wanted;
  }
  if (document.activeElement !== select || select.value !== chosen) select.value = chosen || "";
}

// The prefixes a package of each slot is named with.
const SLOT_PREFIXES = { BL: ["BL_"], AP: ["AP_"], CP: ["CP_"], CSC: ["CSC_", "HOME_CSC_"], UMS: ["UMS_", "HOME_CSC_"] };

function prefixWarning(slot, name) {
  if (!name) return "";
  const base = name.split("/").pop();
  if (SLOT_PREFIXES[slot].some((prefix) => base.startsWith(prefix))) return "";
  return `${base} is not named like a ${slot} package (${SLOT_PREFIXES[slot].join(" or ")}…): check the slot`;
}

function markPending(slot, select) {
  const row = select.closest("tr");
  const chosen = (state.slots[slot] || {}).package || "";
  row.querySelector(".pending").textContent =
    select.value !== chosen ? "Enter or leave the list to choose " + (select.value || "(none)") : "";
  row.querySelector(".slot-warning").textContent = prefixWarning(slot, select.value);
}

function commitSlot(slot, select) {
  const chosen = (state.slots[slot] || {}).package || "";
  select.closest("tr").querySelector(".pending").textContent = "";
  if (select.value !== chosen) choose(slot, select.value);
}

function renderSlots() {
  for (const slot of SLOTS) {
    const row = document.querySelector(`tr[data-slot="${slot}"]`);
    const info = state.slots[slot] || { package: "", state: "empty", lines: [], sha256: "" };
    const select = row.querySelector("select");
    // A package being browsed with the keys stays shown until committed.
    if (!(document.activeElement === select && row.querySelector(".pending").textContent)) {
      fillSelect(select, info.package);
      row.querySelector(".slot-warning").textContent = prefixWarning(slot, info.package);
    }
    const badge = row.querySelector(".slot-state");
    badge.className = "badge slot-state " + info.state;
    badge.textContent = info.state;
    let lines = (info.lines || []).join("\n");
    if (info.sha256) lines += (lines ? "\n" : "") + "sha256 " + info.sha256;
    // Which key the manifest check used, once a chosen package is checked.
    if (info.state === "verified" || info.state === "failed") {
      lines += (lines ? "\n" : "") + (info.verificationKey
        ? "manifests verified with key sha256 " + info.verificationKey
        : "this build has no verification key: no signed manifest verifies");
    }
    row.querySelector(".lines").textContent = lines;
  }
}

function takeSlots(list) {
  for (const slot of list) state.slots[slot.slot] = slot;
  renderSlots();
}

async function refreshPackages() {
  try {
    const response = await api("/api/state");
    const data = await response.json();
    state.packages = data.packages;
    renderSlots();
  } catch (e) { /* the event stream reports the link */ }
}

async function choose(slot, name) {
  say("");
  state.slots[slot] = { slot, package: name, state: name ? "verifying" : "empty", lines: [], sha256: "" };
  renderSlots();
  try {
    const data = await post("/api/choose", { slot, package: name });
    takeSlots(data.slots);
  } catch (e) {
    say(slot + ": " + e.message);
  }
}

// ---- devices ---------------------------------------------------------------

const STATE_WORDS = { idle: "ready", flashing: "flashing", done: "done", failed: "failed", unusable: "no access" };
let clockOffset = 0;  // this browser's clock minus the station's

function deviceLabel(device) {
  return device.serial ? "device " + device.serial : "device at " + device.path;
}

function deviceRow(path) {
  let row = document.querySelector(`#devices tr[data-path="${CSS.escape(path)}"]`);
  if (row) return row;
  row = el("tr");
  row.dataset.path = path;
  const stateCell = el("td", "state-cell");
  stateCell.appendChild(el("span", "bigstate"));
  stateCell.appendChild(el("span", "badge state sr-only"));
  row.appendChild(stateCell);
  row.appendChild(el("td", "mono serial"));
  row.appendChild(el("td", "model"));
  const actionCell = el("td", "actions");
  const button = el("button", "flash", "Flash");
  button.type = "button";
  button.addEventListener("click", () => flash(path));
  actionCell.appendChild(button);
  const logButton = el("button", "quiet show-log", "Log");
  logButton.type = "button";
  logButton.addEventListener("click", () => showDeviceLog(path));
  actionCell.appendChild(logButton);
  row.appendChild(actionCell);
  const progressCell = el("td", "progress");
  const bar = el("progress");
  bar.max = 100;
  bar.value = 0;
  progressCell.appendChild(bar);
  progressCell.appendChild(el("span", "percent"));
  progressCell.appendChild(el("div", "pace"));
  row.appendChild(progressCell);
  row.appendChild(el("td", "mono port"));
  row.appendChild(el("td", "mono path", path));
  row.appendChild(el("td", "line"));

  // Rows stay in port order (else path order).
  const body = document.getElementById("devices");
  const after = [...body.children].find((r) => r.dataset.path > path);
  body.insertBefore(row, after || null);
  return row;
}

function clock(seconds) {
  seconds = Math.max(0, Math.round(seconds));
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return m + ":" + String(s).padStart(2, "0");
}

// Elapsed time, rate and time left of a device's flash: from the
// station's own byte counts, shown once it says the rate is steady.
function paceText(device) {
  if (!device.startedMs) return "";
  const end = device.endedMs || (Date.now() - clockOffset);
  const parts = [clock((end - device.startedMs) / 1000)];
  if (device.bytesPerSecond >= 0 && device.state === "flashing") {
    parts.push((device.bytesPerSecond / 1e6).toFixed(1) + " MB/s");
    if (device.timeLeftSeconds >= 0) parts.push(clock(device.timeLeftSeconds) + " left");
  } else if (device.state === "done" && device.endedMs > device.startedMs && device.bytesSent) {
    parts.push((device.bytesSent / 1e3 / (device.endedMs - device.startedMs)).toFixed(1) + " MB/s");
  }
  return parts.join(" · ");
}

function renderDevice(device) {
  const row = deviceRow(device.path);
  row.classList.toggle("gone", !device.present);
  for (const name of Object.keys(STATE_WORDS)) row.classList.toggle("state-" + name, device.state === name);
  row.querySelector(".model").textContent = device.model;
  row.querySelector(".serial").textContent = device.serial;
  row.querySelector(".port").textContent = device.usbPort || "";
  row.dataset.key = device.key || device.path;
  const badge = row.querySelector(".state");
  badge.className = "badge state sr-only " + device.state;
  badge.textContent = device.state;
  row.querySelector(".bigstate").textContent = STATE_WORDS[device.state] || device.state;
  row.dataset.state = device.state;
  row.querySelector("progress").value = device.progress;
  row.querySelector(".percent").textContent = device.progress + " %";
  row.querySelector(".pace").textContent = paceText(device);
  const line = row.querySelector(".line");
  line.replaceChildren();
  if (device.state === "failed" && device.failure) {
    line.appendChild(el("span", "failure", device.failure));
    line.title = device.failure;
  } else if (device.state === "unusable") {
    line.textContent = device.note || "this user may not open the device (see the udev rule in the README)";
  } else {
    line.textContent = device.lastLine;
  }
  if (device.record) line.appendChild(el("div", "unrecorded", device.record));
  const button = row.querySelector("button.flash");
  const retry = device.state === "failed";
  button.textContent = retry ? "Retry" : "Flash";
  button.classList.toggle("retry", retry);
  button.setAttribute("aria-label", (retry ? "Retry " : "Flash ") + deviceLabel(device));
  button.disabled = device.state === "flashing" || device.state === "unusable" || !device.present;
  const logButton = row.querySelector("button.show-log");
  logButton.setAttribute("aria-label", "Log of " + deviceLabel(device));
  logButton.disabled = !device.logLines;
}

function announce(text) {
  const region = document.getElementById("announce");
  region.textContent = "";
  setTimeout(() => { region.textContent = text; }, 50);
}

let sound = false;
let audio = null;  // made on a click: browsers let a page sound only after one

function startAudio() {
  if (audio || !sound) return;
  try { audio = new (window.AudioContext || window.webkitAudioContext)(); } catch (e) { audio = null; }
}

function beep(ok) {
  if (!sound || !audio) return;
  try {
    if (audio.state === "suspended") audio.resume();
    const tone = audio.createOscillator();
    const gain = audio.createGain();
    tone.frequency.value = ok ? 880 : 220;
    tone.type = ok ? "sine" : "square";
    gain.gain.value = 0.15;
    tone.connect(gain).connect(audio.destination);
    tone.start();
    tone.stop(audio.currentTime + (ok ? 0.25 : 0.7));
  } catch (e) { /* no audio here */ }
}

function takeDevice(device) {
  if (device.nowMs) clockOffset = Date.now() - device.nowMs;
  const before = state.devices.get(device.path);
  state.devices.set(device.path, device);
  renderDevice(device);
  updateCount();
  const ended = before && before.state === "flashing" && device.state !== "flashing";
  if (ended || device.state === "flashing" && (!before || before.state !== "flashing")) loadHistorySoon();
  if (before && before.state !== device.state) {
    announce(`${deviceLabel(device)}: ${STATE_WORDS[device.state] || device.state}` +
             (device.state === "failed" && device.failure ? ": " + device.failure : ""));
    if (ended) beep(device.state === "done");
  }
}

function removeDevice(path) {
  state.devices.delete(path);
  const row = document.querySelector(`#devices tr[data-path="${CSS.escape(path)}"]`);
  if (row) row.remove();
  updateCount();
}

function updateCount() {
  const devices = [...state.devices.values()];
  const flashing = devices.filter((d) => d.state === "flashing");
  const present = devices.filter((d) => d.present).length;
  document.getElementById("device-count").textContent =
    `(${present} attached${flashing.length ? ", " + flashing.length + " flashing" : ""})`;
  document.getElementById("no-devices").hidden = devices.length > 0;
  const rate = flashing.reduce((sum, d) => sum + (d.bytesPerSecond > 0 ? d.bytesPerSecond : 0), 0);
  const sent = flashing.reduce((sum, d) => sum + (d.bytesSent || 0), 0);
  const total = flashing.reduce((sum, d) => sum + (d.bytesTotal || 0), 0);
  document.getElementById("bench").textContent = flashing.length
    ? `bench: ${(rate / 1e6).toFixed(1)} MB/s, ${(sent / 1e6).toFixed(0)} of ${(total / 1e6).toFixed(0)} MB` : "";
}

function takeCounts(counts) {
  const node = document.getElementById("counts");
  node.replaceChildren(el("span", "done-count", counts.done + " done"), document.createTextNode(" · "),
                       el("span", "failed-count", counts.failed + " failed"), document.createTextNode(" since start"));
}

function takeAutoFlash(on) {
  document.getElementById("auto-flash").checked = on;
  document.getElementById("auto-flash-on").hidden = !on;
}

async function setAutoFlash(event) {
  const on = event.currentTarget.checked;
  try { takeAutoFlash((await post("/api/auto-flash", { on })).on); } catch (e) { say(e.message); takeAutoFlash(!on); }
}

function showLog(title, lines) {
  document.getElementById("log-title").textContent = title;
  document.getElementById("log-lines").textContent = lines.join("\n");
  const dialog = document.getElementById("log-view");
  if (!dialog.open) dialog.showModal();
}

async function showDeviceLog(path) {
  try {
    const response = await api("/api/device-log?path=" + encodeURIComponent(path));
    if (!response.ok) throw new Error(await response.text());
    const data = await response.json();
    const device = state.devices.get(path) || { path, serial: "" };
    showLog("Log of the latest flash of " + deviceLabel(device), data.lines);
  } catch (e) { say("log: " + e.message); }
}

async function downloadHistoryLog(id) {
  try {
    const response = await api("/api/history-log?id=" + id);
    if (!response.ok) throw new Error((await response.text()).trim());
    const url = URL.createObjectURL(await response.blob());
    const save = el("a");
    save.href = url;
    save.download = "tavi4-flash-" + id + ".log";
    document.body.appendChild(save);
    save.click();
    save.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  } catch (e) { say("log: " + e.message); }
}

async function flash(path) {
  say("");
  try { await post("/api/flash", { path }); } catch (e) { say(e.message); }
}

async function flashAll() {
  say("");
  try { await post("/api/flash-all", {}); } catch (e) { say(e.message); }
}

async function clearGone() {
  try { await post("/api/clear", {}); } catch (e) { say(e.message); }
}

// ---- history ---------------------------------------------------------------

let historyTimer = null;
let historyAsked = 0;  // only the answer to the latest question is shown

function loadHistorySoon() {
  if (historyTimer) return;
  historyTimer = setTimeout(() => { historyTimer = null; loadHistory(); }, 150);
}

function duration(ms) {
  if (!ms) return "";
  const s = ms / 1000;
  return s < 60 ? s.toFixed(1) + " s" : Math.floor(s / 60) + " min " + Math.round(s % 60) + " s";
}

const LINE_REFRESH_MS = 5000;

// One serial's every flash, on any station (null: the filtered list).
let serialView = null;

function showSerial(serial) {
  serialView = serial;
  document.getElementById("serial-view-text").textContent = "Every flash of serial " + serial + ", on any station.";
  document.getElementById("serial-view").hidden = false;
  loadHistory();
}

function closeSerialView() {
  serialView = null;
  document.getElementById("serial-view").hidden = true;
  loadHistory();
}

// A time from a datetime-local field (the browser's local time) as the
// UTC text the records carry.
function utcText(value) {
  if (!value) return "";
  const time = new Date(value);
  return isNaN(time) ? "" : time.toISOString().slice(0, 19) + "Z";
}

function historyQuery() {
  const params = new URLSearchParams();
  if (serialView !== null) {
    params.set("serial", serialView);
    params.set("exact", "1");
  } else {
    const take = (name, id) => {
      const value = document.getElementById(id).value.trim();
      if (value) params.set(name, value);
    };
    take("serial", "serial-filter");
    take("station", "station-filter");
    take("result", "result-filter");
    const from = utcText(document.getElementById("from-filter").value);
    const to = utcText(document.getElementById("to-filter").value);
    if (from) params.set("from", from);
    if (to) params.set("to", to);
  }
  const text = params.toString();
  return text ? "?" + text : "";
}

async function loadHistory() {
  const query = historyQuery();
  document.getElementById("export-csv").href = "/api/history.csv" + query;
  const asked = ++historyAsked;
  let data;
  try {
    data = await (await api("/api/history" + query)).json();
  } catch (e) { return; }
  if (asked !== historyAsked) return;
  const source = document.getElementById("history-source");
  source.textContent = data.source === "line" ? "The line's history: every station's flashes."
    : state.lineConfigured ? "This station's own flashes (the line database does not answer)." : "";
  source.dataset.source = data.source || "local";
  const body = document.getElementById("history");
  body.replaceChildren();
  for (const flash of data.flashes) {
    const row = el("tr");
    row.dataset.id = flash.id;
    row.dataset.serial = flash.serial;
    row.dataset.result = flash.result;
    const started = el("td", "mono started", flash.started.replace("T", " ").replace("Z", ""));
    const when = new Date(flash.started);
    if (!isNaN(when)) started.appendChild(el("span", "local", when.toLocaleString()));
    row.appendChild(started);
    const serialCell = el("td", "mono serial");
    const serialLink = el("a", "serial-link", flash.serial);
    serialLink.href = "#";
    serialLink.title = "every flash of this serial";
    serialLink.addEventListener("click", (event) => { event.preventDefault(); showSerial(flash.serial); });
    serialCell.appendChild(serialLink);
    row.appendChild(serialCell);
    row.dataset.station = flash.station || "";
    row.appendChild(el("td", "", flash.model));
    row.appendChild(el("td", "mono", flash.path));
    row.appendChild(el("td", "packages",
      flash.packages.map((p) => `${p.slot} ${p.name} sha256:${p.sha256.slice(0, 16)}…`).join("\n")));
    const result = el("td");
    result.appendChild(el("span", "badge result " + flash.result, flash.result));
    if (flash.recorded === false) {
      row.dataset.recorded = "no";
      result.appendChild(el("div", "unrecorded", "not recorded yet"));
    }
    row.appendChild(result);
    row.appendChild(el("td", "mono failure", flash.failure));
    row.appendChild(el("td", "", duration(flash.durationMs)));
    row.appendChild(el("td", "station", flash.station || ""));
    const logCell = el("td");
    // A line record's id is the line database's: its log stays on its station.
    if (flash.result !== "running" && data.source !== "line") {
      const get = el("button", "quiet history-log", "Log");
      get.type = "button";
      get.setAttribute("aria-label", `Download the log of flash ${flash.id} of ${flash.serial || flash.path}`);
      get.addEventListener("click", () => downloadHistoryLog(flash.id));
      logCell.appendChild(get);
    }
    row.appendChild(logCell);
    body.appendChild(row);
  }
}

// ---- the history's health ----------------------------------------------------

function takeHistoryState(history) {
  const problem = document.getElementById("history-problem");
  problem.textContent = history && history.problem ? "History: " + history.problem : "";
  problem.hidden = !problem.textContent;
  loadHistorySoon();
}

function takeLineState(line) {
  state.lineConfigured = !!(line && line.configured);
  const notice = document.getElementById("line-notice");
  const text = line && line.notice ? line.notice : "";
  const changed = notice.textContent !== text;
  notice.textContent = text;
  notice.hidden = !text;
  if (changed) loadHistorySoon();
}

// ---- the event stream --------------------------------------------------------

const handlers = {
  state: (data) => {
    document.getElementById("firmware-dir").textContent = data.firmwareDir;
    state.packages = data.packages;
    takeSlots(data.slots);
    const paths = new Set(data.devices.map((d) => d.path));
    for (const path of [...state.devices.keys()]) if (!paths.has(path)) removeDevice(path);
    for (const device of data.devices) takeDevice(device);
    updateCount();
    takeHistoryState(data.history);
    if (data.counts) takeCounts(data.counts);
    takeAutoFlash(!!data.autoFlash);
    takeLineState(data.line);
    loadHistory();
  },
  counts: (data) => takeCounts(data),
  autoFlash: (data) => takeAutoFlash(data.on),
  device: (data) => takeDevice(data),
  removed: (data) => removeDevice(data.path),
  slots: (data) => takeSlots(data),
  history: (data) => takeHistoryState(data),
  line: (data) => takeLineState(data),
};

// One frame of the stream: "event: NAME" and "data: JSON" lines.
function dispatch(frame) {
  let event = "message";
  const data = [];
  for (const line of frame.split("\n")) {
    if (line.startsWith("event: ")) event = line.slice(7);
    else if (line.startsWith("data: ")) data.push(line.slice(6));
  }
  if (data.length && handlers[event]) handlers[event](JSON.parse(data.join("\n")));
}

// The station does not answer: the board greys out under a banner until
// it answers again.
function serverGone(gone) {
  document.body.classList.toggle("offline", gone);
  document.getElementById("server-gone").hidden = !gone;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The stream is read with fetch, so it carries the token in its header as
// every other call does.
async function connect() {
  const link = document.getElementById("link");
  let failures = 0;
  while (!stale) {
    try {
      const response = await api("/api/events");
      if (response.status === 403) return;
      if (!response.ok || !response.body) throw new Error(response.statusText);
      link.textContent = "live";
      link.className = "link up";
      serverGone(false);
      failures = 0;
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      let buffer = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const frame = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          dispatch(frame);
        }
      }
    } catch (e) { /* the station went away: try again */ }
    if (stale) return;
    failures += 1;
    serverGone(true);
    link.textContent = failures > 5 ? "reconnecting (the station does not answer)" : "reconnecting";
    link.className = "link down";
    await sleep(Math.min(500 * failures, 5000));
  }
}

async function exportCsv(event) {
  event.preventDefault();
  say("");
  try {
    const response = await api(event.currentTarget.getAttribute("href"));
    if (!response.ok) throw new Error(response.statusText);
    const url = URL.createObjectURL(await response.blob());
    const save = el("a");
    save.href = url;
    save.download = "tavi4-history.csv";
    document.body.appendChild(save);
    save.click();
    save.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  } catch (e) {
    say("export: " + e.message);
  }
}

// A new address opened in this tab (only its fragment differs, so the
// browser does not load the page again): start afresh with its token.
window.addEventListener("hashchange", () => {
  if (!/token=/.test(location.hash)) return;
  takeToken();
  location.reload();
});

document.addEventListener("DOMContentLoaded", () => {
  takeToken();
  buildSlots();
  document.getElementById("export-csv").addEventListener("click", exportCsv);
  document.getElementById("flash-all").addEventListener("click", flashAll);
  document.getElementById("clear-gone").addEventListener("click", clearGone);
  document.getElementById("serial-filter").addEventListener("input", loadHistory);
  document.getElementById("station-filter").addEventListener("input", loadHistory);
  for (const id of ["result-filter", "from-filter", "to-filter"])
    document.getElementById(id).addEventListener("change", loadHistory);
  document.getElementById("serial-view-close").addEventListener("click", closeSerialView);
  // The other stations of a line send no events here: their flashes are
  // looked for every few seconds.
  setInterval(() => {
    if (state.lineConfigured && !document.hidden) loadHistorySoon();
  }, LINE_REFRESH_MS);
  document.getElementById("auto-flash").addEventListener("change", setAutoFlash);
  const soundBox = document.getElementById("sound");
  try { sound = localStorage.getItem("tavi4-station-sound") === "on"; } catch (e) { sound = false; }
  soundBox.checked = sound;
  // A sound remembered from before starts with the first click on the page.
  document.addEventListener("click", startAudio);
  soundBox.addEventListener("change", () => {
    sound = soundBox.checked;
    startAudio();
    try { localStorage.setItem("tavi4-station-sound", sound ? "on" : "off"); } catch (e) { /* this tab only */ }
  });
  document.getElementById("log-close").addEventListener("click", () => document.getElementById("log-view").close());
  // Elapsed times move between events.
  setInterval(() => {
    for (const device of state.devices.values())
      if (device.state === "flashing") {
        const row = document.querySelector(`#devices tr[data-path="${CSS.escape(device.path)}"]`);
        if (row) row.querySelector(".pace").textContent = paceText(device);
      }
  }, 1000);
  updateCount();
  connect();
});
