#!/usr/bin/python3
"""The flashing station in a real browser (Debian's chromium, driven through
chromedriver by python3-selenium), served by tavi4-station over emulated
devices, with packages made by the package maker (GNU tar, md5sum, openssl).

  station_browser_test.py --station BIN --mkpackage TOOL [--screenshot PNG]

Covers: the access checks (token, Host, Origin, package names), the token
never in a cookie (another local origin sets and reads cookies), devices
listed, slots chosen and verified (one failing), three devices flashed with
one failing while the progress moves, a device plugged in and pulled out,
the history with its serial filter and CSV export, the history after a
restart (an old tab says how to get the new address), an end written late
(shown as not recorded yet meanwhile), and a flash cut off by a killed
server or a second SIGTERM shown as interrupted. Then the board: a package
chosen with the keyboard (arrow keys only browse), the rate and time left
moving during a flash, the whole log of a failed flash and Retry, auto-flash
on plug (on and off), the card layout at 400 px with every control in
reach, the server-gone banner and its recovery, and a restart with
--token-file keeping the address and the chosen packages.

  --screenshots DIR   also writes station-1280.png and station-400.png there
"""

import argparse
import atexit
import hashlib
import http.client
import json
import os
import queue
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT = 60  # seconds for anything the page should show
MODEL = "EMU-1000"
SERIALS = ["EMU0000000001", "EMU0000000002", "EMU0000000003"]
FAILING = SERIALS[1]
PATHS = ["/dev/bus/usb/001/002", "/dev/bus/usb/001/003", "/dev/bus/usb/001/004"]


START = time.monotonic()
# The stations of a test keep their token (by default under the user's
# state folder) in a folder of the test's own.
STATE_HOME = tempfile.mkdtemp(prefix="tavi4-state-")
atexit.register(shutil.rmtree, STATE_HOME, True)


def station_env(state_home=None):
    env = dict(os.environ)
    env["XDG_STATE_HOME"] = state_home or STATE_HOME
    return env


