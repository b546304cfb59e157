// The board of physical ports: a tile per USB port that keeps its place as
// devices come and go, readable from across the bench; the wall view (the
// tiles alone, full screen); the table as a second view; the scan field
// (a device's serial flashes it, a work order becomes the current one).
"use strict";

// ---- ports and tiles ---------------------------------------------------------

const VIEW_KEY = "tavi4-station-view";
const boardState = { ports: new Map(), workOrder: "", workOrderPattern: "" };

// "1-1.10" after "1-1.9": runs of digits compare as numbers.
function portOrder(a, b) {
  const split = (text) => text.match(/\d+|\D+/g) || [];
  const x = split(a);
  const y = split(b);
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    if (x[i] === y[i]) continue;
    const nx = /^\d/.test(x[i]);
    const ny = /^\d/.test(y[i]);
    if (nx && ny && Number(x[i]) !== Number(y[i])) return Number(x[i]) - Number(y[i]);
    return x[i] < y[i] ? -1 : 1;
  }
  return x.length - y.length;
}

// A device without a known port has a tile of its own while its row lasts.
function placeOf(device) {
  return device.usbPort ? device.usbPort : "path:" + device.path;
}

function takePort(port) {
  if (!port.port) return;
  boardState.ports.set(port.port, { done: port.done, failed: port.failed });
}

// The device a tile shows: the one attached there (a flashing one first),
// else the latest that left.
function deviceAt(place) {
  let best = null;
  const rank = (d) => (d.present ? 2e15 : 0) + (d.state === "flashing" ? 1e15 : 0) + Math.max(d.startedMs || 0, d.endedMs || 0);
  for (const device of state.devices.values()) {
    if (placeOf(device) !== place) continue;
    if (!best || rank(device) > rank(best)) best = device;
  }
  return best;
}

// What a tile says: its state (a class and a word) and a line beneath.
function tileState(device) {
  if (!device) return { name: "next", word: "ready for next", detail: "" };
  const who = device.serial || device.path;
  if (!device.present) {
    if (device.leftMidFlash) return { name: "left", word: "LEFT", detail: who + " left during its flash" };
    const last = device.state === "done" ? "done" : device.state === "failed" ? "failed" : "";
    return { name: "next", word: "ready for next", detail: last ? "last: " + who + " " + last : "" };
  }
  switch (device.state) {
    case "flashing": {
      // The station's estimate, counted down since it was sent.
      const since = device.nowMs ? Math.max(0, (Date.now() - clockOffset - device.nowMs) / 1000) : 0;
      const left = device.timeLeftSeconds >= 0 ? clock(device.timeLeftSeconds - since) + " left" : device.progress + " %";
      return { name: "flashing", word: "FLASHING", detail: left };
    }
    case "done": return { name: "done", word: "DONE - unplug", detail: who };
    case "failed": return { name: "failed", word: "FAILED", detail: device.advice || device.failure || "" };
    case "unusable": return { name: "unusable", word: "NO ACCESS", detail: device.note || "" };
    default: return { name: "ready", word: "READY", detail: who + (device.model ? " · " + device.model : "") };
  }
}

function tileFor(place) {
  const board = document.getElementById("board");
  let tile = board.querySelector(`.tile[data-place="${CSS.escape(place)}"]`);
  if (tile) return tile;
  tile = el("article", "tile");
  tile.dataset.place = place;
  if (!place.startsWith("path:")) tile.dataset.port = place;
  tile.setAttribute("aria-label", place.startsWith("path:") ? "device without a known port" : "port " + place);
  tile.appendChild(el("div", "tile-port mono", place.startsWith("path:") ? "port ?" : place));
  tile.appendChild(el("div", "tile-state"));
  tile.appendChild(el("div", "tile-detail"));
  const bar = el("progress", "tile-progress");
  bar.max = 100;
  tile.appendChild(bar);
  const foot = el("div", "tile-foot");
  foot.appendChild(el("span", "tile-counts"));
  const button = el("button", "tile-flash", "Flash");
  button.type = "button";
  button.addEventListener("click", () => { if (tile.dataset.path) flash(tile.dataset.path); });
  foot.appendChild(button);
  tile.appendChild(foot);
  // Ports in port order; tiles of devices without a port after them.
  const after = [...board.children].find((other) => {
    const a = other.dataset.place;
    const ap = a.startsWith("path:");
    const bp = place.startsWith("path:");
    if (ap !== bp) return ap;
    return portOrder(a, place) > 0;
  });
  board.insertBefore(tile, after || null);
  return tile;
}

