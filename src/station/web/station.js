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
    select.addEventListener("focus", refreshPackages);
    select.addEventListener("change", () => choose(slot, select.value));
    pick.appendChild(select);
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

function renderSlots() {
  for (const slot of SLOTS) {
    const row = document.querySelector(`tr[data-slot="${slot}"]`);
    const info = state.slots[slot] || { package: "", state: "empty", lines: [], sha256: "" };
    fillSelect(row.querySelector("select"), info.package);
    const badge = row.querySelector(".slot-state");
    badge.className = "badge slot-state " + info.state;
    badge.textContent = info.state;
    let lines = (info.lines || []).join("\n");
    if (info.sha256) lines += (lines ? "\n" : "") + "sha256 " + info.sha256;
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

function deviceRow(path) {
  let row = document.querySelector(`#devices tr[data-path="${CSS.escape(path)}"]`);
  if (row) return row;
  row = el("tr");
  row.dataset.path = path;
  row.appendChild(el("td", "mono path", path));
  row.appendChild(el("td", "model"));
  row.appendChild(el("td", "mono serial"));
  const stateCell = el("td");
  stateCell.appendChild(el("span", "badge state"));
  row.appendChild(stateCell);
  const progressCell = el("td", "progress");
  const bar = el("progress");
  bar.max = 100;
  bar.value = 0;
  progressCell.appendChild(bar);
  progressCell.appendChild(el("span", "percent"));
  row.appendChild(progressCell);
  row.appendChild(el("td", "line"));
  const actionCell = el("td");
  const button = el("button", "flash", "Flash");
  button.type = "button";
  button.addEventListener("click", () => flash(path));
  actionCell.appendChild(button);
  row.appendChild(actionCell);

  // Rows stay in path order.
  const body = document.getElementById("devices");
  const after = [...body.children].find((r) => r.dataset.path > path);
  body.insertBefore(row, after || null);
  return row;
}

function renderDevice(device) {
  const row = deviceRow(device.path);
  row.classList.toggle("gone", !device.present);
  row.querySelector(".model").textContent = device.model;
  row.querySelector(".serial").textContent = device.serial;
  const badge = row.querySelector(".state");
  badge.className = "badge state " + device.state;
  badge.textContent = device.state;
  row.dataset.state = device.state;
  row.querySelector("progress").value = device.progress;
  row.querySelector(".percent").textContent = device.progress + " %";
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
  row.querySelector("button.flash").disabled =
    device.state === "flashing" || device.state === "unusable" || !device.present;
}

function takeDevice(device) {
  const before = state.devices.get(device.path);
  state.devices.set(device.path, device);
  renderDevice(device);
  updateCount();
  const ended = before && before.state === "flashing" && device.state !== "flashing";
  if (ended || device.state === "flashing" && (!before || before.state !== "flashing")) loadHistorySoon();
}

function removeDevice(path) {
  state.devices.delete(path);
  const row = document.querySelector(`#devices tr[data-path="${CSS.escape(path)}"]`);
  if (row) row.remove();
  updateCount();
}

function updateCount() {
  const devices = [...state.devices.values()];
  const flashing = devices.filter((d) => d.state === "flashing").length;
  const present = devices.filter((d) => d.present).length;
  document.getElementById("device-count").textContent =
    `(${present} attached${flashing ? ", " + flashing + " flashing" : ""})`;
  document.getElementById("no-devices").hidden = devices.length > 0;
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
    row.appendChild(el("td", "mono", flash.started.replace("T", " ").replace("Z", "")));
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
    takeLineState(data.line);
    loadHistory();
  },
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
  updateCount();
  connect();
});