def step(text):
    print("%6.1f s  %s" % (time.monotonic() - START, text), flush=True)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Station:
    """One tavi4-station process over emulated devices."""

    def __init__(self, binary, firmware, database, extra, state_home=None):
        self.process = subprocess.Popen(
            [binary, "--firmware-dir", firmware, "--port", "0", "--database", database] + extra,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1,
            env=station_env(state_home))
        self.lines = queue.Queue()
        self.output = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.url = self.wait_for_line("tavi4-station: open ").split("open ", 1)[1].strip()
        parts = urllib.parse.urlsplit(self.url)
        self.port = parts.port
        check(parts.query == "" and parts.fragment.startswith("token="), "the token is in the fragment: " + self.url)
        self.token = urllib.parse.parse_qs(parts.fragment)["token"][0]

    def _read(self):
        for line in self.process.stdout:
            self.output.append(line)
            self.lines.put(line)

    def wait_for_line(self, prefix, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.5)
            except queue.Empty:
                check(self.process.poll() is None, "station ended: " + "".join(self.output))
                continue
            if line.startswith(prefix):
                return line
        raise AssertionError("no line %r from the station: %s" % (prefix, "".join(self.output)))

    def output_after_exit(self):
        """Everything the ended station printed: its reader may still be
        draining the pipe when the process has already been waited for."""
        self.reader.join(timeout=WAIT)
        return list(self.output)

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        return self.wait_for_line("bench: ")

    def request(self, method, path, host=None, headers=None, body=None, token=True):
        """A raw request: status, headers, body."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        all_headers = {"Host": host or "127.0.0.1:%d" % self.port}
        if token:
            all_headers["X-Tavi4-Token"] = self.token
        if body is not None:
            all_headers["Content-Type"] = "application/json"
            body = json.dumps(body)
        all_headers.update(headers or {})
        connection.request(method, path, body=body, headers=all_headers)
        response = connection.getresponse()
        data = response.read().decode()
        connection.close()
        return response.status, dict(response.getheaders()), data

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        self.process.wait(timeout=WAIT)


def make_packages(mkpackage, work):
    firmware = os.path.join(work, "firmware")
    os.makedirs(firmware)
    # Progress is reported per image part: four images make it move in steps.
    images = []
    for name in ["boot.img", "recovery.img", "system.img", "vendor.img"]:
        images.append(os.path.join(work, name))
        with open(images[-1], "wb") as f:
            f.write(os.urandom(2 * 1048576 + 4321))
    cache = os.path.join(work, "cache.img")
    with open(cache, "wb") as f:
        f.write(os.urandom(300000))

    def make(name, *args):
        subprocess.run([sys.executable, mkpackage, "-o", os.path.join(firmware, name)] + list(args), check=True)

    make("AP_station.tar.md5", *images)
    make("CSC_station.tar.md5", "--no-manifest", cache)
    make("CSC_broken.tar.md5", "--no-manifest", "--bad-md5", cache)
    # Outside the folder, and a link in it that points there.
    make("../outside.tar.md5", "--no-manifest", cache)
    os.symlink(os.path.join(work, "outside.tar.md5"), os.path.join(firmware, "link.tar.md5"))
    return firmware


def check_access(station):
    port = station.port
    status, _, _ = station.request("GET", "/api/state", token=False)
    check(status == 403, "no token: %d" % status)
    status, _, _ = station.request("GET", "/api/state")
    check(status == 200, "token header: %d" % status)
    status, _, _ = station.request("GET", "/api/state", token=False, headers={"X-Tavi4-Token": "0" * 32})
    check(status == 403, "wrong token: %d" % status)
    # A cookie never carries the token, whatever its name.
    status, _, _ = station.request("GET", "/api/state", token=False,
                                   headers={"Cookie": "tavi4_station_%d=%s" % (port, station.token)})
    check(status == 403, "token in a cookie: %d" % status)
    status, _, _ = station.request("GET", "/api/state?token=" + station.token, token=False)
    check(status == 200, "token in the URL: %d" % status)
    status, headers, _ = station.request("GET", "/?token=" + station.token, token=False)
    check(status == 303 and headers.get("Location") == "/#token=" + station.token,
          "an address of the older form moves the token to the fragment: %d %s" % (status, headers.get("Location")))
    check("Set-Cookie" not in headers, "no cookie set")
    status, headers, page = station.request("GET", "/", token=False)
    check(status == 200 and "Set-Cookie" not in headers and station.token not in page, "the page needs no token")
    for host in ["evil.example:%d" % port, "attacker.test", "127.0.0.1:%d" % (port + 1), "localhost.evil.example:%d" % port]:
        status, _, _ = station.request("GET", "/api/state", host=host)
        check(status == 403, "foreign Host %s: %d" % (host, status))
    status, _, _ = station.request("GET", "/api/state", host="localhost:%d" % port)
    check(status == 200, "localhost: %d" % status)
    for origin in ["http://evil.example", "http://127.0.0.1:%d" % (port + 1), "null", "https://127.0.0.1:%d" % port]:
        status, _, _ = station.request("POST", "/api/flash-all", body={}, headers={"Origin": origin})
        check(status == 403, "foreign Origin %s: %d" % (origin, status))
    status, _, _ = station.request("POST", "/api/flash-all", body={}, headers={"Sec-Fetch-Site": "cross-site"})
    check(status == 403, "cross-site fetch: %d" % status)
    status, _, _ = station.request("POST", "/api/choose", headers={"Content-Type": "text/plain"},
                                   body=None)
    check(status == 415, "not JSON: %d" % status)
    for name in ["../outside.tar.md5", "link.tar.md5", os.path.abspath("/etc/passwd"), "..", ".", "",
                 "sub/../AP_station.tar.md5"]:
        if name == "":
            continue  # an empty name clears a slot
        status, _, body = station.request("POST", "/api/choose", body={"slot": "AP", "package": name},
                                          headers={"Origin": "http://127.0.0.1:%d" % port})
        check(status == 400 and "no package" in body, "package name %r: %d %s" % (name, status, body))
    status, _, body = station.request("GET", "/api/state")
    names = json.loads(body)["packages"]
    check(names == ["AP_station.tar.md5", "CSC_broken.tar.md5", "CSC_station.tar.md5"], "packages listed: %s" % names)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1500,1100"]:
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def rows(driver):
    """path -> row texts of the device table, read in one go."""
    return driver.execute_script("""
        const out = {};
        for (const row of document.querySelectorAll('#devices tr')) {
          out[row.dataset.path] = {
            model: row.querySelector('.model').textContent,
            serial: row.querySelector('.serial').textContent,
            state: row.dataset.state,
            progress: row.querySelector('progress').value,
            line: row.querySelector('.line').textContent,
            gone: row.classList.contains('gone'),
          };
        }
        return out;""")


def history(driver):
    return driver.execute_script("""
        return [...document.querySelectorAll('#history tr')].map((row) => ({
          serial: row.dataset.serial, result: row.dataset.result, recorded: row.dataset.recorded !== "no",
          failure: row.querySelector('.failure').textContent }));""")


def wait_until(driver, what, condition, timeout=WAIT):
    def test(_):
        try:
            return condition()
        except StaleElementReferenceException:
            return False
    try:
        return WebDriverWait(driver, timeout, poll_frequency=0.1).until(test)
    except TimeoutException:
        raise AssertionError("waited in vain for: %s; devices %s; message %r" % (
            what, rows(driver), driver.find_element(By.ID, "message").text)) from None


def choose(driver, slot, package, expected):
    Select(driver.find_element(By.CSS_SELECTOR, 'select[data-slot="%s"]' % slot)).select_by_value(package)
    badge = 'tr[data-slot="%s"] .slot-state' % slot
    wait_until(driver, "%s %s %s" % (slot, package, expected),
               lambda: driver.find_element(By.CSS_SELECTOR, badge).text == expected)
    return driver.find_element(By.CSS_SELECTOR, 'tr[data-slot="%s"] .lines' % slot).text


def open_page(driver, station):
    driver.get(station.url)
    wait_until(driver, "the page is live", lambda: driver.find_element(By.ID, "link").text == "live")
    # This test reads and clicks the device table: the page's second view
    # (the board of ports is the first).
    if "view-board" in driver.find_element(By.TAG_NAME, "body").get_attribute("class"):
        driver.find_element(By.ID, "view-toggle").click()


class OtherOrigin:
    """Another local web server (another port of 127.0.0.1): its page sets
    cookies for the host and reads them, and the server notes every Cookie
    header it receives."""

    def __init__(self, station_port):
        import http.server
        received = self.received = []
        page = ("<!DOCTYPE html><title>other</title><script>"
                "document.cookie = 'tavi4_station_%d=0000; Path=/api';"
                "document.cookie = 'tavi4_station_%d=1111; Path=/';"
                "document.cookie = 'other=1; Path=/';"
                "</script>" % (station_port, station_port)).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                received.append(self.headers.get("Cookie", ""))
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def check_no_ambient_token(driver, station):
    """The token reaches no other local origin, and one that sets cookies
    of the station's name does not lock the page out."""
    other = OtherOrigin(station.port)
    try:
        for cookie in driver.get_cookies():
            check(station.token not in cookie.get("value", ""), "a cookie holds the token: %s" % cookie)
        driver.get("http://127.0.0.1:%d/" % other.port)
        driver.get("http://127.0.0.1:%d/again" % other.port)
        seen = driver.execute_script("return document.cookie")
        check(station.token not in seen, "the other origin reads the token: %r" % seen)
        check(all(station.token not in c for c in other.received), "the other server received the token: %s" % other.received)
        check("other=1" in other.received[-1], "the other origin's cookies work: %s" % other.received)
        step("another origin on port %d received cookies %s, never the token" % (other.port, other.received))
        # Its cookies now go to the station too (cookies are not kept apart
        # by port): the page works regardless.
        open_page(driver, station)
        check(driver.execute_script("return document.cookie").count("tavi4_station_") >= 1, "the cookies reach the station's origin")
        wait_until(driver, "the page works beside foreign cookies", lambda: len(rows(driver)) == 3)
        status, _, _ = station.request("GET", "/api/state", headers={"Cookie": "tavi4_station_%d=0000" % station.port})
        check(status == 200, "a foreign cookie of the station's name: %d" % status)
    finally:
        other.close()