function renderTile(place) {
  const tile = tileFor(place);
  const device = deviceAt(place);
  const shown = tileState(device);
  tile.dataset.state = shown.name;
  tile.className = "tile tile-" + shown.name;
  tile.dataset.path = device && device.present ? device.path : "";
  tile.dataset.serial = device ? device.serial : "";
  tile.querySelector(".tile-state").textContent = shown.word;
  tile.querySelector(".tile-detail").textContent = shown.detail;
  const bar = tile.querySelector(".tile-progress");
  bar.hidden = shown.name !== "flashing";
  bar.value = device ? device.progress : 0;
  const counts = boardState.ports.get(place) || { done: 0, failed: 0 };
  const countsNode = tile.querySelector(".tile-counts");
  countsNode.replaceChildren(el("span", "count-done", counts.done + " done"), document.createTextNode(" · "),
                             el("span", "count-failed", counts.failed + " failed"));
  countsNode.hidden = place.startsWith("path:");
  const button = tile.querySelector(".tile-flash");
  const offer = shown.name === "ready" || shown.name === "failed";
  button.hidden = !offer;
  button.textContent = shown.name === "failed" ? "Retry" : "Flash";
  if (device) button.setAttribute("aria-label", button.textContent + " " + deviceLabel(device));
}

// The wall's columns: as many as make the tiles fill the screen, each
// somewhat wider than tall.
function fitWall() {
  const count = document.querySelectorAll("#board .tile").length || 1;
  const columns = Math.max(1, Math.min(count, Math.round(Math.sqrt(count * innerWidth / innerHeight / 1.4))));
  document.getElementById("board").style.setProperty("--wall-columns", columns);
}

function renderBoard() {
  const places = new Set(boardState.ports.keys());
  for (const device of state.devices.values()) {
    places.add(placeOf(device));
    if (device.usbPort && !boardState.ports.has(device.usbPort))
      boardState.ports.set(device.usbPort, { done: 0, failed: 0 });
  }
  // A port stays once seen; a tile of a device without a port goes with it.
  for (const tile of [...document.querySelectorAll("#board .tile")])
    if (!places.has(tile.dataset.place)) tile.remove();
  for (const place of places) renderTile(place);
  // Not connected to the station, the page knows nothing of the bench: no
  // word of an empty one.
  document.getElementById("board-empty").hidden = places.size > 0 || stale;
  fitWall();
}

// ---- views ---------------------------------------------------------------------

function showView(view, remember) {
  document.body.classList.toggle("view-table", view === "table");
  document.body.classList.toggle("view-board", view !== "table");
  const toggle = document.getElementById("view-toggle");
  // The button names the view it switches to.
  toggle.textContent = view === "table" ? "Board view" : "Table view";
  if (remember) {
    try { localStorage.setItem(VIEW_KEY, view); } catch (e) { /* this tab only */ }
  }
}

function currentView() {
  return document.body.classList.contains("view-table") ? "table" : "board";
}

// The wall view: the tiles alone, as large as the screen allows, full
// screen where the browser lets the page; Escape (or w again) leaves it.
function setWall(on) {
  document.body.classList.toggle("wall", on);
  const button = document.getElementById("wall-view");
  button.setAttribute("aria-pressed", on ? "true" : "false");
  button.querySelector(".wall-label").textContent = on ? "Leave wall view" : "Wall view";
  try {
    if (on && document.fullscreenEnabled && !document.fullscreenElement)
      document.documentElement.requestFullscreen().catch(() => { /* the layout alone */ });
    else if (!on && document.fullscreenElement) document.exitFullscreen().catch(() => {});
  } catch (e) { /* the layout alone */ }
}

