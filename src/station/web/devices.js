// The devices: their rows, progress, logs, sound and the flash buttons.
"use strict";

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
  // While its device flashes the button is only marked unavailable, not
  // disabled: a disabled button loses the focus, and a keyboard user
  // would be thrown back to the top of the page.
  button.addEventListener("click", () => {
    if (button.getAttribute("aria-disabled") !== "true") flash(path);
  });
  actionCell.appendChild(button);
  const logButton = el("button", "quiet show-log", "Log");
  logButton.type = "button";
  logButton.addEventListener("click", () => showDeviceLog(path));
  actionCell.appendChild(logButton);
  // Beside Retry: what the operator can do about the failure, in the words
  // of the station's cause table.
  actionCell.appendChild(el("div", "advice"));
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
  const bar = row.querySelector("progress");
  bar.value = device.progress;
  bar.setAttribute("aria-label", "Progress of " + deviceLabel(device));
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
  button.disabled = device.state === "unusable" || !device.present;
  button.setAttribute("aria-disabled", device.state === "flashing" && !button.disabled ? "true" : "false");
  const advice = row.querySelector(".advice");
  advice.textContent = retry && device.advice ? device.advice : "";
  advice.dataset.code = retry ? device.code || "" : "";
  advice.title = retry && device.code ? "cause: " + device.code : "";
  const logButton = row.querySelector("button.show-log");
  logButton.setAttribute("aria-label", "Log of " + deviceLabel(device));
  logButton.disabled = !device.logLines && !device.historyId;
  releaseNote(row, device);
}

function announce(text) {
  const region = document.getElementById("announce");
  region.textContent = "";
  setTimeout(() => { region.textContent = text; }, 50);
}

let sound = false;
let audio = null;  // made on a click: browsers let a page sound only after one

function startAudio() {
  if (!sound) {
    soundNote();
    return;
  }
  if (!audio) {
    try { audio = new (window.AudioContext || window.webkitAudioContext)(); } catch (e) { audio = null; }
  }
  if (audio && audio.state === "suspended") audio.resume().then(soundNote, soundNote);
  soundNote();
}

