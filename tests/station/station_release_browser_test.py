#!/usr/bin/python3
"""A station locked to a release, in a real browser (Debian's chromium
through python3-selenium), over emulated devices, with its releases in a
folder (tavi4-line --releases DIR) and packages made by the package maker:

  station_release_browser_test.py --station BIN --line BIN --mkpackage TOOL [--screenshots DIR]

Covers: the page without package pickers, showing the release, its packages
with their digests (as sha256sum says) and its models; a device of another
model blocked with that reason (and refused by the station); a flash of the
release recorded with it; a package missing from the firmware folder and
one changed on disk (same name, other bytes) refusing every flash with the
reason, and the station flashing again once they are back. Without a
release, a package whose name does not fit its slot asks for a confirmation
before a flash. Screenshots at 1920, 1280 and 400 px.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_browser_test import Station, browser, check, step, wait_until  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

OTHER_MODEL = "OTHER-9"


def api(station, path, body=None, status=200):
    got, _, text = station.request("GET" if body is None else "POST", path, body=body)
    check(got == status, "%s: %d %s" % (path, got, text))
    return json.loads(text) if text.startswith("{") else text


def release_state(station):
    return api(station, "/api/state")["release"]


def package(mkpackage, work, path, size):
    image = os.path.join(work, "cache.img")
    with open(image, "wb") as f:
        f.write(os.urandom(size))
    subprocess.run([sys.executable, mkpackage, "-o", path, "--no-manifest", image], check=True,
                   stdout=subprocess.DEVNULL)


def device_rows(driver):
    return driver.execute_script("""
        const out = {};
        for (const row of document.querySelectorAll('#devices tr')) {
          const block = row.querySelector('.release-block');
          out[row.querySelector('.serial').textContent] = {
            path: row.dataset.path, state: row.dataset.state,
            block: block ? block.textContent : '',
            disabled: row.querySelector('button.flash').disabled };
        }
        return out;""")


def shoot(driver, directory, name, width):
    if not directory:
        return
    os.makedirs(directory, exist_ok=True)
    driver.set_window_size(width, 1000 if width > 500 else 900)
    driver.execute_script("window.scrollTo(0, 0)")
    driver.save_screenshot(os.path.join(directory, name))


def table_view(driver):
    """This test reads and clicks the device table: the page's second view
    (the board of ports is the first)."""
    if "view-board" in driver.find_element(By.TAG_NAME, "body").get_attribute("class"):
        driver.find_element(By.ID, "view-toggle").click()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--station", required=True)
    parser.add_argument("--line", required=True)
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--screenshots")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tavi4-release-browser-")
    station = plain = driver = None
    try:
        firmware = os.path.join(work, "firmware")
        releases = os.path.join(work, "releases")
        os.makedirs(firmware)
        ap = os.path.join(firmware, "AP_phone_2026.tar.md5")
        csc = os.path.join(firmware, "CSC_phone_2026.tar.md5")
        package(args.mkpackage, work, ap, 1048576 + 5)
        package(args.mkpackage, work, csc, 65536 + 7)
        kept = os.path.join(work, "kept")
        os.makedirs(kept)
        shutil.copy(ap, kept)

        step("the release published to a folder, the station locked to it")
        out = subprocess.run([args.line, "--releases", releases, "release", "publish", "phone", "2026.12",
                              "--model", "EMU-1000", "--ap", ap, "--csc", csc, "--notes", "December build"],
                             capture_output=True, text=True, timeout=120)
        check(out.returncode == 0, "published: " + out.stdout + out.stderr)
        station = Station(args.station, firmware, os.path.join(work, "history.sqlite"),
                          ["--release", "phone@2026.12", "--releases", releases, "--emulate-devices", "2",
                           "--emulate-us-per-mib", "20000"])
        station.command("plug EMUOTHER00001 " + OTHER_MODEL)
        driver = browser(os.path.join(work, "profile"))
        driver.get(station.url)
        wait_until(driver, "the page is live", lambda: driver.find_element(By.ID, "link").text == "live")
        table_view(driver)
        wait_until(driver, "the release shown", lambda: driver.find_element(By.ID, "release-section").is_displayed()
                   and driver.find_element(By.ID, "release-id").text == "phone@2026.12")
        check(not driver.find_element(By.ID, "firmware").is_displayed(), "no package slots")
        check(not [s for s in driver.find_elements(By.CSS_SELECTOR, "select[data-slot]") if s.is_displayed()],
              "no package pickers")
        digests = {}
        for path in (ap, csc):
            digests[os.path.basename(path)] = subprocess.run(["sha256sum", path], capture_output=True, text=True,
                                                             check=True).stdout.split()[0]
        wait_until(driver, "the packages with their digests", lambda: all(
            name in driver.find_element(By.ID, "release-packages").text and
            digest in driver.find_element(By.ID, "release-packages").text for name, digest in digests.items()))
        check("EMU-1000" in driver.find_element(By.ID, "release-models").text, "the models")
        wait_until(driver, "ready to flash", lambda: release_state(station)["incomplete"] == ""
                   and not driver.find_element(By.ID, "release-problem").is_displayed())

        step("a device of another model is blocked")
        wait_until(driver, "the other model's row", lambda: "EMUOTHER00001" in device_rows(driver))
        other = device_rows(driver)["EMUOTHER00001"]
        check(other["block"] == "blocked: model %s is not in release phone@2026.12" % OTHER_MODEL and other["disabled"],
              "the blocked row: %r" % other)
        text = api(station, "/api/flash", {"path": other["path"]}, status=409)["error"]
        check("model %s is not in release phone@2026.12" % OTHER_MODEL in text, "refused: " + text)
        shoot(driver, args.screenshots, "release-1920.png", 1920)
        shoot(driver, args.screenshots, "release-1280.png", 1280)
        shoot(driver, args.screenshots, "release-400.png", 400)
        driver.set_window_size(1500, 1100)

        step("a device of the release's model is flashed and recorded with it")
        good = [r for s, r in device_rows(driver).items() if s != "EMUOTHER00001"][0]
        check(not good["disabled"] and good["block"] == "", "the release's model may flash: %r" % good)
        driver.find_element(By.CSS_SELECTOR, '#devices tr[data-path="%s"] button.flash' % good["path"]).click()
        wait_until(driver, "done", lambda: any(r["path"] == good["path"] and r["state"] == "done"
                                               for r in device_rows(driver).values()))
        record = api(station, "/api/history")["flashes"][0]
        check(record["release"] == "phone@2026.12" and {p["name"] for p in record["packages"]} == set(digests),
              "recorded with the release: %r" % record)
        wait_until(driver, "the history row names the release", lambda: driver.find_element(
            By.CSS_SELECTOR, "#history tr").get_attribute("data-release") == "phone@2026.12" and
            "release phone@2026.12" in driver.find_element(By.CSS_SELECTOR, "#history tr .packages").text)

        step("a package missing from the folder refuses every flash")
        os.rename(csc, csc + ".away")
        wait_until(driver, "missing shown", lambda: driver.find_element(By.ID, "release-problem").text ==
                   "release phone@2026.12 incomplete: CSC_phone_2026.tar.md5 missing")
        text = api(station, "/api/flash", {"path": good["path"]}, status=409)["error"]
        check(text == "release phone@2026.12 incomplete: CSC_phone_2026.tar.md5 missing", "refused: " + text)
        shoot(driver, args.screenshots, "release-missing-1280.png", 1280)
        driver.set_window_size(1500, 1100)
        os.rename(csc + ".away", csc)
        wait_until(driver, "complete again", lambda: not driver.find_element(By.ID, "release-problem").is_displayed())

        step("a package changed on disk (same name, other bytes) refuses every flash")
        package(args.mkpackage, work, ap, 1048576 + 5)
        wait_until(driver, "differs shown", lambda: driver.find_element(By.ID, "release-problem").text ==
                   "release phone@2026.12 incomplete: AP_phone_2026.tar.md5 differs")
        text = api(station, "/api/flash", {"path": good["path"]}, status=409)["error"]
        check("AP_phone_2026.tar.md5 differs" in text, "refused: " + text)
        shutil.copy(os.path.join(kept, os.path.basename(ap)), ap)
        wait_until(driver, "the release's package back", lambda: release_state(station)["incomplete"] == "")
        api(station, "/api/flash", {"path": good["path"]})
        wait_until(driver, "flashed again", lambda: len(api(station, "/api/history")["flashes"]) == 2
                   and api(station, "/api/history")["flashes"][0]["result"] == "done")

        step("without a release: a package not named for its slot is confirmed before a flash")
        plain = Station(args.station, firmware, os.path.join(work, "plain.sqlite"), ["--emulate-devices", "1"])
        api(plain, "/api/choose", {"slot": "AP", "package": os.path.basename(csc)})
        driver.get(plain.url)
        wait_until(driver, "the page is live", lambda: driver.find_element(By.ID, "link").text == "live")
        table_view(driver)
        wait_until(driver, "verified", lambda: driver.find_element(
            By.CSS_SELECTOR, 'tr[data-slot="AP"] .slot-state').text == "verified")
        check(not driver.find_element(By.ID, "release-section").is_displayed(), "no release section")
        wait_until(driver, "a device", lambda: len(device_rows(driver)) == 1)
        button = driver.find_element(By.CSS_SELECTOR, "#devices button.flash")
        button.click()
        alert = WebDriverWait(driver, 10).until(lambda d: d.switch_to.alert)
        check("is not named like a AP package" in alert.text, "the confirmation names the slot: " + alert.text)
        alert.dismiss()
        check(all(r["state"] == "idle" for r in device_rows(driver).values()), "not flashed without a yes")
        button.click()
        WebDriverWait(driver, 10).until(lambda d: d.switch_to.alert).accept()
        wait_until(driver, "flashed after the yes", lambda: all(r["state"] == "done"
                                                                for r in device_rows(driver).values()))
        step("done")
    finally:
        if driver is not None:
            driver.quit()
        for s in (station, plain):
            if s is not None:
                try:
                    s.stop()
                except Exception:
                    s.process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