// On a narrow screen the slots fold under their heading, below the
// devices; a button opens them.
function buildFold() {
  const section = document.getElementById("firmware");
  const heading = section.querySelector("h2");
  const button = el("button", "quiet fold", "show");
  button.type = "button";
  button.id = "firmware-fold";
  button.setAttribute("aria-expanded", "false");
  button.setAttribute("aria-controls", "firmware");
  button.addEventListener("click", () => {
    const folded = section.classList.toggle("folded");
    button.setAttribute("aria-expanded", folded ? "false" : "true");
    button.textContent = folded ? "show" : "hide";
  });
  heading.appendChild(document.createTextNode(" "));
  heading.appendChild(button);
  section.classList.add("folded");
}

// ---- scanning ------------------------------------------------------------------

function takeWorkOrder(order) {
  if (!order) return;
  boardState.workOrder = order.code || "";
  boardState.workOrderPattern = order.pattern || "";
  const node = document.getElementById("work-order");
  node.textContent = boardState.workOrder ? "Work order " + boardState.workOrder : "No work order";
  node.classList.toggle("none", !boardState.workOrder);
  document.getElementById("scan").title = "a device's serial, or a work order (" + boardState.workOrderPattern + ")";
}

function scanSays(text, ok) {
  const node = document.getElementById("scan-message");
  node.textContent = text;
  node.classList.toggle("ok", !!ok);
}

async function scan(event) {
  event.preventDefault();
  const field = document.getElementById("scan");
  const code = field.value;
  field.value = "";
  try {
    const answer = await post("/api/scan", { code });
    scanSays(answer.message, true);
  } catch (e) {
    scanSays(e.message, false);
  }
  field.focus();
}

// ---- start ---------------------------------------------------------------------

// The board follows every event that changes a device or a port.
for (const name of ["state", "device", "removed"]) {
  const inner = handlers[name];
  handlers[name] = (data) => {
    if (name === "state") {
      boardState.ports.clear();
      for (const port of data.ports || []) takePort(port);
      takeWorkOrder(data.workOrder);
    }
    inner(data);
    renderBoard();
  };
}
handlers.port = (data) => {
  takePort(data);
  renderBoard();
};
handlers.workOrder = (data) => takeWorkOrder(data);

document.addEventListener("DOMContentLoaded", () => {
  let view = "board";
  try { view = localStorage.getItem(VIEW_KEY) === "table" ? "table" : "board"; } catch (e) { view = "board"; }
  showView(view, false);
  buildFold();
  document.getElementById("view-toggle").addEventListener("click",
    () => showView(currentView() === "table" ? "board" : "table", true));
  document.getElementById("wall-view").addEventListener("click", () => setWall(!document.body.classList.contains("wall")));
  addEventListener("resize", fitWall);
  document.addEventListener("fullscreenchange", () => {
    if (!document.fullscreenElement && document.body.classList.contains("wall")) setWall(false);
  });
  document.getElementById("scan-form").addEventListener("submit", scan);
  // Keys of the page: s (or /) to the scan field, w for the wall view,
  // Escape out of it. Not while typing in a field.
  document.addEventListener("keydown", (event) => {
    if (event.ctrlKey || event.altKey || event.metaKey) return;
    const target = event.target;
    const typing = target && (/^(INPUT|SELECT|TEXTAREA)$/.test(target.tagName) || target.isContentEditable);
    if (event.key === "Escape" && document.body.classList.contains("wall")) {
      setWall(false);
      return;
    }
    if (typing || document.querySelector("dialog[open]")) return;
    if (event.key === "s" || event.key === "/") {
      event.preventDefault();
      document.getElementById("scan").focus();
    } else if (event.key === "w") {
      event.preventDefault();
      setWall(!document.body.classList.contains("wall"));
    }
  });
  // Time left moves between events.
  setInterval(() => {
    for (const tile of document.querySelectorAll("#board .tile-flashing")) renderTile(tile.dataset.place);
  }, 1000);
});
