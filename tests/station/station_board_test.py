#!/usr/bin/python3
"""The board of physical ports and scanning, in a real browser (Debian's
chromium through python3-selenium), over a bench of emulated devices:

  station_board_test.py --station BIN --mkpackage TOOL [--screenshots DIR]

A tile per USB port in port order that stays put while devices leave and
come back; a device's serial typed into the scan field (focused with its
key, no mouse) and Enter flashes it; DONE - unplug, then ready for next
once it leaves; LEFT for a device pulled out during its flash; FAILED with
the row's advice; per-port counts since start (kept over a reload); a work
order scanned is shown and kept by the station; an unknown code answered
with what was read and what is expected; the wall view (its key, Escape);
the table as a second view, remembered; at 400 px the devices above the
folded slots, nothing wider than the screen.

  --screenshots DIR   writes board-1920.png, board-1280.png, board-wall.png
                      and board-400.png there
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_browser_test import Station, browser, check, step, wait_until  # noqa: E402
from station_line_test import api, eventually  # noqa: E402

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

SERIALS = ["EMU0000000001", "EMU0000000002", "EMU0000000003"]
PORTS = ["1-1.1", "1-1.2", "1-1.3"]


def tiles(driver):
    """The tiles in page order: port, state, word, detail, counts, button."""
    return driver.execute_script("""
        return [...document.querySelectorAll('#board .tile')].map((t) => ({
          port: t.dataset.port || '', state: t.dataset.state, serial: t.dataset.serial,
          word: t.querySelector('.tile-state').textContent, detail: t.querySelector('.tile-detail').textContent,
          counts: t.querySelector('.tile-counts').textContent,
          button: t.querySelector('.tile-flash').hidden ? '' : t.querySelector('.tile-flash').textContent,
          seen: (() => { const r = t.getBoundingClientRect(); return r.width > 0 && r.height > 0; })(),
        }));""")


def tile(driver, port):
    return next((t for t in tiles(driver) if t["port"] == port), None)


def press(driver, key):
    """A key pressed on the page, wherever the focus is."""
    ActionChains(driver).send_keys(key).perform()


def scan(driver, code):
    """Types code into the scan field as a scanner does: its key first (no
    mouse), then the characters and Enter."""
    press(driver, "s")
    wait_until(driver, "the scan field focused", lambda: driver.switch_to.active_element.get_attribute("id") == "scan")
    driver.switch_to.active_element.send_keys(code + Keys.ENTER)


def scan_message(driver):
    return driver.find_element(By.ID, "scan-message").text


def displayed(driver, css):
    return driver.find_element(By.CSS_SELECTOR, css).is_displayed()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--station", required=True)
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--screenshots")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tavi4-board-test-")
    station = driver = None
    try:
        firmware = os.path.join(work, "firmware")
        os.makedirs(firmware)
        images = []
        # Progress and pace come per image part: four images make them move.
        for name in ["boot.img", "recovery.img", "system.img", "vendor.img"]:
            images.append(os.path.join(work, name))
            with open(images[-1], "wb") as f:
                f.write(os.urandom(2 * 1048576 + 4321))
        subprocess.run([sys.executable, args.mkpackage, "-o", os.path.join(firmware, "AP_board.tar.md5")] + images,
                       check=True)
        # About nine seconds a flash: time to see it run, its time left,
        # and to pull a device out during it.
        station = Station(args.station, firmware, os.path.join(work, "history.sqlite"),
                          ["--emulate-devices", "3", "--emulate-us-per-mib", "1000000"])
        api(station, "/api/choose", {"slot": "AP", "package": "AP_board.tar.md5"})
        eventually("the package verified", lambda: any(s["slot"] == "AP" and s["state"] == "verified"
                                                        for s in api(station, "/api/state")["slots"]))
        paths = {d["serial"]: d["path"] for d in api(station, "/api/state")["devices"]}

        driver = browser(os.path.join(work, "profile"))
        driver.set_window_size(1920, 1080)
        driver.get(station.url)
        wait_until(driver, "the page is live", lambda: driver.find_element(By.ID, "link").text == "live")

        step("The board is the first view: a READY tile per port, in port order.")
        wait_until(driver, "three tiles", lambda: len(tiles(driver)) == 3)
        check([t["port"] for t in tiles(driver)] == PORTS, "tiles in port order: %r" % tiles(driver))
        check(all(t["word"] == "READY" and t["button"] == "Flash" and t["seen"] for t in tiles(driver)),
              "ready tiles: %r" % tiles(driver))
        check(not displayed(driver, "table.devices"), "the table is the second view")
        check(driver.find_element(By.ID, "work-order").text == "No work order", "no work order yet")

        step("Scanning: a work order, an unknown code, then a serial and Enter flashes its device.")
        scan(driver, "WO-2026-0042")
        wait_until(driver, "the work order shown",
                   lambda: driver.find_element(By.ID, "work-order").text == "Work order WO-2026-0042")
        check(api(station, "/api/state")["workOrder"]["code"] == "WO-2026-0042", "the station keeps the work order")
        check(driver.switch_to.active_element.get_attribute("id") == "scan", "the field keeps the focus for the next")
        driver.switch_to.active_element.send_keys("HELLO-42" + Keys.ENTER)
        wait_until(driver, "the unknown code explained", lambda: '"HELLO-42"' in scan_message(driver))
        message = scan_message(driver)
        check("neither the serial of a device on the bench nor a work order" in message
              and "^WO[-_A-Za-z0-9]+$" in message, "what is expected: %r" % message)
        check(api(station, "/api/state")["workOrder"]["code"] == "WO-2026-0042", "an unknown code changes nothing")
        check(all(t["state"] == "ready" for t in tiles(driver)), "an unknown code flashes nothing")
        driver.switch_to.active_element.send_keys(SERIALS[0] + Keys.ENTER)
        wait_until(driver, "the scanned device flashing", lambda: tile(driver, PORTS[0])["word"] == "FLASHING")
        check("flashing device %s in port %s" % (SERIALS[0], PORTS[0]) in scan_message(driver),
              "the scan says what it started: %r" % scan_message(driver))
        wait_until(driver, "time left shown", lambda: tile(driver, PORTS[0])["detail"].endswith(" left"))
        # The same serial again while it runs: refused as its button would be.
        driver.switch_to.active_element.send_keys(SERIALS[0] + Keys.ENTER)
        wait_until(driver, "a second scan refused", lambda: "is already flashing" in scan_message(driver))

        step("A device pulled out during its flash: LEFT. A failing one: FAILED with the advice.")
        driver.find_element(By.CSS_SELECTOR, '#board .tile[data-port="%s"] .tile-flash' % PORTS[1]).click()
        wait_until(driver, "the second flashing", lambda: tile(driver, PORTS[1])["word"] == "FLASHING")
        station.command("unplug " + SERIALS[1])
        wait_until(driver, "LEFT", lambda: tile(driver, PORTS[1])["word"] == "LEFT")
        station.command("fail %s refuse" % SERIALS[2])
        driver.find_element(By.CSS_SELECTOR, '#board .tile[data-port="%s"] .tile-flash' % PORTS[2]).click()
        wait_until(driver, "FAILED", lambda: tile(driver, PORTS[2])["word"] == "FAILED")
        advice = [d["advice"] for d in api(station, "/api/state")["devices"] if d["serial"] == SERIALS[2]][0]
        check(advice and tile(driver, PORTS[2])["detail"] == advice and tile(driver, PORTS[2])["button"] == "Retry",
              "the row's advice on the tile: %r / %r" % (tile(driver, PORTS[2]), advice))
        wait_until(driver, "DONE - unplug", lambda: tile(driver, PORTS[0])["word"] == "DONE - unplug")
        eventually("the flash of the one that left ended",
                   lambda: all(d["state"] != "flashing" for d in api(station, "/api/state")["devices"]))
        check(tile(driver, PORTS[1])["word"] == "LEFT", "still LEFT once its flash ended: %r" % tile(driver, PORTS[1]))
        wait_until(driver, "per-port counts", lambda: [t["counts"] for t in tiles(driver)]
                   == ["1 done · 0 failed", "0 done · 1 failed", "0 done · 1 failed"])
        if args.screenshots:
            driver.save_screenshot(os.path.join(args.screenshots, "board-1920.png"))

        step("Unplugged after DONE: ready for next; the tiles keep their places as devices come back.")
        station.command("unplug " + SERIALS[0])
        wait_until(driver, "ready for next", lambda: tile(driver, PORTS[0])["word"] == "ready for next")
        check(tile(driver, PORTS[0])["detail"] == "last: %s done" % SERIALS[0], "the last result: %r"
              % tile(driver, PORTS[0]))
        station.command("unplug " + SERIALS[2])
        wait_until(driver, "the failed one gone", lambda: tile(driver, PORTS[2])["word"] == "ready for next")
        check([t["port"] for t in tiles(driver)] == PORTS, "every port keeps its tile: %r" % tiles(driver))
        station.command("plug " + SERIALS[2])
        wait_until(driver, "back in its port", lambda: tile(driver, PORTS[2])["word"] == "READY")
        station.command("plug " + SERIALS[1])
        wait_until(driver, "the one that left is back", lambda: tile(driver, PORTS[1])["word"] == "READY")
        check([t["port"] for t in tiles(driver)] == PORTS, "tiles stay put: %r" % tiles(driver))
        check(tile(driver, PORTS[0])["word"] == "ready for next", "the empty port: %r" % tile(driver, PORTS[0]))
        station.command("plug EMU0000000009")
        wait_until(driver, "a new port's tile at the end", lambda: len(tiles(driver)) == 4)
        check([t["port"] for t in tiles(driver)] == PORTS + ["1-1.4"], "a new port after the others: %r"
              % tiles(driver))

        step("Counts per port since start survive a reload; the work order too.")
        driver.refresh()
        wait_until(driver, "the page is live", lambda: driver.find_element(By.ID, "link").text == "live")
        wait_until(driver, "counts after a reload", lambda: [t["counts"] for t in tiles(driver)]
                   == ["1 done · 0 failed", "0 done · 1 failed", "0 done · 1 failed", "0 done · 0 failed"])
        check(driver.find_element(By.ID, "work-order").text == "Work order WO-2026-0042", "work order after a reload")
        check(driver.find_element(By.ID, "counts").text == "1 done · 2 failed since start", "the station's counts")
        if args.screenshots:
            driver.set_window_size(1280, 900)
            driver.save_screenshot(os.path.join(args.screenshots, "board-1280.png"))
            driver.set_window_size(1920, 1080)

        step("The wall view: its key, only the tiles, Escape leaves.")
        press(driver, "w")
        wait_until(driver, "wall view", lambda: "wall" in driver.find_element(By.TAG_NAME, "body").get_attribute("class"))
        check(not displayed(driver, "header") and not displayed(driver, "#firmware")
              and not displayed(driver, "#history-section") and all(t["seen"] for t in tiles(driver)),
              "the tiles alone")
        big = driver.execute_script(
            "return parseFloat(getComputedStyle(document.querySelector('#board .tile-ready .tile-state')).fontSize)")
        check(big >= 40, "readable from across the bench: %s px" % big)
        if args.screenshots:
            driver.save_screenshot(os.path.join(args.screenshots, "board-wall.png"))
        press(driver, Keys.ESCAPE)
        wait_until(driver, "out of the wall view",
                   lambda: "wall" not in driver.find_element(By.TAG_NAME, "body").get_attribute("class"))
        check(displayed(driver, "header"), "the page is back")
        driver.find_element(By.ID, "wall-view").click()
        wait_until(driver, "wall view by its button",
                   lambda: "wall" in driver.find_element(By.TAG_NAME, "body").get_attribute("class"))
        driver.find_element(By.ID, "wall-view").click()
        wait_until(driver, "and out again",
                   lambda: "wall" not in driver.find_element(By.TAG_NAME, "body").get_attribute("class"))

        step("The table as the second view, remembered over a reload.")
        driver.find_element(By.ID, "view-toggle").click()
        wait_until(driver, "the table", lambda: displayed(driver, "table.devices") and not displayed(driver, "#board"))
        driver.refresh()
        wait_until(driver, "the page is live", lambda: driver.find_element(By.ID, "link").text == "live")
        check(displayed(driver, "table.devices") and not displayed(driver, "#board"), "the table remembered")
        driver.find_element(By.ID, "view-toggle").click()
        wait_until(driver, "the board again", lambda: displayed(driver, "#board"))

        step("400 px: the devices first, the slots folded away under a button.")
        driver.set_window_size(400, 900)
        wait_until(driver, "one column", lambda: len(set(round(t) for t in driver.execute_script(
            "return [...document.querySelectorAll('#board .tile')].map((t) => t.getBoundingClientRect().left)"))) == 1)
        tops = driver.execute_script("""
            const top = (id) => document.getElementById(id).getBoundingClientRect().top;
            return [top('scan'), top('board'), top('firmware'), top('history-section')];""")
        check(tops == sorted(tops), "scan field, tiles, slots, history from the top: %r" % tops)
        check(not displayed(driver, 'select[data-slot="AP"]'), "the slots are folded")
        width = driver.execute_script(
            "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
        check(width[0] <= width[1], "nothing wider than the screen: %r" % width)
        if args.screenshots:
            driver.save_screenshot(os.path.join(args.screenshots, "board-400.png"))
        fold = driver.find_element(By.ID, "firmware-fold")
        check(fold.get_attribute("aria-expanded") == "false", "the fold says it is closed")
        fold.click()
        wait_until(driver, "the slots unfolded", lambda: displayed(driver, 'select[data-slot="AP"]'))
        check(fold.get_attribute("aria-expanded") == "true", "and open")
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
