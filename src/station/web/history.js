// The history: the filtered list, one serial's view, and the health of
// the records and of the line's database.
"use strict";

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
  value = (value || "").trim();
  if (!value) return "";
  // "2026-12-14", "2026-12-14 08:00" or "2026-12-14T08:00", in local time.
  const found = /^(\d{4})-(\d{1,2})-(\d{1,2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2}))?)?$/.exec(value);
  if (!found) return "";
  const [, y, mo, d, h, mi, s] = found;
  const time = new Date(+y, +mo - 1, +d, +(h || 0), +(mi || 0), +(s || 0));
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
    // The release and the work order the flash was done under come first.
    const trace = [flash.release ? "release " + flash.release : "",
                   flash.workOrder ? "work order " + flash.workOrder : ""].filter(Boolean);
    row.appendChild(el("td", "packages", trace.concat(
      flash.packages.map((p) => `${p.slot} ${p.name} sha256:${p.sha256.slice(0, 16)}…`)).join("\n")));
    row.dataset.release = flash.release || "";
    const result = el("td");
    // "unrecorded": the flash ended, but its station could keep its end
    // nowhere before it was stopped.
    const unrecorded = flash.result === "unrecorded";
    result.appendChild(el("span", "badge result " + (unrecorded ? "interrupted" : flash.result),
      unrecorded ? "not recorded" : flash.result));
    if (flash.recorded === false) {
      row.dataset.recorded = "no";
      result.appendChild(el("div", "unrecorded", "not recorded yet"));
    }
    row.appendChild(result);
    const failure = el("td", "cause");
    failure.appendChild(el("div", "mono failure", flash.failure));
    if (flash.result === "failed" && flash.code) {
      failure.appendChild(el("div", "mono code", flash.code));
      if (flash.advice) failure.appendChild(el("div", "advice", flash.advice));
    }
    row.appendChild(failure);
    row.appendChild(el("td", "", duration(flash.durationMs)));
    row.appendChild(el("td", "station", flash.station || ""));
    const logCell = el("td");
    // A line record's id is the line database's: it asks by its uid, and
    // the station says when the log is kept on the station that flashed it.
    if (flash.result !== "running") {
      const get = el("button", "quiet history-log", "Log");
      get.type = "button";
      get.setAttribute("aria-label", `Log of flash ${flash.id} of ${flash.serial || flash.path}`);
      const line = data.source === "line";
      get.addEventListener("click", () => showHistoryLog(flash.id, line ? flash.uid : "", flash.serial));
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