def board(driver):
    """path -> what a device row shows, and whether its parts are in sight."""
    return driver.execute_script("""
        const out = {};
        const width = document.documentElement.clientWidth;
        const inSight = (node) => { const r = node.getBoundingClientRect();
                                    return r.width > 0 && r.left >= 0 && r.right <= width + 1; };
        for (const row of document.querySelectorAll('#devices tr')) {
          const button = row.querySelector('button.flash');
          out[row.dataset.path] = {
            serial: row.querySelector('.serial').textContent, state: row.dataset.state,
            big: row.querySelector('.bigstate').textContent, pace: row.querySelector('.pace').textContent,
            port: row.querySelector('.port').textContent, button: button.textContent,
            label: button.getAttribute('aria-label'), disabled: button.disabled,
            logLabel: row.querySelector('button.show-log').getAttribute('aria-label'),
            seen: inSight(row.querySelector('.bigstate')) && inSight(row.querySelector('progress'))
                  && inSight(button) && inSight(row.querySelector('button.show-log')),
          };
        }
        return out;""")


def row_of(driver, serial):
    for path, row in board(driver).items():
        if row["serial"] == serial:
            return path, row
    return None, None


def slot_state(driver, slot):
    return driver.find_element(By.CSS_SELECTOR, 'tr[data-slot="%s"] .slot-state' % slot).text