// Sound switched on (remembered from before a reload) while the browser
// keeps the page silent until it is clicked: the page says so.
function soundNote() {
  const blocked = sound && (!audio || audio.state !== "running");
  document.getElementById("sound-blocked").hidden = !blocked;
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

// The bench's run: the devices flashed since the bench was last idle. Its
// totals stay in sight once it has ended, until the next run begins.
let benchRun = null;
let benchFromLoad = false;  // made of the devices a loaded page found flashed

function takeDevice(device) {
  if (device.nowMs) clockOffset = Date.now() - device.nowMs;
  const before = state.devices.get(device.path);
  if (!before && device.startedMs && (!benchRun || benchFromLoad)) {
    // A page loaded after a run began: the devices it finds flashed.
    if (!benchRun) benchRun = new Set();
    benchFromLoad = true;
    benchRun.add(device.path);
  } else if (device.state === "flashing" && (!before || before.state !== "flashing")) {
    const others = [...state.devices.values()].some((d) => d.path !== device.path && d.state === "flashing");
    if (!benchRun || !others) benchRun = new Set();
    benchFromLoad = false;
    benchRun.add(device.path);
  }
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
  if (stale) {
    document.getElementById("device-count").textContent = "(not connected)";
    document.getElementById("no-devices").hidden = true;
  }
  document.getElementById("bench").textContent = benchText(flashing);
}

// The bench as a whole: while it flashes, its rate, bytes of the run and
// the time until its last device is done; after, what the run did.
function benchText(flashing) {
  const run = benchRun ? [...benchRun].map((p) => state.devices.get(p)).filter(Boolean) : [];
  if (!run.length) return "";
  const sent = run.reduce((sum, d) => sum + (d.bytesSent || 0), 0);
  const total = run.reduce((sum, d) => sum + (d.bytesTotal || 0), 0);
  if (flashing.length) {
    const rate = flashing.reduce((sum, d) => sum + (d.bytesPerSecond > 0 ? d.bytesPerSecond : 0), 0);
    const lefts = flashing.map((d) => d.timeLeftSeconds);
    const left = lefts.every((s) => s >= 0) ? ", " + clock(Math.max(...lefts)) + " left" : "";
    return `bench: ${flashing.length} flashing, ${(rate / 1e6).toFixed(1)} MB/s, ` +
           `${(sent / 1e6).toFixed(0)} of ${(total / 1e6).toFixed(0)} MB${left}`;
  }
  const done = run.filter((d) => d.state === "done").length;
  const failed = run.filter((d) => d.state === "failed").length;
  const began = Math.min(...run.map((d) => d.startedMs || Infinity));
  const ended = Math.max(...run.map((d) => d.endedMs || 0));
  const took = ended > began ? " in " + clock((ended - began) / 1000) : "";
  return `bench: last run ${run.length} ${run.length === 1 ? "device" : "devices"}: ${done} done, ` +
         `${failed} failed, ${(sent / 1e6).toFixed(0)} MB${took}`;
}

function takeCounts(counts) {
  const node = document.getElementById("counts");
  node.replaceChildren(el("span", "done-count", counts.done + " done"), document.createTextNode(" · "),
                       el("span", "failed-count", counts.failed + " failed"), document.createTextNode(" since start"));
  // A device flashed again counts once, by its latest end; the flashes
  // after a device's first are counted apart.
  const retries = counts.retries || 0;
  if (retries) node.appendChild(el("span", "retry-count", ` · ${retries} ${retries === 1 ? "retry" : "retries"}`));
}

function takeAutoFlash(on) {
  document.getElementById("auto-flash").checked = on;
  document.getElementById("auto-flash-on").hidden = !on;
}

async function setAutoFlash(event) {
  const on = event.currentTarget.checked;
  try { takeAutoFlash((await post("/api/auto-flash", { on })).on); } catch (e) { say(e.message); takeAutoFlash(!on); }
}

// The one Log view of rows and history alike: a flash's ticket (its
// header and timestamped log), with a button that saves it as a file.
// A flash still running shows its log so far.
let shownLog = null;  // { text, fileName } in the view
let logOpener = null;  // the control the view gives the focus back to

function showLog(title, text, fileName) {
  document.getElementById("log-title").textContent = title;
  document.getElementById("log-lines").textContent = text;
  shownLog = { text, fileName };
  const dialog = document.getElementById("log-view");
  if (!dialog.open) {
    logOpener = document.activeElement;
    dialog.showModal();
  }
}

function downloadShownLog() {
  if (!shownLog) return;
  const url = URL.createObjectURL(new Blob([shownLog.text], { type: "text/plain" }));
  const save = el("a");
  save.href = url;
  save.download = shownLog.fileName;
  document.body.appendChild(save);
  save.click();
  save.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function closeLog() {
  document.getElementById("log-view").close();
}

// The file name the station gives a ticket (Content-Disposition).
function attachmentName(response, fallback) {
  const found = /filename="([^"]+)"/.exec(response.headers.get("Content-Disposition") || "");
  return found ? found[1] : fallback;
}

async function showTicket(query, title) {
  const response = await api("/api/ticket?" + query);
  if (!response.ok) throw new Error((await response.text()).trim());
  showLog(title, await response.text(), attachmentName(response, "tavi4-ticket.txt"));
}

async function showDeviceLog(path) {
  const device = state.devices.get(path) || { path, serial: "" };
  try {
    if (device.historyId && device.state !== "flashing") {
      await showTicket("id=" + device.historyId, "Ticket of the latest flash of " + deviceLabel(device));
      return;
    }
    const response = await api("/api/device-log?path=" + encodeURIComponent(path));
    if (!response.ok) throw new Error(await response.text());
    const data = await response.json();
    showLog("Log of the latest flash of " + deviceLabel(device), data.lines.join("\n"),
            "tavi4-log-" + (device.serial || "device") + ".txt");
  } catch (e) { say("log: " + e.message); }
}

async function showHistoryLog(id, uid, serial) {
  try {
    await showTicket(uid ? "uid=" + encodeURIComponent(uid) : "id=" + id,
                     "Ticket of flash " + id + (serial ? " of device " + serial : ""));
  } catch (e) { say("log: " + e.message); }
}

async function flash(path) {
  say("");
  if (!confirmSlotNames()) return;
  try { await post("/api/flash", { path }); } catch (e) { say(e.message); }
}

async function flashAll() {
  say("");
  if (!confirmSlotNames()) return;
  try { await post("/api/flash-all", {}); } catch (e) { say(e.message); }
}

async function clearGone() {
  try { await post("/api/clear", {}); } catch (e) { say(e.message); }
}
