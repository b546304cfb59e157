// The page's start: the buttons, the filters and the stream.
"use strict";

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
  // A sound remembered from before starts with the first click on the page
  // (or at once, where the browser allows it); until then the page says so.
  document.addEventListener("click", startAudio);
  document.addEventListener("keydown", startAudio);
  startAudio();
  soundBox.addEventListener("change", () => {
    sound = soundBox.checked;
    startAudio();
    try { localStorage.setItem("tavi4-station-sound", sound ? "on" : "off"); } catch (e) { /* this tab only */ }
  });
  document.getElementById("log-close").addEventListener("click", closeLog);
  document.getElementById("log-download").addEventListener("click", downloadShownLog);
  // The focus goes back to the Log button that opened the view.
  document.getElementById("log-view").addEventListener("close", () => {
    if (logOpener && document.contains(logOpener)) logOpener.focus();
    logOpener = null;
  });
  document.getElementById("sound-blocked").addEventListener("click", startAudio);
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
