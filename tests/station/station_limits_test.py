#!/usr/bin/python3
"""The station under hostile local clients, on loopback only, every load
bounded in count and time:

  station_limits_test.py --station BIN

Covers: a second station on the same port is refused, naming the first; a
station whose database another process holds does not start;
300 MB of headers from clients without the token (the station's memory
stays bounded); too many headers, a too long request, a body over the
limit; a multi-range request on the CSV; 100 slow connections while a
normal client loads the page (and the slow ones are closed at the request
deadline); 300 event streams at once, and closed ones let go within a
second; keep-alive requests answered at once; a state request over a
folder of 100 000 files; the warning for --bind 0.0.0.0. The times measured are
printed, not asserted (speed targets are benchmarks): the checks are that
things happen at all, within generous bounds.
"""

import argparse
import os
import queue
import select
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

WAIT = 30
MIB = 1024 * 1024
START = time.monotonic()


def step(text):
    print("%6.1f s  %s" % (time.monotonic() - START, text), flush=True)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Station:
    def __init__(self, binary, work, port=0, name="station", extra=(), firmware=None):
        firmware = firmware or os.path.join(work, "firmware")
        os.makedirs(firmware, exist_ok=True)
        self.process = subprocess.Popen(
            [binary, "--firmware-dir", firmware, "--port", str(port), "--database",
             os.path.join(work, name + ".sqlite"), "--emulate-devices", "1"] + list(extra),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1,
            env=dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state")))
        self.lines = queue.Queue()
        self.output = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.output.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait_for_url(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            line = self.lines.get(timeout=WAIT)
            if line is None:
                raise AssertionError("station ended: " + "".join(self.output))
            if line.startswith("tavi4-station: open "):
                url = line.split("open ", 1)[1].strip()
                parts = urllib.parse.urlsplit(url)
                self.port = parts.port
                query = urllib.parse.parse_qs(parts.query or parts.fragment)
                self.token = query["token"][0]
                return
        raise AssertionError("no address printed: " + "".join(self.output))

    def rss(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def sockets(self):
        count = 0
        for fd in os.listdir("/proc/%d/fd" % self.process.pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (self.process.pid, fd)).startswith("socket:"):
                    count += 1
            except OSError:
                pass
        return count

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=WAIT)

    def wait_for_end(self):
        """The exit status, once everything the station printed is read:
        the reader thread may still hold lines when the process has ended."""
        code = self.process.wait(timeout=WAIT)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and self.lines.get(timeout=WAIT) is not None:
            pass
        return code


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_response(s):
    """Reads one response with a Content-Length (or to the end): status, headers, body."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = s.recv(65536)
        if not piece:
            break
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if "content-length" in headers:
        length = int(headers["content-length"])
        while len(body) < length:
            piece = s.recv(65536)
            if not piece:
                break
            body += piece
    elif headers.get("transfer-encoding") == "chunked":
        while not body.endswith(b"0\r\n\r\n"):
            piece = s.recv(65536)
            if not piece:
                break
            body += piece
        body = dechunk(body)
    return status, headers, body


def dechunk(data):
    out = b""
    while data:
        size, _, data = data.partition(b"\r\n")
        length = int(size.split(b";")[0], 16)
        if length == 0:
            break
        out += data[:length]
        data = data[length + 2:]
    return out


def get(station, path, extra="", keep=None):
    s = keep or connect(station.port)
    sep = "&" if "?" in path else "?"
    if keep is None:
        extra += "Connection: close\r\n"
    s.sendall(("GET %s%stoken=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n"
               % (path, sep, station.token, station.port, extra)).encode())
    result = read_response(s)
    if keep is None:
        s.close()
    return result


def load_page(station):
    """What a browser does to show the page: the page, its script and style, the state."""
    started = time.monotonic()
    for path in ["/", "/station.js", "/station.css", "/api/state"]:
        status, _, _ = get(station, path)
        check(status in (200, 303), "%s: %d" % (path, status))
    return time.monotonic() - started


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def two_stations(binary, work):
    first = Station(binary, work, name="first")
    first.wait_for_url()
    second = Station(binary, work, port=first.port, name="second")
    code = second.wait_for_end()
    output = "".join(second.output)
    check(code == 1, "second station on port %d: exit %s: %s" % (first.port, code, output))
    check("port in use (Address already in use)" in output, "errno text: " + output)
    check("another tavi4-station (pid %d)" % first.process.pid in output, "names the first: " + output)
    step("a second station on port %d is refused: %s" % (first.port, output.strip()))
    # The same port on the other address family: one station per port.
    if ipv6_loopback():
        third = Station(binary, work, port=first.port, name="third", extra=["--bind", "::1"])
        code = third.wait_for_end()
        output = "".join(third.output)
        check(code == 1 and "another tavi4-station (pid %d) listens on port %d" % (first.process.pid, first.port)
              in output and "open http" not in output, "--bind ::1 beside 127.0.0.1: exit %s: %s" % (code, output))
        step("a station on [::1] beside one on 127.0.0.1, port %d, is refused: %s" % (first.port, output.strip()))
    check(load_page(first) < WAIT, "the first still serves")
    return first


def header_flood(station):
    """4 clients without the token each try to send 75 MB of headers."""
    idle = station.rss()
    peak = [idle]
    sent = [0] * 4
    most = [0]  # the most one connection sent
    connections = [0]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], station.rss())
            time.sleep(0.02)

    def flood(index):
        # Connection after connection, until 75 MB went out.
        line = b"X-Filler: " + b"a" * 1000 + b"\r\n"
        chunk = line * 64
        limit = 75 * 1000 * 1000
        deadline = time.monotonic() + 60
        while sent[index] < limit and time.monotonic() < deadline:
            s = connect(station.port)
            this = 0
            try:
                s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % station.port)
                while sent[index] < limit:
                    s.sendall(chunk)
                    sent[index] += len(chunk)
                    this += len(chunk)
            except OSError:
                pass  # the station closed the connection: what is wanted
            finally:
                s.close()
            most[0] = max(most[0], this)
            connections[0] += 1

    watcher = threading.Thread(target=watch)
    watcher.start()
    threads = [threading.Thread(target=flood, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    watcher.join()
    grown = (peak[0] - idle) / MIB
    step("header flood: %.1f MB sent over %d connections (at most %.1f MB on one before the station closed it), "
         "RSS idle %.1f MiB, peak +%.1f MiB" % (sum(sent) / 1e6, connections[0], most[0] / 1e6, idle / MIB, grown))
    check(grown < 64, "RSS grew by %.1f MiB" % grown)
    check(most[0] < 75 * 1000 * 1000, "a flood of headers was read to its end")


def bounded_requests(station):
    many = "".join("X-H%d: v\r\n" % i for i in range(101))
    status, _, _ = get(station, "/api/state", many)
    check(status == 431, "101 headers: %d" % status)
    status, _, _ = get(station, "/api/state", "".join("X-H%d: v\r\n" % i for i in range(50)))
    check(status == 200, "50 headers: %d" % status)
    status, _, _ = get(station, "/api/state", "X-Long: %s\r\n" % ("b" * 9000))
    check(status == 431, "9000 bytes of header: %d" % status)
    status, _, _ = get(station, "/api/state?" + "q=" + "c" * 9000)
    check(status in (414, 431), "9000 bytes of URL: %d" % status)

    # A body over the limit is refused before it is read.
    s = connect(station.port)
    s.sendall(("POST /api/choose?token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
               "Content-Length: %d\r\n\r\n" % (station.token, station.port, 100 * 1000 * 1000)).encode())
    status, _, _ = read_response(s)
    s.close()
    check(status == 413, "100 MB declared: %d" % status)
    # A chunked one is cut off at the limit.
    s = connect(station.port)
    s.sendall(("POST /api/choose?token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
               "Transfer-Encoding: chunked\r\n\r\n" % (station.token, station.port)).encode())
    try:
        for _ in range(200):
            s.sendall(b"10000\r\n" + b" " * 0x10000 + b"\r\n")
        s.sendall(b"0\r\n\r\n")
    except OSError:
        pass
    status, _, _ = read_response(s)
    s.close()
    check(status == 413, "chunked body over the limit: %d" % status)

    # Malformed JSON and a field of the wrong type.
    for body, want in [(b"{", 400), (b'{"slot":"AP","package":5}', 400), (b"[]", 400)]:
        s = connect(station.port)
        s.sendall(("POST /api/choose?token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                   "Content-Length: %d\r\n\r\n" % (station.token, station.port, len(body))).encode() + body)
        status, _, answer = read_response(s)
        s.close()
        check(status == want, "%r: %d %r" % (body, status, answer))

    # Many ranges on the export: the whole file once, never a multipart answer.
    status, _, whole = get(station, "/api/history.csv")
    check(status == 200, "csv: %d" % status)
    ranges = ",".join("%d-%d" % (i, i + 1) for i in range(0, 400, 2))
    status, headers, body = get(station, "/api/history.csv", "Range: bytes=%s\r\n" % ranges)
    check(status == 200 and body == whole and "multipart" not in headers.get("content-type", ""),
          "ranges: %d %s %d bytes" % (status, headers.get("content-type"), len(body)))
    step("431 for 101 headers and 9000 bytes, 413 for a large body, 400 for bad JSON, no multi-range")


def slow_connections(station):
    slow = []
    for _ in range(100):
        s = connect(station.port)
        s.sendall(b"G")
        slow.append(s)
    stop = threading.Event()

    def trickle():
        while not stop.is_set():
            for s in slow:
                try:
                    s.send(b"E")
                except OSError:
                    pass
            stop.wait(1)

    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(1.5)
    took = load_page(station)
    step("with 100 slow connections the page loads in %.3f s" % took)
    check(took < 10, "the page took %.1f s" % took)
    # The request deadline (10 s) closes them.
    deadline = time.monotonic() + 20
    closed = 0
    while time.monotonic() < deadline and closed < len(slow):
        closed = 0
        for s in slow:
            r, _, _ = select.select([s], [], [], 0)
            if r:
                try:
                    if s.recv(1, socket.MSG_PEEK) == b"":
                        closed += 1
                except OSError:
                    closed += 1
        time.sleep(0.5)
    stop.set()
    t.join()
    for s in slow:
        s.close()
    step("%d of 100 slow connections closed by the station at the request deadline" % closed)
    check(closed == len(slow), "only %d slow connections were closed" % closed)


def event_streams(station):
    before = station.sockets()
    streams = []
    for _ in range(300):
        s = connect(station.port)
        s.sendall(("GET /api/events?token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                   % (station.token, station.port)).encode())
        streams.append(s)
    started = 0
    for s in streams:
        data = b""
        deadline = time.monotonic() + WAIT
        while b"event: state" not in data and time.monotonic() < deadline:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
        started += b"event: state" in data
    check(started == 300, "%d of 300 streams started" % started)
    took = load_page(station)
    step("300 event streams open; the page loads in %.3f s" % took)
    check(took < 10, "the page took %.1f s" % took)
    open_now = station.sockets()
    for s in streams:
        s.close()
    closed_at = time.monotonic()
    while station.sockets() > before and time.monotonic() - closed_at < WAIT:
        time.sleep(0.05)
    let_go = time.monotonic() - closed_at
    step("300 streams closed by their clients: let go in %.2f s (%d sockets then %d)"
         % (let_go, open_now, station.sockets()))
    check(station.sockets() <= before, "streams still held: %d sockets" % station.sockets())


def keep_alive(station):
    s = connect(station.port)
    times = []
    for _ in range(20):
        started = time.monotonic()
        status, _, _ = get(station, "/api/state", keep=s)
        times.append(time.monotonic() - started)
        check(status == 200, "keep-alive request: %d" % status)
    s.close()
    step("20 keep-alive requests: the slowest after the first took %.1f ms" % (max(times[1:]) * 1000))


def large_folder(binary, work):
    """100 000 files in the firmware folder: every state request lists it."""
    folder = os.path.join(work, "large")
    os.makedirs(folder)
    for i in range(100000):
        open(os.path.join(folder, "AP_%06d.tar.md5" % i), "w").close()
    station = Station(binary, work, name="large", firmware=folder)
    try:
        station.wait_for_url()
        times = []
        for _ in range(5):
            started = time.monotonic()
            status, _, body = get(station, "/api/state")
            times.append(time.monotonic() - started)
            check(status == 200 and b"AP_099999.tar.md5" in body, "state of a large folder: %d" % status)
        step("100 000 files in the folder: a state request takes %.0f ms (best of 5), %.0f ms (worst)"
             % (min(times) * 1000, max(times) * 1000))
    finally:
        station.stop()


def bind_warning(binary, work):
    """Listening beyond this machine is said (no load: started and stopped)."""
    station = Station(binary, work, name="bind", extra=["--bind", "0.0.0.0"])
    try:
        station.wait_for_url()
        check(any("warning: listening on 0.0.0.0" in line for line in station.output), "".join(station.output))
    finally:
        station.stop()
    station = Station(binary, work, name="bind")
    try:
        station.wait_for_url()
        check(not any("warning" in line for line in station.output), "".join(station.output))
    finally:
        station.stop()
    step("--bind 0.0.0.0 is warned about; the default is not")


def refuses_unwritable_database(binary, work):
    """A station whose database another process holds does not start, and says why."""
    path = os.path.join(work, "held.sqlite")
    first = Station(binary, work, name="held")
    first.wait_for_url()
    first.stop()
    holder = sqlite3.connect(path, isolation_level=None, timeout=30)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        station = Station(binary, work, name="held")
        code = station.wait_for_end()
        output = "".join(station.output)
    finally:
        holder.execute("COMMIT")
        holder.close()
    check(code == 1 and "database is locked" in output and path in output and "open http" not in output,
          "a held database: exit %s: %s" % (code, output))
    check("held by process %d" % os.getpid() in output, "the holder is named: " + output)
    step("a station whose database is held does not start: " + output.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--station", required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="tavi4-limits-")
    station = None
    try:
        station = two_stations(args.station, work)
        header_flood(station)
        bounded_requests(station)
        keep_alive(station)
        slow_connections(station)
        event_streams(station)
        check(station.process.poll() is None, "the station ended")
        station.stop()
        check(station.process.returncode == 0, "exit %d" % station.process.returncode)
        bind_warning(args.station, work)
        refuses_unwritable_database(args.station, work)
        large_folder(args.station, work)
        step("ok")
    finally:
        if station:
            station.stop()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
