#!/usr/bin/python3
"""Any number of tabs: ten tabs of one station's page in a real browser
(Debian's chromium through python3-selenium), which opens only six
connections to one host:

  station_tabs_test.py --station BIN

Every tab loads and goes live, an event reaches every tab, every tab's calls
are answered; the tab that reads the stream is closed and the others stay
live (another takes the stream).
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_browser_test import Station, browser, check, step, wait_until  # noqa: E402
from station_line_test import api  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402

TABS = 10


def live(driver):
    return driver.find_element(By.ID, "link").text == "live"


def auto_flash_shown(driver, on):
    return driver.find_element(By.ID, "auto-flash").is_selected() == on


def call_state(driver):
    return driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        api("/api/state").then((r) => done(r.status), (e) => done(String(e)));""")


def every_tab(driver, tabs, what, condition):
    for handle in tabs:
        driver.switch_to.window(handle)
        wait_until(driver, "%s (tab %d)" % (what, tabs.index(handle) + 1), lambda: condition(driver))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--station", required=True)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tavi4-tabs-test-")
    station = None
    driver = None
    try:
        firmware = os.path.join(work, "firmware")
        os.makedirs(firmware)
        station = Station(args.station, firmware, os.path.join(work, "history.sqlite"), ["--emulate-devices", "1"])
        driver = browser(os.path.join(work, "profile"))
        driver.set_script_timeout(30)
        step("%d tabs of the page" % TABS)
        tabs = []
        for i in range(TABS):
            if i:
                driver.switch_to.new_window("tab")
            driver.get(station.url)
            tabs.append(driver.current_window_handle)
            wait_until(driver, "tab %d is live" % (i + 1), lambda: live(driver))
        every_tab(driver, tabs, "an event reaches the tab", lambda d: auto_flash_shown(d, False))
        api(station, "/api/auto-flash", {"on": True})
        every_tab(driver, tabs, "auto-flash shown on", lambda d: auto_flash_shown(d, True))
        for handle in tabs:
            driver.switch_to.window(handle)
            status = call_state(driver)
            check(status == 200, "a call from tab %d: %r" % (tabs.index(handle) + 1, status))

        step("the tab that reads the stream closes: the others stay live")
        driver.switch_to.window(tabs[0])
        driver.close()
        tabs = tabs[1:]
        api(station, "/api/auto-flash", {"on": False})
        every_tab(driver, tabs, "auto-flash shown off", lambda d: auto_flash_shown(d, False) and live(d))
        step("done")
    finally:
        if driver is not None:
            driver.quit()
        if station is not None:
            try:
                station.stop()
            except Exception:
                station.process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
