// The station page: devices, slots and progress arrive as server-sent
// events; actions are small JSON posts. Text from devices and files is
// only ever set as text, never as markup.
//
// The station's token comes in the address's fragment (#token=...), which
// the browser never sends. The page keeps it in this tab only and sends it
// in a header with every call: never in a cookie, which every other
// service on this host would receive.
//
// The page is seven plain scripts loaded in order and sharing one scope:
// api (the token, the calls, the page-wide state), slots, devices, history,
// events (the stream), release (a station locked to a release) and station
// (the start).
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

// The station refused the token, or the page has none: the station keeps
// another token (another token file) or this address was never its own.
// Say how to get the right one; the board, which the page cannot read,
// is not shown as empty.
function showStale() {
  stale = true;
  const link = document.getElementById("link");
  link.textContent = token ? "address out of date" : "no address token";
  link.className = "link down";
  document.getElementById("stale-why").textContent = token
    ? "This page's address is out of date: the station now keeps another token (it was started with another " +
      "token file, or its token file was made anew), or the address is not the one it printed."
    : "This page was opened without the station's token, so it cannot show the bench.";
  const note = document.getElementById("stale");
  note.hidden = false;
  if (typeof updateCount === "function") updateCount();
  if (typeof renderBoard === "function") renderBoard();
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
