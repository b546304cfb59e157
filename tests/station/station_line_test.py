#!/usr/bin/python3
"""A flashing line: two tavi4-station processes over emulated devices
recording into one real PostgreSQL server from Debian (initdb and pg_ctl in
a scratch folder, as an unprivileged user, listening on a socket in that
folder only), with the page in a real browser (Debian's chromium through
python3-selenium):

  station_line_test.py --station BIN --mkpackage TOOL [--screenshot PNG]

Covers: both stations flashing their benches at the same time, every flash
in the line's database exactly once with its station; the database stopped
in the middle of a flash (flashing goes on, the page says the database is
away and how many records wait, the history falls back to the station's
own), then started again (the records arrive once, in order); a station
killed with records waiting, restarted: nothing lost or doubled; the line
view in the browser (both stations' flashes, the serial filter, the
per-serial view, the "database away" notice); /metrics with a bearer token.
"""

import argparse
import glob
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_browser_test import Station, browser, check, step, wait_until  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402

WAIT = 60
PORT = 5432


class Postgres:
    """A PostgreSQL server of our own in work/pg, run as nobody when we are root."""

    def __init__(self, work):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))
        check(bins, "no PostgreSQL server under /usr/lib/postgresql (apt-get install postgresql)")
        self.bin = os.path.dirname(bins[-1])
        self.dir = os.path.join(work, "pg")
        os.makedirs(self.dir)
        self.prefix = []
        if os.geteuid() == 0:
            self.prefix = ["runuser", "-u", "nobody", "--"]
            shutil.chown(self.dir, "nobody", "nogroup")
            os.chmod(work, 0o755)
        self.run("initdb", "-D", self.dir + "/data", "-A", "trust", "-U", "tavi", "-E", "UTF8", "--locale=C",
                 "--no-sync")
        self.start()
        self.run("createdb", "-h", self.dir, "-p", str(PORT), "-U", "tavi", "line")
        self.uri = "postgresql://tavi@/line?host=%s&port=%d" % (self.dir, PORT)

    def run(self, tool, *args):
        subprocess.run(self.prefix + [os.path.join(self.bin, tool)] + list(args), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, timeout=120)

    def start(self):
        self.run("pg_ctl", "-D", self.dir + "/data", "-l", self.dir + "/server.log", "-w", "-t", "60", "-o",
                 "-k %s -c listen_addresses='' -p %d -c fsync=off" % (self.dir, PORT), "start")

    def stop(self, mode="fast"):
        self.run("pg_ctl", "-D", self.dir + "/data", "-m", mode, "-w", "stop")

    def query(self, sql):
        out = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-A", "-t", "-h", self.dir, "-p", str(PORT),
                              "-U", "tavi", "-d", "line", "-c", sql], check=True, capture_output=True, text=True,
                             timeout=60)
        return out.stdout.strip()


