#!/usr/bin/python3
"""How long the station's page calls take under each kind of load: one
tavi4-station over emulated devices, recording into a real PostgreSQL
server from Debian (started in a scratch folder, as the line's tests do):

  station_latency.py --station BIN --mkpackage TOOL [--samples N] [--big-mib M] [--flashes F]

The loads, one after the other:
  idle                 nothing else happens
  line table locked    a session holds the line's flashes table locked (as
                       VACUUM FULL does) while four history reads wait on it
  package checks       twelve choices of a big package, checked at once
                       (a flash is refused while a package is checked: its
                       call is that refusal)
  state burst          eight clients asking /api/state as fast as they can
  10 event streams     ten event streams open (ten tabs without a leader)
  long history         F flashes in the station's journal, eight /metrics
                       scrapes at once

Under each, the page (GET /), the state, the metrics and the history (each
N times, one after the other) and one flash. Prints a table of the median
and the slowest call in milliseconds.
"""

import argparse
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "station"))
from station_browser_test import Station  # noqa: E402
from station_line_test import Postgres, api, eventually  # noqa: E402
from station_stall_test import TableLock  # noqa: E402


def timed(station, method, path, body=None, token=True, headers=None):
    started = time.monotonic()
    status, _, _ = station.request(method, path, body=body, token=token, headers=headers)
    return status, (time.monotonic() - started) * 1000


class Background:
    """Threads repeating one call until stopped."""

    def __init__(self, count, call):
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._loop, args=(call,), daemon=True) for _ in range(count)]
        for thread in self.threads:
            thread.start()
        time.sleep(0.5)  # they are in

    def _loop(self, call):
        while not self.stopping.is_set():
            try:
                call()
            except Exception:
                time.sleep(0.05)

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=120)


def event_streams(station, count):
    streams = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", station.port), timeout=30)
        s.sendall(("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Tavi4-Token: %s\r\n"
                   "Accept: text/event-stream\r\n\r\n" % (station.port, station.token)).encode())
        s.recv(1)  # answered
        streams.append(s)
    return streams


def measure(station, samples, device):
    bearer = {"Authorization": "Bearer " + station.token}
    calls = [("page", "GET", "/", None, False, None),
             ("state", "GET", "/api/state", None, True, None),
             ("metrics", "GET", "/metrics", None, False, bearer),
             ("history", "GET", "/api/history", None, True, None)]
    row = {}
    for name, method, path, body, token, headers in calls:
        times = []
        for _ in range(samples):
            status, ms = timed(station, method, path, body, token, headers)
            times.append(ms if status == 200 else float("inf"))
        row[name] = times
    started = time.monotonic()
    status, _, text = station.request("POST", "/api/flash", body={"path": device})
    ms = (time.monotonic() - started) * 1000
    if status != 200:
        print("flash of %s: %d %s" % (device, status, text[:200]), file=sys.stderr)
    row["flash"] = [ms if status in (200, 409) else float("inf")]
    return row


