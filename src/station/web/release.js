// A station locked to a release: the release in place of the package
// pickers (its packages with their digests, the models it is for), why it
// cannot be flashed now, and the devices whose model it does not name.
// Without a release: a package whose name does not fit its slot is flashed
// only after the operator confirms it.
"use strict";

state.release = { locked: false };

function releaseRow(cells) {
  const row = el("tr");
  for (const [text, cls] of cells) row.appendChild(el("td", cls || "", text));
  return row;
}

function takeRelease(data) {
  state.release = data || { locked: false };
  const locked = !!state.release.locked;
  document.getElementById("release-section").hidden = !locked;
  document.getElementById("firmware").hidden = locked;
  document.body.classList.toggle("release-mode", locked);
  if (!locked) return;
  const release = state.release.release;
  document.getElementById("release-id").textContent = release ? release.id : "none";
  const body = document.getElementById("release-packages");
  body.replaceChildren();
  for (const p of release ? release.packages : [])
    body.appendChild(releaseRow([[p.slot], [p.file, "mono"], [p.sha256, "mono digest"], [p.size + " bytes"]]));
  document.getElementById("release-models").textContent = release ? release.models.join(", ") : "";
  document.getElementById("release-notes").textContent =
    release && release.notes ? release.notes : "";
  document.getElementById("release-published").textContent =
    release ? "published " + release.published + " by " + release.publishedBy : "";
  const problem = document.getElementById("release-problem");
  problem.textContent = state.release.incomplete || state.release.problem || "";
  problem.hidden = !problem.textContent;
  for (const device of state.devices.values()) renderDevice(device);
}

// The reason a device is not flashed in release mode ("" when it may be).
function releaseBlock(device) {
  if (!state.release.locked) return "";
  const release = state.release.release;
  if (!release) return "no release to flash";
  if (device.model && !release.models.includes(device.model))
    return "blocked: model " + device.model + " is not in release " + release.id;
  return "";
}

// Called by renderDevice: a device the release is not for says so, and its
// Flash button is off.
function releaseNote(row, device) {
  const block = releaseBlock(device);
  row.classList.toggle("release-blocked", !!block);
  let note = row.querySelector(".release-block");
  if (!note) {
    note = el("div", "release-block");
    row.querySelector(".line").appendChild(note);
  }
  note.textContent = block && device.state !== "flashing" ? block : "";
  if (block && device.state !== "flashing") row.querySelector("button.flash").disabled = true;
  if (block && device.state === "idle") row.querySelector(".bigstate").textContent = "blocked";
}

// Without a release: the slots whose package is not named like one of the
// slot, confirmed by the operator before a flash; true to go on.
function confirmSlotNames() {
  if (state.release.locked) return true;
  const odd = [];
  for (const slot of SLOTS) {
    const warning = prefixWarning(slot, (state.slots[slot] || {}).package || "");
    if (warning) odd.push(warning);
  }
  if (!odd.length) return true;
  return window.confirm(odd.join("\n") + "\n\nFlash with these packages in these slots?");
}

handlers.release = (data) => takeRelease(data);
{
  const takeState = handlers.state;
  handlers.state = (data) => {
    takeState(data);
    state.workOrder = (data.workOrder || {}).code || "";
    takeRelease(data.release);
  };
}