def eventually(what, condition, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise AssertionError("waited in vain for: " + what)


def api(station, path, body=None):
    status, _, text = station.request("GET" if body is None else "POST", path, body=body)
    check(status == 200, "%s: %d %s" % (path, status, text))
    return json.loads(text) if text.startswith("{") else text


def flash_bench(station):
    """Flashes every device of the bench (done or failed ones again)."""
    for device in api(station, "/api/state")["devices"]:
        api(station, "/api/flash", {"path": device["path"]})


def idle(station):
    devices = api(station, "/api/state")["devices"]
    return devices and all(d["state"] in ("idle", "done", "failed") for d in devices)


def journal_rows(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT uid, station, id, result FROM flashes ORDER BY ended").fetchall()


def check_line_has_exactly(pg, journals):
    """Every ended record of each journal is in the line once, in the order
    its station wrote the ends."""
    local = []
    for path in journals:
        local += [r for r in journal_rows(path) if r[3] != "running"]
    line = pg.query("SELECT id, station, local_id FROM flashes ORDER BY seq")
    rows = [r.split("|") for r in line.splitlines() if r]
    check(len(rows) == len(local), "line %d rows, journals %d" % (len(rows), len(local)))
    check(len({r[0] for r in rows}) == len(rows), "a record doubled in the line")
    check({r[0] for r in rows} == {r[0] for r in local}, "the line and the journals differ")
    for name in {r[1] for r in local}:
        arrived = [r[0] for r in rows if r[1] == name]
        written = [r[0] for r in local if r[1] == name]
        check(arrived == written, "%s's records arrived out of order: %s" % (
            name, [int(r[2]) for r in rows if r[1] == name]))
    return len(rows)


def metrics(station):
    status, _, text = station.request("GET", "/metrics", token=False,
                                      headers={"Authorization": "Bearer " + station.token})
    check(status == 200, "metrics with a bearer token: %d" % status)
    status, _, _ = station.request("GET", "/metrics", token=False, headers={"Authorization": "Bearer " + "0" * 32})
    check(status == 403, "metrics with a wrong token: %d" % status)
    return text


def history(driver):
    return driver.execute_script("""
        return [...document.querySelectorAll('#history tr')].map((row) => ({
          serial: row.dataset.serial, result: row.dataset.result, station: row.dataset.station }));""")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--station", required=True)
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--screenshot")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tavi4-line-test-")
    stations = {}
    driver = None
    pg = None
    try:
        firmware = os.path.join(work, "firmware")
        os.makedirs(firmware)
        image = os.path.join(work, "system.img")
        with open(image, "wb") as f:
            f.write(os.urandom(2 * 1048576 + 4321))
        subprocess.run([sys.executable, args.mkpackage, "-o", os.path.join(firmware, "AP_line.tar.md5"),
                        "--no-manifest", image], check=True)
        step("starting PostgreSQL")
        pg = Postgres(work)
        journals = {name: os.path.join(work, name + ".sqlite") for name in ("bench-a", "bench-b")}

        def start(name, per_mib):
            station = Station(args.station, firmware, pg.uri,
                              ["--journal", journals[name], "--station-name", name, "--emulate-devices", "3",
                               "--emulate-us-per-mib", str(per_mib)])
            stations[name] = station
            api(station, "/api/choose", {"slot": "AP", "package": "AP_line.tar.md5"})
            eventually(name + " verified the package",
                       lambda: any(s["slot"] == "AP" and s["state"] == "verified"
                                   for s in api(station, "/api/state")["slots"]))
            return station

        for name in journals:
            start(name, 20000)

        step("two stations flash their benches at the same time, three rounds")
        for _ in range(3):
            for station in stations.values():
                flash_bench(station)
            for name, station in stations.items():
                eventually(name + " idle", lambda: idle(station))
        eventually("nothing waits", lambda: all(api(s, "/api/state")["line"]["waiting"] == 0 for s in stations.values()))
        count = check_line_has_exactly(pg, journals.values())
        check(count == 18, "18 flashes in the line, not %d" % count)
        check(pg.query("SELECT station || ':' || count(*) FROM flashes GROUP BY station ORDER BY station")
              == "bench-a:9\nbench-b:9", "each station's flashes with its name")

        step("the line view in the browser: both stations, the serial filter, the per-serial view")
        a = stations["bench-a"]
        driver = browser(os.path.join(work, "profile"))
        driver.get(a.url)
        wait_until(driver, "the page is live", lambda: driver.find_element(By.ID, "link").text == "live")
        wait_until(driver, "both stations' flashes", lambda: len(history(driver)) == 18
                   and {h["station"] for h in history(driver)} == {"bench-a", "bench-b"})
        check(driver.find_element(By.ID, "history-source").get_attribute("data-source") == "line", "read from the line")
        serial = history(driver)[0]["serial"]
        driver.find_element(By.ID, "serial-filter").send_keys(serial)
        wait_until(driver, "filtered by serial", lambda: len(history(driver)) == 6
                   and all(h["serial"] == serial for h in history(driver)))
        driver.find_element(By.ID, "serial-filter").clear()
        driver.find_element(By.ID, "station-filter").send_keys("bench-b")
        wait_until(driver, "filtered by station", lambda: len(history(driver)) == 9
                   and all(h["station"] == "bench-b" for h in history(driver)))
        driver.find_element(By.ID, "station-filter").clear()
        driver.execute_script("document.getElementById('station-filter').dispatchEvent(new Event('input'))")
        wait_until(driver, "all again", lambda: len(history(driver)) == 18)
        driver.find_element(By.CSS_SELECTOR, "#history tr .serial-link").click()
        wait_until(driver, "the per-serial view", lambda: driver.find_element(By.ID, "serial-view").is_displayed()
                   and len(history(driver)) == 6 and {h["station"] for h in history(driver)} == {"bench-a", "bench-b"})
        check(serial in driver.find_element(By.ID, "serial-view").text, "the view names its serial")
        status, _, csv = a.request("GET", "/api/history.csv?serial=%s&exact=1" % serial)
        lines = csv.strip().split("\r\n")
        check(status == 200 and lines[0].split(",")[10] == "station" and len(lines) == 7, "the CSV of the view: %r" % csv)
        driver.find_element(By.ID, "serial-view-close").click()
        wait_until(driver, "the whole line again", lambda: len(history(driver)) == 18)

        # A line row's log by its own name (uid), never by the line's id:
        # here when this station flashed it, else it says where it is.
        ours = {uid: local for uid, _, local, _ in journal_rows(journals["bench-a"])}
        for uid, station, line_id in (tuple(r.split("|")) for r in pg.query(
                "SELECT id || '|' || station || '|' || seq FROM flashes ORDER BY seq").split("\n")):
            status, _, kept = a.request("GET", "/api/history-log?uid=" + uid)
            if station == "bench-a":
                _, _, local = a.request("GET", "/api/history-log?id=%d" % ours[uid])
                check(status == 200 and kept == local, "the log of %s by uid: %d" % (uid, status))
            else:
                check(status == 404 and "kept on the station that flashed it" in kept,
                      "a row of bench-b asked on bench-a (line id %s): %d %r" % (line_id, status, kept))

        text = metrics(a)
        check('tavi4_flashes_total{station="bench-a",result="done"} 9' in text, "flashes in the metrics: " + text)
        check('tavi4_records_waiting{station="bench-a"} 0' in text, "nothing waiting: " + text)
        check('tavi4_flash_duration_seconds_count{station="bench-a"} 9' in text, "durations: " + text)
        check('tavi4_devices{station="bench-a",state="done"} 3' in text, "devices by state: " + text)

        step("the database stops in the middle of a flash")
        for name in journals:
            stations[name].stop()
        for name in journals:
            start(name, 1500000)  # about three seconds per flash
        a = stations["bench-a"]
        driver.get(a.url)
        wait_until(driver, "the page is live", lambda: driver.find_element(By.ID, "link").text == "live")
        for station in stations.values():
            flash_bench(station)
        eventually("flashing", lambda: any(d["state"] == "flashing" for d in api(a, "/api/state")["devices"]))
        pg.stop()
        for name, station in stations.items():
            eventually(name + " idle", lambda: idle(station))
        for station in stations.values():
            flash_bench(station)  # and flashing goes on
        for name, station in stations.items():
            eventually(name + " idle again", lambda: idle(station))
        # Six waiting: three flashes cut from the line mid-flash, three after.
        eventually("the page says the database is away and counts the records waiting",
                   lambda: driver.find_element(By.ID, "line-notice").is_displayed()
                   and re.fullmatch(r"line database away since \d\d:\d\d, 6 records waiting",
                                    driver.find_element(By.ID, "line-notice").text))
        wait_until(driver, "the station's own history meanwhile",
                   lambda: driver.find_element(By.ID, "history-source").get_attribute("data-source") == "local"
                   and len(history(driver)) == 15 and {h["station"] for h in history(driver)} == {"bench-a"})
        if args.screenshot:
            driver.save_screenshot(args.screenshot)
        check('tavi4_records_waiting{station="bench-a"} 6' in metrics(a), "waiting in the metrics")
        check('tavi4_line_database_up{station="bench-a"} 0' in metrics(a), "the database down in the metrics")

        step("a station is killed with records waiting, and restarted")
        stations["bench-b"].process.kill()
        stations["bench-b"].process.wait()
        pg.start()
        start("bench-b", 20000)
        eventually("every record arrived", lambda: all(api(s, "/api/state")["line"]["waiting"] == 0
                                                       for s in stations.values()), timeout=90)
        count = check_line_has_exactly(pg, journals.values())
        check(count == 18 + 12, "30 flashes in the line, not %d" % count)
        wait_until(driver, "the notice goes", lambda: not driver.find_element(By.ID, "line-notice").is_displayed())
        wait_until(driver, "the line's history again", lambda: len(history(driver)) == 30)
        step("done: %d flashes in the line, each once" % count)
    finally:
        if driver is not None:
            driver.quit()
        for station in stations.values():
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
