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
  button.addEventListener("click", () => flash(path));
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
  const advice = row.querySelector(".advice");
  advice.textContent = retry && device.advice ? device.advice : "";
  advice.dataset.code = retry ? device.code || "" : "";
  advice.title = retry && device.code ? "cause: " + device.code : "";
  const logButton = row.querySelector("button.show-log");
  logButton.setAttribute("aria-label", "Log of " + deviceLabel(device));
  logButton.disabled = !device.logLines;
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

async function downloadHistoryLog(id, uid) {
  try {
    const response = await api(uid ? "/api/history-log?uid=" + encodeURIComponent(uid) : "/api/history-log?id=" + id);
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
