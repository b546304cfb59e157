// The firmware slots: the package of each, chosen and verified.
"use strict";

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
      } else if (event.key === "Escape" && browsing) {
        // Esc cancels the package being browsed: the chosen one is back.
        event.preventDefault();
        browsing = false;
        cancelSlot(slot, select);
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

function cancelSlot(slot, select) {
  select.value = (state.slots[slot] || {}).package || "";
  markPending(slot, select);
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
