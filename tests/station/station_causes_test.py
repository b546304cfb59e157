#!/usr/bin/python3
"""Each way an emulated device can fail a flash ends with its own stable
cause code, everywhere the station keeps or shows it:

  station_causes_test.py --station BIN --mkpackage TOOL

One tavi4-station over emulated devices, recording into a real PostgreSQL
server (Debian's, started as an unprivileged user in a scratch folder) as
the line. A device that vanishes mid-run, one that refuses, one that stops
answering, one whose partition table lacks the images, one of another
model, and a healthy one are each flashed twice. The code (with detail and
the device's answer) must be the same both times and differ between the
classes: in the station's journal, its history (JSON and CSV), the line
database and its view, and /metrics; the page shows the advice beside
Retry and in the history's row (a real browser).
"""

import argparse
import csv
import io
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_browser_test import Station, browser, check, step, wait_until  # noqa: E402
from station_line_test import Postgres, api, eventually, idle, metrics  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402

ROUNDS = 2
# serial: (how the bench makes it fail, the code it must end with, a piece
# of the detail, the device's answer)
CASES = {
    "CLS-BREAK": ("break", "device_unplugged", "", ""),
    "CLS-REFUSE": ("refuse", "device_refused", "102/3", "FAIL! (Size)"),
    "CLS-SILENT": ("silent", "device_timeout", "102/2", ""),
    "CLS-PIT": ("pit", "pit_lacks_partition", "boot.img", ""),
    "CLS-MODEL": ("model", "model_not_in_package", "EMU-2000", ""),
}
HEALTHY = "CLS-OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--station", required=True)
    parser.add_argument("--mkpackage", required=True)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tavi4-causes-")
    station = pg = driver = None
    try:
        firmware = os.path.join(work, "firmware")
        os.makedirs(firmware)
        images = []
        for name in ["boot.img", "system.img"]:
            images.append(os.path.join(work, name))
            with open(images[-1], "wb") as f:
                f.write(os.urandom(2 * 1048576 + 4321))
        # With a manifest: its model is what a device is checked against.
        subprocess.run([sys.executable, args.mkpackage, "-o", os.path.join(firmware, "AP_causes.tar.md5")] + images,
                       check=True)
        step("starting PostgreSQL")
        pg = Postgres(work)
        journal = os.path.join(work, "causes.sqlite")
        station = Station(args.station, firmware, pg.uri,
                          ["--journal", journal, "--station-name", "causes", "--emulate-devices", "0",
                           "--emulate-us-per-mib", "2000"])
        api(station, "/api/choose", {"slot": "AP", "package": "AP_causes.tar.md5"})
        eventually("the package verified", lambda: any(s["slot"] == "AP" and s["state"] == "verified"
                                                        for s in api(station, "/api/state")["slots"]))
        paths = {}
        for serial in list(CASES) + [HEALTHY]:
            answer = station.command("plug " + serial)
            paths[serial] = answer.rsplit(" at ", 1)[1].strip()
        for serial, (how, _, _, _) in CASES.items():
            answer = station.command("fail %s %s" % (serial, how))
            check("will fail" in answer, answer)

        rows_seen = {}
        for round_ in range(ROUNDS):
            step("round %d: every device flashed" % (round_ + 1))
            eventually("devices listed", lambda: len(api(station, "/api/state")["devices"]) == len(paths))
            for path in paths.values():
                api(station, "/api/flash", {"path": path})
            eventually("every flash ended", lambda: idle(station)
                       and all(d["state"] != "idle" for d in api(station, "/api/state")["devices"]))
            for device in api(station, "/api/state")["devices"]:
                serial = device["serial"]
                if serial == HEALTHY:
                    check(device["state"] == "done" and device["code"] == "" and device["advice"] == "",
                          "the healthy device: %r" % device)
                    continue
                code = CASES[serial][1]
                check(device["state"] == "failed", "%s failed: %r" % (serial, device))
                check(device["code"] == code, "%s: code %r, not %r (%s)" % (serial, device["code"], code,
                                                                            device["failure"]))
                check(device["advice"], "%s: advice on the row" % serial)
                rows_seen.setdefault(serial, set()).add((device["code"], device["advice"]))
        check(all(len(seen) == 1 for seen in rows_seen.values()), "the same code and advice twice: %r" % rows_seen)
        advice = {serial: next(iter(seen))[1] for serial, seen in rows_seen.items()}
        check(len(set(advice.values())) == len(CASES), "advice of its own for each class: %r" % advice)

        step("the journal keeps code, detail and answer")
        with sqlite3.connect(journal) as db:
            local = db.execute("SELECT serial, result, code, detail, answer FROM flashes ORDER BY id").fetchall()
        check(len(local) == ROUNDS * (len(CASES) + 1), "every flash in the journal: %r" % local)
        for serial, result, code, detail, answer in local:
            if serial == HEALTHY:
                check((result, code) == ("done", "ok"), "healthy in the journal: %r" % ((result, code),))
                continue
            _, want, piece, want_answer = CASES[serial]
            check(result == "failed" and code == want, "%s in the journal: %s %s" % (serial, result, code))
            check(piece in detail, "%s: detail %r holds %r" % (serial, detail, piece))
            check(answer == want_answer, "%s: answer %r" % (serial, answer))

        step("the line database and its views")
        eventually("nothing waits for the line", lambda: api(station, "/api/state")["line"]["waiting"] == 0)
        line = [r.split("|") for r in pg.query("SELECT serial, code, answer FROM flashes ORDER BY seq").splitlines()]
        check(sorted(map(tuple, line)) == sorted((s, c, a) for s, _, c, _, a in local),
              "the line holds the journal's codes: %r" % line)
        history = api(station, "/api/history")
        check(history["source"] == "line", "the history read from the line")
        for flash in history["flashes"]:
            if flash["serial"] == HEALTHY:
                continue
            check(flash["code"] == CASES[flash["serial"]][1] and flash["advice"] == advice[flash["serial"]],
                  "the line's view of %s: %r" % (flash["serial"], flash))
            check(flash["answer"] == CASES[flash["serial"]][3], "the answer in the view: %r" % flash)
        status, _, text = station.request("GET", "/api/history.csv")
        check(status == 200, "history.csv: %d" % status)
        table = list(csv.DictReader(io.StringIO(text)))
        check(len(table) == len(local), "every flash in the CSV: %d" % len(table))
        for row in table:
            want = "ok" if row["serial"] == HEALTHY else CASES[row["serial"]][1]
            check(row["code"] == want, "CSV of %s: code %r" % (row["serial"], row["code"]))

        step("/metrics counts the failed flashes by code")
        text = metrics(station)
        for serial, (_, code, _, _) in CASES.items():
            line_ = 'tavi4_flashes_failed_total{station="causes",code="%s"} %d' % (code, ROUNDS)
            check(line_ in text, "%s in the metrics: %s" % (line_, text))
        check('tavi4_flashes_total{station="causes",result="failed"} %d' % (ROUNDS * len(CASES)) in text,
              "the failed flashes by result stay: " + text)
        check(not re.search(r'tavi4_flashes_failed_total\{[^}]*code="ok"', text), "no ok among the failures")

        step("the page: advice beside Retry, and in the history's row")
        driver = browser(os.path.join(work, "profile"))
        driver.get(station.url)
        wait_until(driver, "the page is live", lambda: driver.find_element(By.ID, "link").text == "live")

        def shown():
            return driver.execute_script("""
                const out = {};
                for (const row of document.querySelectorAll('#devices tr')) {
                  out[row.querySelector('.serial').textContent] = {
                    button: row.querySelector('button.flash').textContent,
                    advice: row.querySelector('td.actions .advice').textContent };
                }
                return out;""")
        wait_until(driver, "every row's advice", lambda: all(
            shown().get(serial, {}).get("advice") == advice[serial] for serial in CASES))
        for serial, row in shown().items():
            if serial == HEALTHY:
                check(row["advice"] == "" and row["button"] == "Flash", "no advice on a flashed row: %r" % row)
            else:
                check(row["button"] == "Retry", "%s: %r" % (serial, row))

        def history_rows():
            return driver.execute_script("""
                return [...document.querySelectorAll('#history tr')].map((row) => ({
                  serial: row.dataset.serial,
                  code: (row.querySelector('.code') || {}).textContent || '',
                  advice: (row.querySelector('td.cause .advice') || {}).textContent || '' }));""")
        wait_until(driver, "the history's advice", lambda: len(history_rows()) == len(local) and all(
            r["advice"] == advice.get(r["serial"], "") and r["code"] == (
                CASES[r["serial"]][1] if r["serial"] in CASES else "") for r in history_rows()))
        step("done: %d classes, each with its own code, twice" % len(CASES))
    finally:
        if driver is not None:
            driver.quit()
        if station is not None:
            try:
                station.stop()
            except Exception:
                station.process.kill()
        if pg is not None:
            try:
                pg.stop("immediate")
            except Exception:
                pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
