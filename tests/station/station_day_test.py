#!/usr/bin/python3
"""An operator's day at the station, in a real browser (Debian's chromium
through chromedriver and python3-selenium), over emulated devices:

  station_day_test.py --station BIN --mkpackage TOOL

Covers: the token kept by default in the user's state folder (0600 in a
0700 folder, printed nowhere but in the address) and a page opened without
it saying how to get the address, not that the bench is empty; the state
colours' contrast and the size of rate and time left, computed from the
page's own CSS; the date filters' Tab stops; Esc on a package being browsed;
the focus after Enter or Space on Flash and Retry; the bench's totals and
time left, kept after the run; a failure's advice beside Retry and its
ticket (header with serial, model, port, station, packages with SHA-256,
times, result, code and advice, then the timestamped log), the same in the
row's Log view and the history's, saved by the view's Download button;
counts by each device's final state with retries apart; a restart with the
page open; the sound note after a reload; the demo's answer to a wrong
device name.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_browser_test import (Station, board, check, make_packages, row_of, slot_state, step,  # noqa: E402
                                  wait_until)

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

GOOD, BAD = "EMU0000000001", "EMU0000000002"
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ")
LOG_HEADING = "Log (times in UTC, as the station heard each line):"
# WCAG's contrast ratio for text, computed in the page from its own CSS.
CONTRAST_JS = """
function luminance(color) {
  const [r, g, b] = color.match(/[\\d.]+/g).slice(0, 3).map(Number).map((v) => {
    v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}
function background(node) {
  for (; node; node = node.parentElement) {
    const color = getComputedStyle(node).backgroundColor;
    if (color !== "rgba(0, 0, 0, 0)" && color !== "transparent") return color;
  }
  return "rgb(255, 255, 255)";
}
"""


def day_browser(profile, downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    # The autoplay rule of a desktop browser: no sound before a click.
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--autoplay-policy=document-user-activation-required",
                 "--user-data-dir=" + profile, "--window-size=1400,1000"]:
        options.add_argument(flag)
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    return driver


def active(driver):
    """What has the focus: its id, class, text and its row's path."""
    return driver.execute_script("""
        const a = document.activeElement;
        const row = a.closest('tr');
        return {id: a.id, cls: a.className, tag: a.tagName, text: a.textContent,
                path: row ? row.dataset.path || '' : ''};""")


def shown(driver, element_id):
    return driver.find_element(By.ID, element_id).is_displayed()


def ticket_parts(text):
    """A ticket's header fields (name -> values) and its log lines."""
    check(text.startswith("tavi4 flash ticket\n"), "a ticket: %r" % text[:200])
    head, _, log = text.partition("\n" + LOG_HEADING + "\n")
    check(log, "the ticket has its log: %r" % text)
    fields = {}
    for line in head.splitlines()[1:]:
        if line.strip():
            name, _, value = line.partition(":")
            fields.setdefault(name, []).append(value.strip())
    return fields, [line for line in log.split("\n") if line]


def saved(downloads, name, timeout=30):
    path = os.path.join(downloads, name)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path) and not os.path.exists(path + ".crdownload"):
            with open(path) as f:
                return f.read()
        time.sleep(0.2)
    raise AssertionError("no file %s saved: %s" % (name, os.listdir(downloads)))


def check_token(args, work, firmware, database, state_home):
    step("The token is kept by default in the user's state folder, printed only in the address.")
    extra = ["--emulate-devices", "2", "--emulate-fail", BAD, "--emulate-us-per-mib", "1000000",
             "--station-name", "day"]
    station = Station(args.station, firmware, database, extra, state_home=state_home)
    token_file = os.path.join(state_home, "tavi4", "token")
    check(stat.S_IMODE(os.stat(token_file).st_mode) == 0o600, "token file 0600")
    check(stat.S_IMODE(os.stat(os.path.dirname(token_file)).st_mode) == 0o700, "token folder 0700")
    with open(token_file) as f:
        check(f.read().strip() == station.token, "the address's token is the file's")
    printed = "".join(station.output)
    check("tavi4-station: the address's token is kept in %s\n" % token_file in printed,
          "the start names the token file: %s" % printed)
    check(printed.count(station.token) == 1, "the token printed once, in the address: %s" % printed)
    return station, extra


def check_no_token(driver, station):
    step("A page opened without the token says how to get the address, never that the bench is empty.")
    driver.get("http://127.0.0.1:%d/" % station.port)
    wait_until(driver, "the page says it has no token", lambda: shown(driver, "stale"))
    text = driver.find_element(By.ID, "stale").text
    for piece in ["without the station's token", "tavi4-station: open", "~/.local/state/tavi4/token", "--token-file"]:
        check(piece in text, "%r in %r" % (piece, text))
    check(driver.find_element(By.ID, "link").text == "no address token", "the link says so")
    time.sleep(0.5)
    check(not shown(driver, "no-devices") and "No device" not in driver.find_element(By.TAG_NAME, "body").text,
          "no word of an empty bench")
    check(station.token not in driver.page_source, "the token is nowhere in the page")


def check_readable(driver):
    step("State colours reach 7:1 on their rows; rate and time left are large.")
    ratios = driver.execute_script(CONTRAST_JS + """
        const body = document.getElementById('devices');
        const out = {};
        for (const state of ['idle', 'flashing', 'done', 'failed', 'unusable']) {
          const row = document.createElement('tr');
          row.className = 'state-' + state;
          const cell = document.createElement('td');
          const word = document.createElement('span');
          word.className = 'bigstate';
          word.textContent = state;
          cell.appendChild(word);
          const pace = document.createElement('div');
          pace.className = 'pace';
          pace.textContent = '0:05 · 1.0 MB/s · 0:04 left';
          cell.appendChild(pace);
          row.appendChild(cell);
          body.appendChild(row);
          const paceStyle = getComputedStyle(pace);
          out[state] = {word: contrast(getComputedStyle(word).color, background(word)),
                        pace: contrast(paceStyle.color, background(pace)),
                        paceSize: parseFloat(paceStyle.fontSize), paceWeight: Number(paceStyle.fontWeight),
                        wordSize: parseFloat(getComputedStyle(word).fontSize)};
          row.remove();
        }
        return out;""")
    step("contrast: %s" % {k: (round(v["word"], 1), round(v["pace"], 1)) for k, v in ratios.items()})
    for state, seen in ratios.items():
        check(seen["word"] >= 7, "%s: the state word at %.2f:1" % (state, seen["word"]))
        check(seen["pace"] >= 7, "%s: rate and time left at %.2f:1" % (state, seen["pace"]))
        check(seen["paceSize"] >= 18 and seen["paceWeight"] >= 700,
              "%s: rate and time left large and bold: %s" % (state, seen))


def check_tab_stops(driver):
    step("The date filters are one Tab stop each before Export CSV.")
    driver.find_element(By.ID, "serial-filter").click()
    stops = []
    for _ in range(12):
        driver.switch_to.active_element.send_keys(Keys.TAB)
        now = active(driver)
        stops.append(now["id"] or now["tag"])
        if now["id"] == "export-csv":
            break
    check(stops == ["station-filter", "result-filter", "from-filter", "to-filter", "export-csv"],
          "Tab stops from the serial filter to Export CSV: %s" % stops)
    # A date typed in local time filters the history as the records' UTC.
    field = driver.find_element(By.ID, "from-filter")
    field.send_keys("2000-01-02 03:04" + Keys.ENTER)
    href = driver.find_element(By.ID, "export-csv").get_attribute("href")
    check("from=" in href, "the date reaches the query: %s" % href)
    field.clear()
    field.send_keys(Keys.ENTER)


def check_escape(driver, station):
    step("Esc cancels a package being browsed; Enter chooses.")
    select = driver.find_element(By.CSS_SELECTOR, 'select[data-slot="AP"]')
    select.send_keys(Keys.ARROW_DOWN)
    pending = driver.find_element(By.CSS_SELECTOR, 'tr[data-slot="AP"] .pending')
    wait_until(driver, "a pending choice", lambda: "Enter or leave the list" in pending.text)
    select.send_keys(Keys.ESCAPE)
    wait_until(driver, "the pending choice cancelled", lambda: pending.text == "")
    check(select.get_attribute("value") == "", "the chosen package (none) is back: %r" % select.get_attribute("value"))
    check(driver.find_element(By.CSS_SELECTOR, 'tr[data-slot="AP"] .slot-warning').text == "", "no warning left")
    # Leaving the list now chooses nothing.
    driver.find_element(By.ID, "serial-filter").click()
    time.sleep(0.5)
    state = json.loads(station.request("GET", "/api/state")[2])
    check(all(s["package"] == "" for s in state["slots"]), "nothing chosen: %s" % state["slots"])
    select.send_keys(Keys.ARROW_DOWN)
    select.send_keys(Keys.ENTER)
    wait_until(driver, "AP chosen with Enter", lambda: slot_state(driver, "AP") == "verified")


def flash_button(driver, path):
    return driver.find_element(By.CSS_SELECTOR, '#devices tr[data-path="%s"] button.flash' % path)


def check_flash_keyboard(driver, good_path, bad_path):
    step("Enter and Space on Flash: the flash starts and the focus stays on its row.")
    driver.execute_script("arguments[0].focus()", flash_button(driver, good_path))
    driver.switch_to.active_element.send_keys(Keys.ENTER)
    wait_until(driver, "flashing", lambda: board(driver)[good_path]["state"] == "flashing")
    time.sleep(0.5)  # the row redrawn by a few events meanwhile
    now = active(driver)
    check(now["path"] == good_path and "flash" in now["cls"], "the focus stays on the row's button: %s" % now)
    driver.execute_script("arguments[0].focus()", flash_button(driver, bad_path))
    driver.switch_to.active_element.send_keys(Keys.SPACE)
    wait_until(driver, "flashing", lambda: board(driver)[bad_path]["state"] == "flashing")
    time.sleep(0.5)
    now = active(driver)
    check(now["path"] == bad_path and "flash" in now["cls"], "the focus stays on the row's button: %s" % now)
    labels = driver.execute_script(
        "return [...document.querySelectorAll('#devices progress')].map((p) => p.getAttribute('aria-label'))")
    check(sorted(labels) == ["Progress of device " + GOOD, "Progress of device " + BAD],
          "progress bars named: %s" % labels)
    # A second Enter while it flashes starts nothing.
    driver.switch_to.active_element.send_keys(Keys.ENTER)
    time.sleep(0.3)
    check(driver.find_element(By.ID, "message").text == "", "no second start: %r"
          % driver.find_element(By.ID, "message").text)


def check_bench(driver, good_path, bad_path):
    step("The bench: time left while it runs, its totals after.")
    bench = lambda: driver.find_element(By.ID, "bench").text  # noqa: E731
    wait_until(driver, "the bench's time left", lambda: re.match(r"bench: \d flashing, [\d.]+ MB/s, \d+ of \d+ MB, "
                                                                 r"\d+:\d\d left$", bench()) is not None)
    wait_until(driver, "the run ended", lambda: board(driver)[good_path]["state"] == "done"
               and board(driver)[bad_path]["state"] == "failed")
    wait_until(driver, "the run's totals stay",
               lambda: re.match(r"bench: last run 2 devices: 1 done, 1 failed, \d+ MB in \d+:\d\d$", bench()))
    wait_until(driver, "counts", lambda: driver.find_element(By.ID, "counts").text == "1 done · 1 failed since start")


def check_ticket(driver, station, firmware, downloads, bad_path):
    step("A failure: advice beside Retry, its ticket in the Log view and from the history.")
    advice = driver.find_element(By.CSS_SELECTOR, '#devices tr[data-path="%s"] .advice' % bad_path).text
    check(advice and "transmitData" not in advice, "advice in the operator's words: %r" % advice)
    device = [d for d in json.loads(station.request("GET", "/api/state")[2])["devices"] if d["serial"] == BAD][0]
    log_button = driver.find_element(By.CSS_SELECTOR, '#devices tr[data-path="%s"] button.show-log' % bad_path)
    log_button.send_keys(Keys.ENTER)
    wait_until(driver, "the ticket shown", lambda: shown(driver, "log-view")
               and LOG_HEADING in driver.find_element(By.ID, "log-lines").text)
    shown_text = driver.execute_script("return document.getElementById('log-lines').textContent")
    fields, log = ticket_parts(shown_text)
    with open(os.path.join(firmware, "AP_station.tar.md5"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    want = {"Serial": [BAD], "Model": ["EMU-1000"], "Port": ["%s (%s)" % (device["usbPort"], bad_path)],
            "Station": ["day"], "Package": ["AP AP_station.tar.md5 sha256:" + digest], "Result": ["failed"],
            "Code": [device["code"]], "Advice": [advice]}
    for name, value in want.items():
        check(fields.get(name) == value, "ticket %s: %r, not %r" % (name, fields.get(name), value))
    started, ended = fields["Started"][0], fields["Ended"][0]
    check(re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$", started) and re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$", ended)
          and started <= ended, "start and end: %s %s" % (started, ended))
    check(all(STAMP.match(line) for line in log), "every log line stamped: %s" % log)
    texts = [line.split(" ", 1)[1] for line in log]
    check("Setup Connection" in texts and "Fail uploadBinaries" in texts, "the whole log: %s" % texts)
    check(log[0][:10] == started[:10], "stamps of the day it ran: %s %s" % (log[0], started))

    step("The view's Download saves the ticket; Esc closes it and the focus is back on Log.")
    driver.find_element(By.ID, "log-download").click()
    name = "tavi4-ticket-%s-%d.txt" % (BAD, device["historyId"])
    check(saved(downloads, name) == shown_text, "the saved ticket is the one shown")
    status, headers, served = station.request("GET", "/api/ticket?id=%d" % device["historyId"])
    check(status == 200 and served == shown_text and name in headers.get("Content-Disposition", ""),
          "the station's ticket: %d %s" % (status, headers))
    driver.switch_to.active_element.send_keys(Keys.ESCAPE)
    wait_until(driver, "the view closed", lambda: not shown(driver, "log-view"))
    now = active(driver)
    check(now["path"] == bad_path and "show-log" in now["cls"], "the focus is back on Log: %s" % now)

    # The history's Log opens the same view with the same ticket.
    row = '#history tr[data-id="%d"]' % device["historyId"]
    wait_until(driver, "the flash in the history", lambda: driver.find_elements(By.CSS_SELECTOR, row))
    button = driver.find_element(By.CSS_SELECTOR, '#history tr[data-id="%d"] button.history-log' % device["historyId"])
    button.click()
    wait_until(driver, "the history's ticket", lambda: shown(driver, "log-view") and driver.execute_script(
        "return document.getElementById('log-lines').textContent") == shown_text)
    check(driver.find_element(By.ID, "log-download").is_displayed(), "with its Download button")
    driver.find_element(By.ID, "log-close").click()
    status, _, body = station.request("GET", "/api/ticket?id=999999")
    check(status == 404, "no ticket of a flash that is not there: %d %r" % (status, body))
    return device


def check_retry(driver, station, bad_path):
    step("Retry with the keyboard: the device is done, the retry counted apart.")
    station.command("mend " + BAD)
    button = flash_button(driver, bad_path)
    check(button.text == "Retry", "Retry offered")
    driver.execute_script("arguments[0].focus()", button)
    driver.switch_to.active_element.send_keys(Keys.ENTER)
    wait_until(driver, "retried", lambda: board(driver)[bad_path]["state"] == "done")
    now = active(driver)
    check(now["path"] == bad_path and "flash" in now["cls"], "the focus stays on the row: %s" % now)
    wait_until(driver, "counts by final state",
               lambda: driver.find_element(By.ID, "counts").text == "2 done · 0 failed since start · 1 retry")
    wait_until(driver, "the run's totals",
               lambda: driver.find_element(By.ID, "bench").text.startswith("bench: last run 1 device: 1 done, 0 failed"))


def check_restart(args, driver, station, firmware, database, extra, state_home):
    step("A restart with the page open: the same address, the page recovers by itself.")
    url, port = station.url, station.port
    station.stop()
    wait_until(driver, "the station is gone", lambda: shown(driver, "server-gone"))
    station = Station(args.station, firmware, database, extra + ["--port", str(port)], state_home=state_home)
    check(station.url == url, "the same address: %s %s" % (url, station.url))
    wait_until(driver, "the page recovers", lambda: not shown(driver, "server-gone")
               and driver.find_element(By.ID, "link").text == "live")
    check(not shown(driver, "stale"), "not out of date")
    return station


def check_sound(driver):
    step("Sound on, after a reload: the page says a click is needed, and a click enables it.")
    driver.find_element(By.ID, "sound").click()
    check(driver.execute_script("return localStorage.getItem('tavi4-station-sound')") == "on", "sound remembered")
    driver.refresh()
    wait_until(driver, "live", lambda: driver.find_element(By.ID, "link").text == "live")
    wait_until(driver, "the sound note", lambda: shown(driver, "sound-blocked"))
    check("click" in driver.find_element(By.ID, "sound-blocked").text, "it says what to do")
    driver.find_element(By.ID, "sound-blocked").click()
    wait_until(driver, "sound enabled", lambda: not shown(driver, "sound-blocked")
               and driver.execute_script("return audio && audio.state") == "running")


def check_demo(station):
    step("The demo names the serials it knows when a name is wrong.")
    answer = station.command("fail 2")
    check(answer.startswith("bench: no device 2; the bench knows ") and GOOD + " (plugged in)" in answer
          and BAD + " (plugged in)" in answer, "fail 2: %r" % answer)
    station.command("unplug " + GOOD)
    answer = station.command("mend 3")
    check(GOOD + " (unplugged)" in answer and BAD + " (plugged in)" in answer, "mend 3: %r" % answer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--station", required=True)
    parser.add_argument("--mkpackage", required=True)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tavi4-day-")
    stations = []
    driver = None
    try:
        firmware = make_packages(args.mkpackage, work)
        database = os.path.join(work, "day.sqlite")
        state_home = os.path.join(work, "state")
        downloads = os.path.join(work, "downloads")
        os.makedirs(downloads)
        station, extra = check_token(args, work, firmware, database, state_home)
        stations.append(station)
        driver = day_browser(os.path.join(work, "profile"), downloads)
        check_no_token(driver, station)
        driver.get(station.url)
        wait_until(driver, "live", lambda: driver.find_element(By.ID, "link").text == "live")
        check(not shown(driver, "stale"), "the right address is not out of date")
        # The operator's day here is read and clicked in the device table,
        # the page's second view (the board of ports is the first); the
        # choice is remembered across reloads.
        if "view-board" in driver.find_element(By.TAG_NAME, "body").get_attribute("class"):
            driver.find_element(By.ID, "view-toggle").click()
        wait_until(driver, "two devices", lambda: len(board(driver)) == 2)
        good_path, bad_path = row_of(driver, GOOD)[0], row_of(driver, BAD)[0]
        check_readable(driver)
        check_tab_stops(driver)
        check_escape(driver, station)
        check_flash_keyboard(driver, good_path, bad_path)
        check_bench(driver, good_path, bad_path)
        check_ticket(driver, station, firmware, downloads, bad_path)
        check_retry(driver, station, bad_path)
        station = check_restart(args, driver, station, firmware, database, extra, state_home)
        stations.append(station)
        check_sound(driver)
        check_demo(station)
        print("station day test: all checks passed")
    finally:
        if driver is not None:
            driver.quit()
        for station in stations:
            try:
                station.stop(signal.SIGKILL)
            except Exception:
                pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
