#!/usr/bin/python3
"""Nothing slow on the station's request path: one tavi4-station over
emulated devices and a real PostgreSQL server from Debian (started as in
station_line_test.py):

  station_stall_test.py --station BIN --mkpackage TOOL

Covers: a session holding the line's flashes table locked (ACCESS EXCLUSIVE,
as VACUUM FULL takes it) while four history reads at a time wait on it: the
page, /api/state, a flash and /metrics answer within a second meanwhile; the
page's notice and /metrics say the database is stalled; history reads fall
back to the station's own with a notice; the waiting record arrives once
when the lock goes. Then twelve checks of a big package at once while
another client loads the page and the state, each within a second.

Every bound here is a liveness bound on loopback (generous for what is
answered from memory), never a speed target.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_browser_test import Station, check, step  # noqa: E402
from station_line_test import PORT, Postgres, api, eventually, idle  # noqa: E402

# What is answered from memory answers within this on loopback, whatever
# the database or the package checks do.
LIVE = 1.0


def timed(station, method, path, body=None, token=True, headers=None):
    started = time.monotonic()
    status, _, text = station.request(method, path, body=body, token=token, headers=headers)
    return status, text, time.monotonic() - started


def answers_live(station, what, method, path, body=None, token=True, headers=None, want=(200,)):
    status, text, took = timed(station, method, path, body, token, headers)
    check(status in want, "%s: %d %s" % (what, status, text[:200]))
    check(took < LIVE, "%s took %.2f s while the station was loaded" % (what, took))
    return text


class TableLock:
    """A psql session holding the line's flashes table locked until released."""

    def __init__(self, pg):
        self.process = subprocess.Popen(
            pg.prefix + [os.path.join(pg.bin, "psql"), "-X", "-q", "-h", pg.dir, "-p", str(PORT), "-U", "tavi",
                         "-d", "line", "-v", "ON_ERROR_STOP=1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.process.stdin.write("BEGIN;\nLOCK TABLE flashes IN ACCESS EXCLUSIVE MODE;\n\\echo locked\n")
        self.process.stdin.flush()
        check(self.process.stdout.readline().strip() == "locked", "psql took no lock")

    def release(self):
        self.process.stdin.write("COMMIT;\n\\q\n")
        self.process.stdin.close()
        self.process.wait(timeout=60)


def flashes_in_line(pg):
    """The count of flashes in the line; None while the station's forwarder,
    which connects on a thread of its own, has not yet made the table."""
    try:
        return pg.query("SELECT count(*) FROM flashes")
    except subprocess.CalledProcessError:
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--station", required=True)
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--big-mib", type=int, default=512)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tavi4-stall-test-")
    station = None
    pg = None
    lock = None
    try:
        firmware = os.path.join(work, "firmware")
        os.makedirs(firmware)
        image = os.path.join(work, "system.img")
        with open(image, "wb") as f:
            f.write(os.urandom(2 * 1048576 + 4321))
        subprocess.run([sys.executable, args.mkpackage, "-o", os.path.join(firmware, "AP_line.tar.md5"),
                        "--no-manifest", image], check=True)
        big = os.path.join(work, "big.img")
        with open(big, "wb") as f:
            f.truncate(args.big_mib * 1048576)  # sparse: read back as zeros
        subprocess.run([sys.executable, args.mkpackage, "-o", os.path.join(firmware, "CSC_big.tar.md5"),
                        "--no-manifest", big], check=True)
        os.unlink(big)

        step("starting PostgreSQL and a station")
        pg = Postgres(work)
        station = Station(args.station, firmware, pg.uri,
                          ["--journal", os.path.join(work, "journal.sqlite"), "--station-name", "stall",
                           "--emulate-devices", "2", "--emulate-us-per-mib", "20000"])
        api(station, "/api/choose", {"slot": "AP", "package": "AP_line.tar.md5"})
        eventually("the package verified", lambda: any(s["slot"] == "AP" and s["state"] == "verified"
                                                        for s in api(station, "/api/state")["slots"]))
        devices = [d["path"] for d in api(station, "/api/state")["devices"]]
        eventually("a flash started", lambda: station.request("POST", "/api/flash", body={"path": devices[0]})[0] == 200)
        eventually("the first flash in the line", lambda: flashes_in_line(pg) == "1")

        step("a session locks the flashes table; four history reads at a time wait on it")
        lock = TableLock(pg)
        stop = threading.Event()
        read_answers = []

        def read_history():
            while not stop.is_set():
                status, text, _ = timed(station, "GET", "/api/history")
                read_answers.append((status, json.loads(text) if status == 200 else text))

        readers = [threading.Thread(target=read_history, daemon=True) for _ in range(4)]
        for reader in readers:
            reader.start()
        time.sleep(0.5)  # the readers are in
        answers_live(station, "the page", "GET", "/", token=False)
        answers_live(station, "the script", "GET", "/station.js", token=False)
        answers_live(station, "the state", "GET", "/api/state")
        answers_live(station, "a flash", "POST", "/api/flash", body={"path": devices[1]})
        answers_live(station, "the metrics", "GET", "/metrics", token=False,
                     headers={"Authorization": "Bearer " + station.token})
        eventually("the second flash ended", lambda: idle(station))

        step("the notice and the metrics say the database is stalled")
        eventually("the line is reported stalled",
                   lambda: re.fullmatch(r"line database stalled since \d\d:\d\d \(it takes no commit within \d+ s\), "
                                        r"1 record waiting", api(station, "/api/state")["line"]["notice"] or ""),
                   timeout=30)
        text = answers_live(station, "the metrics", "GET", "/metrics", token=False,
                            headers={"Authorization": "Bearer " + station.token})
        check('tavi4_line_database_up{station="stall"} 0' in text, "up 0 in the metrics: " + text)
        check('tavi4_line_database_stalled{station="stall"} 1' in text, "stalled 1 in the metrics: " + text)
        answers_live(station, "the state while stalled", "GET", "/api/state")
        eventually("a history read fell back to the station's own with a notice",
                   lambda: any(status == 200 and answer["source"] == "local" and "notice" in answer
                               for status, answer in list(read_answers)), timeout=30)
        check(all(status == 200 for status, _ in read_answers), "a history read failed: %r" % [
            a for a in read_answers if a[0] != 200][:3])
        stop.set()
        for reader in readers:
            reader.join(timeout=60)

        step("the lock goes: the waiting record arrives once")
        lock.release()
        lock = None
        eventually("nothing waits", lambda: api(station, "/api/state")["line"]["waiting"] == 0
                   and not api(station, "/api/state")["line"]["away"], timeout=60)
        check(pg.query("SELECT count(*), count(DISTINCT id) FROM flashes") == "2|2", "the line holds each flash once")

        step("twelve checks of a %d MiB package while another client loads the page" % args.big_mib)
        choosers = []
        answers = []
        for _ in range(12):
            thread = threading.Thread(target=lambda: answers.append(
                timed(station, "POST", "/api/choose", body={"slot": "CSC", "package": "CSC_big.tar.md5"})),
                daemon=True)
            choosers.append(thread)
            thread.start()
        checking_seen = False
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            answers_live(station, "the page while packages are checked", "GET", "/", token=False)
            state = json.loads(answers_live(station, "the state while packages are checked", "GET", "/api/state"))
            slot = [s for s in state["slots"] if s["slot"] == "CSC"][0]
            checking_seen = checking_seen or slot["state"] == "verifying"
            if len(answers) == 12 and slot["state"] != "verifying":
                break
            time.sleep(0.2)
        for thread in choosers:
            thread.join(timeout=60)
        check(len(answers) == 12 and all(a[0] == 200 for a in answers), "every choice answered: %r" % answers)
        check(all(a[2] < LIVE for a in answers), "a choice waited for its check: %r" % [a[2] for a in answers])
        check(checking_seen, "the slot showed the check")
        slot = [s for s in api(station, "/api/state")["slots"] if s["slot"] == "CSC"][0]
        check(slot["state"] == "verified", "the big package verified: %r" % slot)
        step("done")
    finally:
        if lock is not None:
            try:
                lock.release()
            except Exception:
                lock.process.kill()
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
