// The event stream and what each event changes.
"use strict";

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
    takeStopping(data.stopping);
    loadHistory();
  },
  counts: (data) => takeCounts(data),
  autoFlash: (data) => takeAutoFlash(data.on),
  device: (data) => takeDevice(data),
  removed: (data) => removeDevice(data.path),
  slots: (data) => takeSlots(data),
  history: (data) => takeHistoryState(data),
  line: (data) => takeLineState(data),
  stopping: (data) => takeStopping(data),
};

// The station was asked to stop: it finishes the flashes that run, then
// ends (and the page says it is not running).
function takeStopping(stopping) {
  const banner = document.getElementById("station-stopping");
  if (!stopping) {
    banner.hidden = true;
    return;
  }
  const n = stopping.running;
  banner.textContent = "station stopping: finishing " + n + (n === 1 ? " flash" : " flashes") + ", do not unplug";
  banner.hidden = false;
}

// Frames dispatched so far: a state asked for is stale once a frame came
// while it was on its way (the frames carry everything after it).
let framesSeen = 0;

// One frame of the stream: "event: NAME" and "data: JSON" lines.
function dispatch(frame) {
  framesSeen += 1;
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
  if (gone) document.getElementById("station-stopping").hidden = true;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The link as the page shows it: live, or reconnecting after failures.
function showLink(up, failures) {
  const link = document.getElementById("link");
  serverGone(!up);
  if (up) {
    link.textContent = "live";
    link.className = "link up";
  } else {
    link.textContent = failures > 5 ? "reconnecting (the station does not answer)" : "reconnecting";
    link.className = "link down";
  }
}

// One event stream per browser: a browser opens only a few connections to
// one host, and each open stream holds one. The tab that holds the lock
// (the leader) reads the stream and passes every frame and its link state
// to the station's other tabs on a broadcast channel; when it closes, the
// next tab takes the lock and the stream. Without locks or channels (an
// address that is not a secure context) every tab reads its own.
const EVENTS = "tavi4-station-events";
let channel = null;
let leading = false;

function share(message) {
  if (channel && leading) channel.postMessage(message);
}

// The stream is read with fetch, so it carries the token in its header as
// every other call does.
async function stream() {
  let failures = 0;
  while (!stale) {
    try {
      const response = await api("/api/events");
      if (response.status === 403) return;
      if (!response.ok || !response.body) throw new Error(response.statusText);
      failures = 0;
      showLink(true, 0);
      share({ link: true, failures: 0 });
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
          share({ frame });
        }
      }
    } catch (e) { /* the station went away: try again */ }
    if (stale) return;
    failures += 1;
    showLink(false, failures);
    share({ link: false, failures });
    await sleep(Math.min(500 * failures, 5000));
  }
}

// A tab that follows: the state from a call of its own until the leader's
// frames come (and whenever it cannot tell).
async function followState() {
  const seen = framesSeen;
  try {
    const response = await api("/api/state");
    if (!response.ok) throw new Error(response.statusText);
    const state = await response.json();
    // A frame that came meanwhile is as new as this answer or newer: the
    // leader's frames begin with the whole state, so nothing is missed.
    if (framesSeen === seen) handlers.state(state);
    if (!leading) showLink(true, 0);
  } catch (e) {
    if (!leading) showLink(false, 1);
  }
}

function connect() {
  try {
    if (navigator.locks && typeof BroadcastChannel === "function") channel = new BroadcastChannel(EVENTS);
  } catch (e) {
    channel = null;
  }
  if (!channel) return stream();
  channel.onmessage = (message) => {
    if (leading || stale) return;
    const data = message.data || {};
    if (typeof data.frame === "string") {
      dispatch(data.frame);
    } else if (typeof data.link === "boolean") {
      showLink(data.link, data.failures || 0);
      if (data.link) followState();
    }
  };
  const lead = () => {
    leading = true;
    return stream();
  };
  // The first tab leads at once; a later one follows (and queues to lead).
  navigator.locks.request(EVENTS, { ifAvailable: true }, (lock) => {
    if (lock) return lead();
    followState();
    navigator.locks.request(EVENTS, lead);
    return undefined;
  }).catch(() => {
    if (!leading) lead();
  });
}