def check_board(args, driver, firmware, work, stations):
    from selenium.webdriver.common.keys import Keys
    token_file = os.path.join(work, "token")
    database = os.path.join(work, "board.sqlite")
    good, bad = "EMU0000000001", "EMU0000000002"
    # About 9 s per flash: the rate settles and the time left counts down.
    extra = ["--emulate-devices", "2", "--emulate-fail", bad, "--emulate-us-per-mib", "1000000",
             "--token-file", token_file]
    station = Station(args.station, firmware, database, extra)
    stations.append(station)
    check(oct(os.stat(token_file).st_mode & 0o777) == "0o600", "token file mode")
    status, _, body = station.request("GET", "/api/state", token=False)
    check(status == 403 and "tavi4-station: open" in body, "a refusal says where the address is: %r" % body)
    driver.set_window_size(1280, 1000)
    open_page(driver, station)
    wait_until(driver, "two devices", lambda: len(board(driver)) == 2)

    step("Keyboard: arrow keys browse a package list, Enter chooses.")
    select = driver.find_element(By.CSS_SELECTOR, 'select[data-slot="AP"]')
    select.send_keys(Keys.ARROW_DOWN)  # (none) -> AP_station.tar.md5
    select.send_keys(Keys.ARROW_DOWN)  # -> CSC_broken.tar.md5
    time.sleep(1.0)
    check(slot_state(driver, "AP") == "empty", "browsing chose nothing: %s" % slot_state(driver, "AP"))
    state = json.loads(station.request("GET", "/api/state")[2])
    check(all(s["package"] == "" for s in state["slots"]), "nothing chosen on the server: %s" % state["slots"])
    warning = driver.find_element(By.CSS_SELECTOR, 'tr[data-slot="AP"] .slot-warning').text
    check("not named like a AP package" in warning, "a CSC package in the AP slot is flagged: %r" % warning)
    select.send_keys(Keys.ARROW_UP)
    select.send_keys(Keys.ENTER)
    wait_until(driver, "AP chosen with Enter", lambda: slot_state(driver, "AP") == "verified")
    check(driver.find_element(By.CSS_SELECTOR, 'tr[data-slot="AP"] .slot-warning').text == "", "no warning for AP_")

    step("Rate and time left move during a flash; a failed flash shows its whole log.")
    good_path, row = row_of(driver, good)
    bad_path, _ = row_of(driver, bad)
    check(row["port"].startswith("1-1."), "physical port shown: %s" % row)
    check(row["label"] == "Flash device " + good and row["logLabel"] == "Log of device " + good,
          "buttons named for their device: %s" % row)
    driver.find_element(By.CSS_SELECTOR, '#devices tr[data-path="%s"] button.flash' % good_path).click()
    driver.find_element(By.CSS_SELECTOR, '#devices tr[data-path="%s"] button.flash' % bad_path).click()
    paces = []

    def rate_moves():
        pace = board(driver)[good_path]["pace"]
        if "MB/s" in pace and "left" in pace and (not paces or paces[-1] != pace):
            paces.append(pace)
        return len(set(p.split(" · ")[2] for p in paces)) >= 3
    wait_until(driver, "time left counting down", rate_moves)
    check(driver.find_element(By.ID, "bench").text.startswith("bench: "), "bench totals shown")
    if args.screenshots:
        driver.save_screenshot(os.path.join(args.screenshots, "station-1280.png"))
    step("paces seen: %s" % paces)
    lefts = [p.split(" · ")[2] for p in paces]
    check(lefts == sorted(lefts, reverse=True) or len(set(lefts)) >= 3, "time left falls: %s" % lefts)
    wait_until(driver, "the failing device failed", lambda: board(driver)[bad_path]["state"] == "failed")
    failed = board(driver)[bad_path]
    check(failed["big"] == "failed" and failed["button"] == "Retry" and failed["label"] == "Retry device " + bad,
          "a failed row offers Retry: %s" % failed)
    wait_until(driver, "announced", lambda: bad in driver.find_element(By.ID, "announce").get_attribute("textContent"))
    driver.find_element(By.CSS_SELECTOR, '#devices tr[data-path="%s"] button.show-log' % bad_path).click()
    wait_until(driver, "the log shown", lambda: driver.find_element(By.ID, "log-view").is_displayed()
               and "Log (times in UTC" in driver.find_element(By.ID, "log-lines").text)
    log = driver.find_element(By.ID, "log-lines").text.split("Log (times in UTC, as the station heard each line):\n",
                                                             1)[1].split("\n")
    texts = [line.split(" ", 1)[1] for line in log]
    check("Setup Connection" in texts and "boot.img" in texts and "Fail uploadBinaries" in texts,
          "the whole log: %s" % log)
    driver.find_element(By.ID, "log-close").click()
    wait_until(driver, "good flash done", lambda: board(driver)[good_path]["state"] == "done", timeout=WAIT)
    wait_until(driver, "counts", lambda: driver.find_element(By.ID, "counts").text == "1 done · 1 failed since start")
    wait_until(driver, "two flashes in the history", lambda: len(history(driver)) == 2)
    flashes = json.loads(station.request("GET", "/api/history")[2])["flashes"]
    failed_flash = [f for f in flashes if f["serial"] == bad][0]
    check(failed_flash["failure"].startswith("uploadBinaries: "), "step and reason recorded: %s" % failed_flash)
    status, headers, kept = station.request("GET", "/api/history-log?id=%d" % failed_flash["id"])
    check(status == 200 and kept.splitlines() == log, "the log is kept with the flash: %d %r" % (status, kept))

    step("Retry on the failed row.")
    station.command("mend " + bad)
    driver.find_element(By.CSS_SELECTOR, '#devices tr[data-path="%s"] button.flash' % bad_path).click()
    wait_until(driver, "retried flash done", lambda: board(driver)[bad_path]["state"] == "done")
    wait_until(driver, "a retried device counts as done, the retry apart",
               lambda: driver.find_element(By.ID, "counts").text == "2 done · 0 failed since start · 1 retry")

    step("Auto-flash on plug: on, not again within a minute, off.")
    driver.find_element(By.ID, "auto-flash").click()
    wait_until(driver, "auto-flash shown as on", lambda: driver.find_element(By.ID, "auto-flash-on").is_displayed())
    station.command("plug EMU0000000077")
    wait_until(driver, "a plugged device is flashed",
               lambda: (row_of(driver, "EMU0000000077")[1] or {}).get("state") in ("flashing", "done"))
    wait_until(driver, "and done", lambda: row_of(driver, "EMU0000000077")[1]["state"] == "done")
    station.command("unplug EMU0000000077")
    wait_until(driver, "it left", lambda: row_of(driver, "EMU0000000077")[1]["disabled"])
    station.command("plug EMU0000000077")
    wait_until(driver, "back, idle", lambda: row_of(driver, "EMU0000000077")[1]["state"] == "idle")
    time.sleep(1.5)
    check(row_of(driver, "EMU0000000077")[1]["state"] == "idle", "not flashed again within a minute")
    driver.find_element(By.ID, "auto-flash").click()
    wait_until(driver, "auto-flash off", lambda: not driver.find_element(By.ID, "auto-flash-on").is_displayed())
    station.command("plug EMU0000000078")
    wait_until(driver, "plugged", lambda: row_of(driver, "EMU0000000078")[1] is not None)
    time.sleep(1.5)
    check(row_of(driver, "EMU0000000078")[1]["state"] == "idle", "with auto-flash off nothing starts")

    step("400 px: cards with every control in reach, no sideways scrolling.")
    driver.set_window_size(400, 900)
    wait_until(driver, "cards in sight", lambda: all(r["seen"] for r in board(driver).values()))
    width = driver.execute_script("return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
    wide = driver.execute_script("""
        const width = document.documentElement.clientWidth;
        return [...document.querySelectorAll('body *')].filter((n) => n.getBoundingClientRect().right > width + 1 || n.scrollWidth > n.clientWidth + 1 && getComputedStyle(n).overflowX === 'visible' && n.clientWidth > 0)
          .slice(0, 8).map((n) => n.tagName + '#' + n.id + '.' + n.className + ' ' + Math.round(n.getBoundingClientRect().right));""")
    check(width[0] <= width[1], "no sideways scrolling at 400 px: %s; too wide: %s" % (width, wide))
    for control in ["flash-all", "clear-gone", "auto-flash", "sound", "serial-filter"]:
        check(driver.execute_script(
            "const r = document.getElementById(arguments[0]).getBoundingClientRect();"
            "return r.width > 0 && r.left >= 0 && r.right <= document.documentElement.clientWidth + 1;", control),
            "%s in reach at 400 px" % control)
    if args.screenshots:
        driver.execute_script("document.getElementById('devices-section').scrollIntoView()")
        driver.save_screenshot(os.path.join(args.screenshots, "station-400.png"))
    driver.set_window_size(1280, 1000)

    step("The server goes: the board greys out; back with --token-file, the same address works again.")
    url = station.url
    port = station.port
    station.stop()
    wait_until(driver, "server-gone banner", lambda: driver.find_element(By.ID, "server-gone").is_displayed())
    check(driver.find_element(By.ID, "server-gone").text == "station not running: start it again", "banner text")
    check("offline" in driver.find_element(By.TAG_NAME, "body").get_attribute("class"), "the board greys out")
    station = Station(args.station, firmware, database, extra + ["--port", str(port)])
    stations.append(station)
    check(station.url == url, "the same address after a restart: %s %s" % (url, station.url))
    wait_until(driver, "the page recovers by itself",
               lambda: not driver.find_element(By.ID, "server-gone").is_displayed()
               and driver.find_element(By.ID, "link").text == "live")
    wait_until(driver, "the chosen package verified again", lambda: slot_state(driver, "AP") == "verified")
    check(Select(driver.find_element(By.CSS_SELECTOR, 'select[data-slot="AP"]')).first_selected_option.text
          == "AP_station.tar.md5", "AP remembered")
    station.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--station", required=True)
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--screenshot")
    parser.add_argument("--screenshots")
    parser.add_argument("--board-only", action="store_true", help="only the board checks (quicker, for work on the page)")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tavi4-station-test-")
    stations = []
    driver = None
    try:
        firmware = make_packages(args.mkpackage, work)
        if args.board_only:
            driver = browser(os.path.join(work, "profile"))
            check_board(args, driver, firmware, work, stations)
            return
        database = os.path.join(work, "data", "history.sqlite")
        # About 2.5 s per flash: the progress has time to show.
        step('About 2.5 s per flash: the progress has time to show.')
        extra = ["--emulate-devices", "3", "--emulate-fail", FAILING, "--emulate-us-per-mib", "300000"]
        station = Station(args.station, firmware, database, extra)
        stations.append(station)
        check_access(station)

        step("access checks done; starting the browser")
        driver = browser(os.path.join(work, "profile"))
        open_page(driver, station)
        check("token" not in driver.current_url, "the token left the address bar")
        check_no_ambient_token(driver, station)

        wait_until(driver, "three devices", lambda: len(rows(driver)) == 3)
        listed = rows(driver)
        for path, serial in zip(PATHS, SERIALS):
            check(listed[path]["serial"] == serial and listed[path]["model"] == MODEL, "row %s: %s" % (path, listed[path]))
            check(listed[path]["state"] == "idle", "idle: %s" % listed[path])

        # Slots: a package is verified when chosen; a broken one shows why.
        step('Slots: a package is verified when chosen; a broken one shows why.')
        lines = choose(driver, "AP", "AP_station.tar.md5", "verified")
        # The slot names the key that verified the manifest: the test key here.
        test_key = os.path.join(os.path.dirname(os.path.abspath(args.mkpackage)), "..", "tests", "fixtures", "keys",
                                "test-verification-key.pem")
        der = subprocess.run(["openssl", "pkey", "-pubin", "-in", test_key, "-outform", "DER"],
                             check=True, capture_output=True).stdout
        fingerprint = hashlib.sha256(der).hexdigest()
        check("manifests verified with key sha256 " + fingerprint in lines.split("\n"),
              "the slot names the verification key %s: %r" % (fingerprint, lines))
        lines = choose(driver, "CSC", "CSC_broken.tar.md5", "failed")
        check("md5 fail" in lines, "the failed check is shown: %r" % lines)
        driver.find_element(By.ID, "flash-all").click()
        wait_until(driver, "refusal shown", lambda: "failed verification" in driver.find_element(By.ID, "message").text)
        check(all(r["state"] == "idle" for r in rows(driver).values()), "nothing flashed with a failed package")
        lines = choose(driver, "CSC", "CSC_station.tar.md5", "verified")
        check("sha256" in lines, "digest shown: %r" % lines)

        # Flash all three; one device breaks off.
        step('Flash all three; one device breaks off.')
        driver.find_element(By.ID, "flash-all").click()
        seen = set()

        # One flash per device: a second start of a device that is flashing
        # is refused (checked with the server directly: the page's button
        # is marked unavailable meanwhile).
        wait_until(driver, "first device flashing", lambda: rows(driver)[PATHS[0]]["state"] == "flashing")
        status, _, body = station.request("POST", "/api/flash", body={"path": PATHS[0]})
        check(status == 409 and "already flashing" in str(body), "second flash of a busy device: %d %s" % (status, body))

        def all_finished():
            now = rows(driver)
            seen.update(r["progress"] for r in now.values())
            return all(r["state"] in ("done", "failed") for r in now.values())
        wait_until(driver, "all three finished", all_finished)
        check(any(0 < p < 100 for p in seen), "progress moved: %s" % sorted(seen))
        finished = rows(driver)
        check(finished[PATHS[0]]["state"] == "done" and finished[PATHS[2]]["state"] == "done", "done: %s" % finished)
        check(finished[PATHS[0]]["progress"] == 100, "full bar")
        check(finished[PATHS[1]]["state"] == "failed", "failed: %s" % finished[PATHS[1]])
        check("Fail" in finished[PATHS[1]]["line"], "failure line shown: %r" % finished[PATHS[1]]["line"])

        # A device that is not attached cannot be flashed.
        step('A device that is not attached cannot be flashed.')
        status, _, body = station.request("POST", "/api/flash", body={"path": "/dev/bus/usb/009/999"})
        check(status == 409, "no such device: %d %s" % (status, body))

        # A device plugged in appears; pulled out, it goes.
        step('A device plugged in appears; pulled out, it goes.')
        station.command("plug EMU0000000042")
        wait_until(driver, "plugged device shown",
                   lambda: any(r["serial"] == "EMU0000000042" and r["state"] == "idle" for r in rows(driver).values()))
        station.command("unplug EMU0000000042")
        wait_until(driver, "pulled device gone",
                   lambda: all(r["serial"] != "EMU0000000042" for r in rows(driver).values()))

        # History, filter and CSV.
        step('History, filter and CSV.')
        wait_until(driver, "three flashes in the history", lambda: len(history(driver)) == 3)
        results = {h["serial"]: h["result"] for h in history(driver)}
        check(results == {SERIALS[0]: "done", SERIALS[1]: "failed", SERIALS[2]: "done"}, "history: %s" % results)
        if args.screenshot:
            driver.save_screenshot(args.screenshot)
        field = driver.find_element(By.ID, "serial-filter")
        field.send_keys(FAILING)
        wait_until(driver, "filtered history", lambda: [h["serial"] for h in history(driver)] == [FAILING])
        check("Fail" in history(driver)[0]["failure"], "failure in the history")
        href = driver.find_element(By.ID, "export-csv").get_attribute("href")
        check(station.token not in href, "the export link carries no token")
        status, headers, csv = station.request("GET", urllib.parse.urlsplit(href).path + "?" + urllib.parse.urlsplit(href).query)
        check(status == 200 and headers["Content-Type"].startswith("text/csv"), "CSV export")
        csv_lines = csv.strip().split("\r\n")
        check(len(csv_lines) == 2 and FAILING in csv_lines[1] and ",failed," in csv_lines[1], "CSV: %r" % csv)
        check("AP=AP_station.tar.md5 sha256:" in csv_lines[1], "packages and digests in the CSV: %r" % csv_lines[1])

        # The history outlives the server. Restarted on the same port, the
        # station keeps its token (by default in the user's state folder):
        # the open tab finds it again by itself.
        step('The history outlives the server; the open tab recovers by itself.')
        port = station.port
        url = station.url
        station.stop()
        station = Station(args.station, firmware, database, extra + ["--port", str(port)])
        stations.append(station)
        check(station.url == url, "the token is kept by default: %s %s" % (url, station.url))
        wait_until(driver, "the open tab recovers by itself",
                   lambda: driver.find_element(By.ID, "link").text == "live"
                   and not driver.find_element(By.ID, "server-gone").is_displayed())
        check(not driver.find_element(By.ID, "stale").is_displayed(), "the same address is not out of date")
        # Restarted with another token (another token file), the open tab
        # says how to get the address.
        step('Restarted with another token, an old tab says how to get the new address.')
        station.stop()
        station = Station(args.station, firmware, database,
                          extra + ["--port", str(port), "--token-file", os.path.join(work, "other-token")])
        stations.append(station)
        check(station.url != url, "another token file, another address")
        wait_until(driver, "the old tab says its address is out of date",
                   lambda: driver.find_element(By.ID, "link").text == "address out of date"
                   and driver.find_element(By.ID, "stale").is_displayed())
        stale_text = driver.find_element(By.ID, "stale").text
        check("tavi4-station: open" in stale_text and "token" in stale_text, "how to get the address: %r" % stale_text)
        check(not driver.find_element(By.ID, "no-devices").is_displayed(), "an unread bench is not shown as empty")
        open_page(driver, station)
        wait_until(driver, "history after restart", lambda: len(history(driver)) == 3)
        check(not driver.find_element(By.ID, "stale").is_displayed(), "a fresh page is not out of date")

        # A flash cut off by a killed server is shown as interrupted.
        step('A flash cut off by a killed server is shown as interrupted.')
        choose(driver, "AP", "AP_station.tar.md5", "verified")
        driver.find_element(By.CSS_SELECTOR, '#devices tr[data-path="%s"] button.flash' % PATHS[0]).click()
        wait_until(driver, "flash under way", lambda: 0 < rows(driver)[PATHS[0]]["progress"] < 100)
        station.stop(signal.SIGKILL)
        station = Station(args.station, firmware, database, extra)
        stations.append(station)
        open_page(driver, station)
        wait_until(driver, "interrupted flash in the history", lambda: len(history(driver)) == 4)
        newest = history(driver)[0]
        check(newest["serial"] == SERIALS[0] and newest["result"] == "interrupted", "interrupted: %s" % newest)

        # An end that cannot be written (another process holds the
        # database) is shown, loudly, as not recorded yet, until it is.
        step('An end that cannot be written is shown as not recorded yet until it is.')
        choose(driver, "AP", "AP_station.tar.md5", "verified")
        driver.find_element(By.CSS_SELECTOR, '#devices tr[data-path="%s"] button.flash' % PATHS[2]).click()
        wait_until(driver, "flash under way", lambda: rows(driver)[PATHS[2]]["state"] == "flashing")
        holder = sqlite3.connect(database, isolation_level=None, timeout=30)
        holder.execute("BEGIN EXCLUSIVE")
        try:
            wait_until(driver, "not recorded yet on the device's row",
                       lambda: "not recorded yet" in rows(driver)[PATHS[2]]["line"], timeout=WAIT)
            check(rows(driver)[PATHS[2]]["state"] == "done", "the flash itself is done: %s" % rows(driver)[PATHS[2]])
            wait_until(driver, "the page says so at the top",
                       lambda: "not recorded yet" in driver.find_element(By.ID, "history-problem").text)
            wait_until(driver, "the history row says so",
                       lambda: history(driver)[0]["result"] == "done" and not history(driver)[0]["recorded"])
            check(len(history(driver)) == 5, "the flash is in the history: %s" % history(driver))
        finally:
            holder.execute("COMMIT")
            holder.close()
        wait_until(driver, "the end written late",
                   lambda: "not recorded" not in rows(driver)[PATHS[2]]["line"]
                   and not driver.find_element(By.ID, "history-problem").is_displayed()
                   and history(driver)[0]["recorded"])
        check(history(driver)[0]["result"] == "done", "recorded as done: %s" % history(driver)[0])

        # A second SIGTERM while the station waits for a flash ends it at
        # once; that flash then shows as interrupted.
        step('A second SIGTERM during the drain ends the station at once.')
        choose(driver, "AP", "AP_station.tar.md5", "verified")
        driver.find_element(By.CSS_SELECTOR, '#devices tr[data-path="%s"] button.flash' % PATHS[0]).click()
        wait_until(driver, "flash under way", lambda: 0 < rows(driver)[PATHS[0]]["progress"] < 100)
        station.process.send_signal(signal.SIGTERM)
        station.wait_for_line("tavi4-station: stopping (flashes in progress finish first)")
        time.sleep(0.3)
        check(station.process.poll() is None, "the first SIGTERM waits for the flash")
        station.process.send_signal(signal.SIGTERM)
        code = station.process.wait(timeout=10)
        check(code == 1, "exit after a second SIGTERM: %s" % code)
        printed = station.output_after_exit()
        check(any("stopping now" in line for line in printed), "".join(printed))
        station = Station(args.station, firmware, database, extra)
        stations.append(station)
        open_page(driver, station)
        wait_until(driver, "the cut-off flash in the history", lambda: len(history(driver)) == 6)
        check(history(driver)[0]["result"] == "interrupted", "interrupted: %s" % history(driver)[0])

        # A bench of 32: every device listed, and all flashed at once.
        step('A bench of 32: every device listed, and all flashed at once.')
        station.stop()
        station = Station(args.station, firmware, os.path.join(work, "bench32.sqlite"),
                          ["--emulate-devices", "32", "--emulate-us-per-mib", "20000"])
        stations.append(station)
        open_page(driver, station)
        wait_until(driver, "32 devices", lambda: len(rows(driver)) == 32)
        choose(driver, "CSC", "CSC_station.tar.md5", "verified")
        driver.find_element(By.ID, "flash-all").click()
        wait_until(driver, "32 flashes done", lambda: all(r["state"] == "done" for r in rows(driver).values()))
        check(all(r["progress"] == 100 for r in rows(driver).values()), "32 full bars")
        wait_until(driver, "32 flashes in the history", lambda: len(history(driver)) == 32)
        station.stop()

        check_board(args, driver, firmware, work, stations)
        print("station browser test: all checks passed")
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
