#!/usr/bin/python3
"""Stopping is shown as stopping: one tavi4-station over emulated devices,
its page in a real browser (Debian's chromium through python3-selenium):

  station_stop_test.py --station BIN --mkpackage TOOL

SIGTERM while a device is being written: the station keeps answering the
state and its events, refuses new flashes, the page says "station stopping:
finishing 1 flash, do not unplug"; once the flash has ended the station
ends (exit 0, the flash recorded done) and the page says it is not running.
Then two stations on one journal, one killed during a flash: the other
shows that flash interrupted within seconds, without being restarted.
"""

import argparse
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_browser_test import Station, browser, check, step, wait_until  # noqa: E402
from station_line_test import api, eventually  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402


def banner(driver, element):
    found = driver.find_element(By.ID, element)
    return found.text if found.is_displayed() else ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--station", required=True)
    parser.add_argument("--mkpackage", required=True)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tavi4-stop-test-")
    station = None
    driver = None
    peers = []
    try:
        firmware = os.path.join(work, "firmware")
        os.makedirs(firmware)
        image = os.path.join(work, "system.img")
        with open(image, "wb") as f:
            f.write(os.urandom(2 * 1048576 + 4321))
        subprocess.run([sys.executable, args.mkpackage, "-o", os.path.join(firmware, "AP_stop.tar.md5"),
                        "--no-manifest", image], check=True)
        journal = os.path.join(work, "history.sqlite")
        # About three seconds per flash: time to look while it runs.
        station = Station(args.station, firmware, journal, ["--emulate-devices", "2", "--emulate-us-per-mib",
                                                            "1500000"])
        api(station, "/api/choose", {"slot": "AP", "package": "AP_stop.tar.md5"})
        eventually("the package verified", lambda: any(s["slot"] == "AP" and s["state"] == "verified"
                                                        for s in api(station, "/api/state")["slots"]))
        driver = browser(os.path.join(work, "profile"))
        driver.get(station.url)
        wait_until(driver, "the page is live", lambda: driver.find_element(By.ID, "link").text == "live")
        devices = [d["path"] for d in api(station, "/api/state")["devices"]]
        eventually("a flash started", lambda: station.request("POST", "/api/flash", body={"path": devices[0]})[0]
                   == 200)
        eventually("flashing", lambda: any(d["state"] == "flashing" for d in api(station, "/api/state")["devices"]))

        step("SIGTERM during the flash: the page says stopping, the station still answers")
        station.process.send_signal(signal.SIGTERM)
        station.wait_for_line("tavi4-station: stopping (flashes in progress finish first)")
        wait_until(driver, "the page says the station is stopping",
                   lambda: banner(driver, "station-stopping") == "station stopping: finishing 1 flash, do not unplug")
        check(banner(driver, "server-gone") == "", "the page says not running while a flash runs")
        state = api(station, "/api/state")
        check(state["stopping"] == {"running": 1}, "the state says stopping: %r" % state["stopping"])
        status, _, text = station.request("POST", "/api/flash", body={"path": devices[1]})
        check(status == 409 and "stopping" in text, "a new flash while stopping: %d %s" % (status, text))

        step("the flash ends, then the station: the page says it is not running")
        code = station.process.wait(timeout=60)
        check(code == 0, "the station ended with %d" % code)
        wait_until(driver, "the page says the station is not running",
                   lambda: banner(driver, "server-gone") == "station not running: start it again"
                   and banner(driver, "station-stopping") == "")
        with sqlite3.connect(journal) as db:
            results = [r[0] for r in db.execute("SELECT result FROM flashes")]
        check(results == ["done"], "the flash was recorded done: %r" % results)
        station = None

        step("two stations on one journal, one killed during a flash")
        shared = os.path.join(work, "shared.sqlite")
        survivor = Station(args.station, firmware, shared, ["--station-name", "survivor", "--emulate-devices", "1"])
        peers.append(survivor)
        killed = Station(args.station, firmware, shared, ["--station-name", "killed", "--emulate-devices", "1",
                                                          "--emulate-us-per-mib", "1500000"])
        peers.append(killed)
        api(killed, "/api/choose", {"slot": "AP", "package": "AP_stop.tar.md5"})
        path = api(killed, "/api/state")["devices"][0]["path"]
        eventually("a flash started", lambda: killed.request("POST", "/api/flash", body={"path": path})[0] == 200)
        eventually("the survivor sees it running", lambda: [f["result"] for f in api(
            survivor, "/api/history?station=killed")["flashes"]] == ["running"])
        killed.process.kill()
        killed.process.wait(timeout=60)
        eventually("the survivor shows the killed station's flash interrupted",
                   lambda: [f["result"] for f in api(survivor, "/api/history?station=killed")["flashes"]]
                   == ["interrupted"], timeout=10)
        step("done")
    finally:
        if driver is not None:
            driver.quit()
        for process in [p.process for p in peers] + ([station.process] if station is not None else []):
            if process.poll() is None:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