def fill_journal(path, count):
    """count ended flashes written straight into the journal's table."""
    db = sqlite3.connect(path)
    db.execute("PRAGMA synchronous=OFF")
    stations = ["latency", "bench-b", "bench-c", "bench-d"]
    db.executemany(
        "INSERT INTO flashes (started, serial, model, path, packages, result, failure, duration_ms, lease, uid,"
        " station, forwarded, bytes, ended) VALUES (?, ?, 'SM-B', '/dev/bus/usb/001/002', '[]', ?, '', ?, -1, ?,"
        " ?, 1, 1048576, ?)",
        (("2026-%02d-%02dT12:00:00Z" % (1 + i % 12, 1 + i % 28), "R%09d" % (i % (count // 2 + 1)),
          "failed" if i % 10 == 0 else "done", 20000 + i % 100000, "latency-%012d" % i, stations[i % 4], i)
         for i in range(1, count + 1)))
    db.commit()
    db.close()


def settled(station):
    """Waits until no package is being checked (a flash waits for that)."""
    eventually("the packages checked", lambda: all(
        x["state"] != "verifying" for x in api(station, "/api/state")["slots"]), timeout=600)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--station", required=True)
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--samples", type=int, default=20)
    parser.add_argument("--big-mib", type=int, default=512)
    parser.add_argument("--flashes", type=int, default=1000000)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tavi4-latency-")
    station = None
    pg = None
    results = []
    try:
        firmware = os.path.join(work, "firmware")
        os.makedirs(firmware)
        image = os.path.join(work, "system.img")
        with open(image, "wb") as f:
            f.write(os.urandom(1048576))
        subprocess.run([sys.executable, args.mkpackage, "-o", os.path.join(firmware, "AP_line.tar.md5"),
                        "--no-manifest", image], check=True)
        big = os.path.join(work, "big.img")
        with open(big, "wb") as f:
            f.truncate(args.big_mib * 1048576)  # sparse: read back as zeros
        subprocess.run([sys.executable, args.mkpackage, "-o", os.path.join(firmware, "CSC_big.tar.md5"),
                        "--no-manifest", big], check=True)
        os.unlink(big)
        journal = os.path.join(work, "journal.sqlite")

        pg = Postgres(work)

        def start():
            s = Station(args.station, firmware, pg.uri,
                        ["--journal", journal, "--station-name", "latency", "--emulate-devices", "8",
                         "--emulate-us-per-mib", "20000"])
            api(s, "/api/choose", {"slot": "AP", "package": "AP_line.tar.md5"})
            settled(s)
            return s

        station = start()
        devices = [d["path"] for d in api(station, "/api/state")["devices"]]
        eventually("a first flash in the line", lambda: station.request(
            "POST", "/api/flash", body={"path": devices[0]})[0] == 200)
        eventually("the first flash recorded", lambda: pg.query("SELECT count(*) FROM flashes") == "1", timeout=120)

        results.append(("idle", measure(station, args.samples, devices[1])))

        lock = TableLock(pg)
        readers = Background(4, lambda: station.request("GET", "/api/history"))
        results.append(("line table locked", measure(station, args.samples, devices[2])))
        lock.release()
        readers.stop()

        choosers = [threading.Thread(target=lambda: station.request(
            "POST", "/api/choose", body={"slot": "CSC", "package": "CSC_big.tar.md5"}), daemon=True)
            for _ in range(12)]
        for thread in choosers:
            thread.start()
        time.sleep(0.5)
        results.append(("package checks", measure(station, args.samples, devices[3])))
        for thread in choosers:
            thread.join(timeout=300)
        settled(station)

        burst = Background(8, lambda: station.request("GET", "/api/state"))
        results.append(("state burst", measure(station, args.samples, devices[4])))
        burst.stop()

        streams = event_streams(station, 10)
        results.append(("10 event streams", measure(station, args.samples, devices[5])))
        for s in streams:
            s.close()

        eventually("the bench idle", lambda: all(
            d["state"] in ("idle", "done", "failed") for d in api(station, "/api/state")["devices"]), timeout=120)
        station.stop()
        station = None
        fill_journal(journal, args.flashes)
        station = start()
        bearer = {"Authorization": "Bearer " + station.token}
        scrapes = Background(8, lambda: station.request("GET", "/metrics", token=False, headers=bearer))
        results.append(("%d flashes, 8 scrapes" % args.flashes, measure(station, args.samples, devices[6])))
        scrapes.stop()
    finally:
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

    routes = ["page", "state", "metrics", "history", "flash"]
    print("Station call latency, ms (median / slowest of %d calls; the flash: one call)" % args.samples)
    print("%-22s" % "load" + "".join("%18s" % r for r in routes))
    for load, row in results:
        cells = []
        for r in routes:
            t = row[r]
            cells.append("%18s" % ("%.1f / %.1f" % (statistics.median(t), max(t))))
        print("%-22s" % load + "".join(cells))


if __name__ == "__main__":
    main()
