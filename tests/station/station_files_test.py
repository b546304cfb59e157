#!/usr/bin/python3
"""The station's files against another local user (nobody, through
setpriv) and against files planted beside the record:

  station_files_test.py --station BIN

Covers: the folder is 0700 and the database, its WAL and SHM and the lease
0600, looser ones found at start are tightened with a line, and nobody can
then neither open nor lock any of them; a token file of another user, a FIFO
at --token-file or at FILE.end-journal, a link at FILE.end-journal and a
dangling one at FILE.lease refuse the start at once (nothing is waited on,
followed or created); a link at FILE.chosen.new does not get its target
overwritten; SIGTERM ends a start.
"""

import argparse
import os
import queue
import stat
import subprocess
import sys
import tempfile
import threading
import time

WAIT = 30
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
START = time.monotonic()


def step(text):
    print("%6.1f s  %s" % (time.monotonic() - START, text), flush=True)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Station:
    def __init__(self, binary, work, database, extra=()):
        firmware = os.path.join(work, "firmware")
        os.makedirs(firmware, exist_ok=True)
        self.process = subprocess.Popen(
            [binary, "--firmware-dir", firmware, "--port", "0", "--database", database,
             "--emulate-devices", "1"] + list(extra),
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

    def wait_for(self, text):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            line = self.lines.get(timeout=WAIT)
            if line is None:
                raise AssertionError("station ended: " + "".join(self.output))
            if text in line:
                return line
        raise AssertionError("no line with %r: %s" % (text, "".join(self.output)))

    def refused(self):
        """The exit status and everything printed, for a start that must end by itself."""
        try:
            code = self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise AssertionError("the start hangs: " + "".join(self.output))
        while self.lines.get(timeout=WAIT) is not None:
            pass
        return code, "".join(self.output)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=WAIT)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def as_nobody(code):
    """Runs python code as nobody; its output."""
    result = subprocess.run(NOBODY + [sys.executable, "-c", code], capture_output=True, text=True, timeout=WAIT)
    check(result.returncode == 0, "as nobody: %s %s" % (result.stdout, result.stderr))
    return result.stdout


def nobody_is_shut_out(files):
    """What nobody did last round: a read lock on the SHM or on a lease byte."""
    answer = as_nobody("""
import fcntl, os
for name in %r:
    try:
        fd = os.open(name, os.O_RDONLY)
        fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 0)
        print("locked", name)
    except PermissionError:
        print("denied", name)
""" % (files,))
    check(answer.split() == sum((["denied", name] for name in files), []), "nobody: " + answer)


def private_files(binary, work):
    """Files left loose by an older station are tightened, with a line each;
    nobody can then neither open nor lock any of them."""
    folder = os.path.join(work, "station")
    os.mkdir(folder)
    os.chmod(folder, 0o775)
    database = os.path.join(folder, "history.sqlite")
    for name in (database, database + ".lease"):
        with open(name, "w"):
            pass
        os.chmod(name, 0o644)
    station = Station(binary, work, database)
    try:
        station.wait_for("tavi4-station: open ")
        output = "".join(station.output)
        for name, was, now in ((folder, "0775", "0700"), (database, "0644", "0600"),
                               (database + ".lease", "0644", "0600")):
            line = "tavi4-station: %s could be read or written by other users (mode %s): now %s" % (name, was, now)
            check(line in output, "no line %r: %s" % (line, output))
        check(mode(folder) == 0o700, "folder mode %o" % mode(folder))
        files = [database, database + "-wal", database + "-shm", database + ".lease"]
        for name in files:
            check(mode(name) == 0o600, "%s mode %o" % (name, mode(name)))
        nobody_is_shut_out(files)
    finally:
        station.stop()
    step("loose files tightened, each said; nobody can open any of its %d files" % len(files))

    # In a folder others may look into (a home folder): left as it is, and
    # said; the files are private on their own.
    home = os.path.join(work, "home")
    os.mkdir(home)
    os.chmod(home, 0o755)
    database = os.path.join(home, "history.sqlite")
    station = Station(binary, work, database)
    try:
        station.wait_for("tavi4-station: open ")
        output = "".join(station.output)
        check("%s can be looked into by other users (mode 0755)" % home in output, output)
        check(mode(home) == 0o755, "home mode %o" % mode(home))
        nobody_is_shut_out([database, database + "-wal", database + "-shm", database + ".lease"])
    finally:
        station.stop()
    step("in a folder others may look into, nobody still opens no file of the station")


def planted_files(binary, work):
    """Every planted file refuses the start at once, and nothing is followed."""
    shared = os.path.join(work, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    token = os.path.join(shared, "token")
    as_nobody("import os; fd = os.open(%r, os.O_WRONLY | os.O_CREAT, 0o600); "
              "os.write(fd, b'3f9a0c71d2b84e65a17c09fd3b6e2458\\n')" % token)
    target = os.path.join(work, "target")
    with open(target, "w") as out:
        out.write("someone else's\n")
    missing = os.path.join(work, "would-be-created")
    cases = []
    for n, (what, suffix, plant, reason) in enumerate((
            ("a token file of nobody's", None, None, "belongs to another user"),
            ("a FIFO at --token-file", None, "fifo", "not a regular file"),
            ("a FIFO at FILE.end-journal", ".end-journal", "fifo", "not a regular file"),
            ("a link at FILE.end-journal", ".end-journal", "link", "symbolic link"),
            ("a dangling link at FILE.lease", ".lease", "dangling", "symbolic link"))):
        folder = os.path.join(work, "planted%d" % n)
        os.mkdir(folder, 0o700)
        database = os.path.join(folder, "history.sqlite")
        extra = ["--token-file", token] if suffix is None and plant is None else []
        if suffix is None and plant == "fifo":
            fifo = os.path.join(folder, "token")
            os.mkfifo(fifo, 0o600)
            extra = ["--token-file", fifo]
        elif plant == "fifo":
            os.mkfifo(database + suffix, 0o600)
        elif plant == "link":
            os.symlink(target, database + suffix)
        elif plant == "dangling":
            os.symlink(missing, database + suffix)
        started = time.monotonic()
        code, output = Station(binary, work, database, extra).refused()
        check(code == 1 and reason in output and "open http" not in output, "%s: exit %s: %s" % (what, code, output))
        check("3f9a0c71" not in output, "the token is shown: " + output)
        cases.append("%s (%.1f s)" % (what, time.monotonic() - started))
    check(not os.path.exists(missing), "a dangling link's target was created")
    with open(target) as taken:
        check(taken.read() == "someone else's\n", "a link's target was written")
    step("refused at once: " + ", ".join(cases))

    # The packages chosen are written beside the history: a link planted at
    # the temporary name is replaced, its target left alone.
    folder = os.path.join(work, "chosen")
    os.mkdir(folder, 0o700)
    database = os.path.join(folder, "history.sqlite")
    with open(database + ".chosen", "w") as out:
        out.write('{"AP": "AP_missing.tar.md5"}\n')
    os.symlink(target, database + ".chosen.new")
    station = Station(binary, work, database)
    try:
        station.wait_for("not chosen again")
        deadline = time.monotonic() + WAIT
        while os.path.lexists(database + ".chosen.new") and time.monotonic() < deadline:
            time.sleep(0.05)
        check(not os.path.lexists(database + ".chosen.new"), "the list was not written")
        check(mode(database + ".chosen") == 0o600, "chosen mode %o" % mode(database + ".chosen"))
    finally:
        station.stop()
    with open(target) as taken:
        check(taken.read() == "someone else's\n", "the target of FILE.chosen.new was overwritten")
    step("a link at FILE.chosen.new: replaced, its target untouched")

    # SIGTERM at once after the start: the station ends (before or after
    # it opened its files), never stays.
    for delay in (0, 0.05, 0.2):
        station = Station(binary, work, os.path.join(work, "chosen", "history.sqlite"))
        time.sleep(delay)
        station.process.terminate()
        code, output = station.refused()
        check(code != 0 or "stopping" in output, "SIGTERM after %.2f s: exit %s: %s" % (delay, code, output))
    step("SIGTERM ends a start")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--station", required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="tavi4-files-")
    # nobody may pass through the test's folder, as through a home folder;
    # what is in it is the station's to guard.
    os.chmod(work, 0o711)
    try:
        private_files(args.station, work)
        planted_files(args.station, work)
        step("ok")
    finally:
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
