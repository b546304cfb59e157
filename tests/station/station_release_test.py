#!/usr/bin/python3
"""Releases on a line: a real PostgreSQL server from Debian (initdb and
pg_ctl in a scratch folder, as an unprivileged user), the roles of
docs/line-roles.sql, tavi4-line publishing and activating, and two
tavi4-station processes over emulated devices following the line's release:

  station_release_test.py --station BIN --line BIN --mkpackage TOOL --roles SQL

Covers: publishing checks every package (a damaged one is refused, nothing
is published) and a name@version published once; a published release
cannot be changed by the lead's role, the station's role or the owner; the
station's role cannot publish or activate; two stations following the
line's release flash it and record it; a version activated while a flash
runs: that flash keeps the old release, the next takes the new; the work
order set on a station is recorded with the next flashes; the history's
release and work-order filters, the CSV's columns and the metrics' release
label; package choices refused in release mode.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_browser_test import Station, check, step  # noqa: E402
from station_line_test import PORT, Postgres, api, eventually, idle  # noqa: E402


def psql(pg, user, sql):
    """Runs sql as user; (ok, text)."""
    out = subprocess.run([os.path.join(pg.bin, "psql"), "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", pg.dir,
                          "-p", str(PORT), "-U", user, "-d", "line", "-c", sql], capture_output=True, text=True,
                         timeout=60)
    return out.returncode == 0, (out.stdout + out.stderr).strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--station", required=True)
    parser.add_argument("--line", required=True)
    parser.add_argument("--mkpackage", required=True)
    parser.add_argument("--roles", required=True)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tavi4-release-test-")
    stations = {}
    pg = None
    try:
        firmware = os.path.join(work, "firmware")
        os.makedirs(firmware)
        for name, size in (("AP_rel_v1.tar.md5", 1048576 + 11), ("AP_rel_v2.tar.md5", 1048576 + 22)):
            image = os.path.join(work, "system.img")
            with open(image, "wb") as f:
                f.write(os.urandom(size))
            subprocess.run([sys.executable, args.mkpackage, "-o", os.path.join(firmware, name), "--no-manifest",
                            image], check=True)
        damaged = os.path.join(work, "AP_damaged.tar.md5")
        shutil.copy(os.path.join(firmware, "AP_rel_v1.tar.md5"), damaged)
        with open(damaged, "r+b") as f:
            f.seek(5000)
            f.write(b"\xff" * 16)

        step("starting PostgreSQL")
        pg = Postgres(work)
        owner = pg.uri
        as_user = lambda user: owner.replace("postgresql://tavi@", "postgresql://%s@" % user)  # noqa: E731

        def line(uri, *words):
            out = subprocess.run([args.line, "--database", uri] + list(words), capture_output=True, text=True,
                                 timeout=120)
            return out.returncode, out.stdout + out.stderr

        step("the owner makes the schema; the roles are made from docs/line-roles.sql")
        rc, text = line(owner, "release", "list")
        check(rc == 0 and text == "", "an empty line lists nothing: %d %r" % (rc, text))
        for _ in range(2):  # safe to run twice
            out = subprocess.run([os.path.join(pg.bin, "psql"), "-X", "-v", "ON_ERROR_STOP=1", "-h", pg.dir, "-p",
                                  str(PORT), "-U", "tavi", "-d", "line", "-f", args.roles], capture_output=True,
                                 text=True, timeout=60)
            check(out.returncode == 0, "the roles script: " + out.stderr)
        for sql in ("CREATE ROLE lead LOGIN IN ROLE tavi4_lead", "CREATE ROLE bench LOGIN IN ROLE tavi4_station"):
            check(psql(pg, "tavi", sql)[0], sql)
        lead, bench = as_user("lead"), as_user("bench")

        step("publishing checks every package")
        rc, text = line(lead, "release", "publish", "rel", "1", "--model", "EMU-1000", "--ap", damaged)
        check(rc == 1 and "fails its check" in text and "not published" in text, "a damaged package: %r" % text)
        check(line(lead, "release", "list")[1] == "", "nothing published")
        rc, text = line(lead, "release", "publish", "rel", "1", "--model", "EMU-1000", "--model", "EMU-1001",
                        "--ap", os.path.join(firmware, "AP_rel_v1.tar.md5"), "--notes", "first")
        check(rc == 0 and "release rel@1 published for EMU-1000, EMU-1001" in text, "published: %r" % text)
        rc, text = line(lead, "release", "publish", "rel", "1", "--model", "EMU-1000",
                        "--ap", os.path.join(firmware, "AP_rel_v2.tar.md5"))
        check(rc == 1 and "published already" in text, "the same version again: %r" % text)
        rc, text = line(lead, "release", "publish", "rel", "2", "--model", "EMU-1000",
                        "--ap", os.path.join(firmware, "AP_rel_v2.tar.md5"))
        check(rc == 0, "version 2: %r" % text)
        rc, text = line(bench, "release", "show", "rel@1")
        digest = subprocess.run(["sha256sum", os.path.join(firmware, "AP_rel_v1.tar.md5")], capture_output=True,
                                text=True, check=True).stdout.split()[0]
        check(rc == 0 and ("sha256:" + digest) in text and "published" in text and "by lead" in text,
              "shown with the file's digest (sha256sum): %r" % text)
        check(line(bench, "release", "list")[1].count("published") == 2, "two releases listed")

        step("a published release never changes, whoever asks; the station's role publishes nothing")
        for user in ("lead", "bench", "tavi"):
            for sql in ("UPDATE releases SET notes = 'changed'", "DELETE FROM releases",
                        "UPDATE releases SET packages = '[]' WHERE version = '1'", "TRUNCATE releases CASCADE"):
                ok, text = psql(pg, user, sql)
                check(not ok, "%s may not: %s (%s)" % (user, sql, text))
                if user == "tavi":
                    check("never changes" in text, "the trigger says why: " + text)
        check(psql(pg, "tavi", "SELECT notes FROM releases WHERE version = '1'")[1] == "first", "unchanged")
        rc, text = line(bench, "release", "publish", "rel", "3", "--model", "EMU-1000",
                        "--ap", os.path.join(firmware, "AP_rel_v2.tar.md5"))
        check(rc == 1 and "permission denied" in text, "the station's role cannot publish: %r" % text)
        rc, text = line(bench, "release", "activate", "rel@1")
        check(rc == 1 and "permission denied" in text, "the station's role cannot activate: %r" % text)
        rc, text = line(lead, "release", "activate", "rel@9")
        check(rc == 1 and "no release rel@9" in text, "an unknown release: %r" % text)
        rc, text = line(lead, "release", "activate", "rel@1")
        check(rc == 0 and "activated for every station" in text, "activated: %r" % text)

        step("two stations follow the line's release")

        def start(name, per_mib):
            station = Station(args.station, firmware, bench,
                              ["--journal", os.path.join(work, name + ".sqlite"), "--station-name", name,
                               "--release", "follow", "--emulate-devices", "2", "--emulate-us-per-mib", str(per_mib)])
            stations[name] = station
            return station

        def ready(station, release):
            state = api(station, "/api/state")["release"]
            return (state["locked"] and state["release"] and state["release"]["id"] == release
                    and state["incomplete"] == "")

        a = start("bench-a", 5000000)  # about five seconds a flash
        b = start("bench-b", 20000)
        for station in (a, b):
            eventually("rel@1 in force", lambda: ready(station, "rel@1"))
        status, _, text = b.request("POST", "/api/choose", body={"slot": "AP", "package": "AP_rel_v2.tar.md5"})
        check(status == 409 and "locked to a release" in text, "no choice in release mode: %d %s" % (status, text))
        api(b, "/api/work-order", {"workOrder": "  WO-1001 "})
        check(api(b, "/api/state")["workOrder"]["code"] == "WO-1001", "the work order, trimmed")
        for device in api(b, "/api/state")["devices"]:
            api(b, "/api/flash", {"path": device["path"]})
        eventually("bench-b idle", lambda: idle(b) and all(d["state"] == "done" for d in api(b, "/api/state")["devices"]))

        step("a version activated during a flash: that flash keeps its release, the next takes the new")
        path = api(a, "/api/state")["devices"][0]["path"]
        api(a, "/api/flash", {"path": path})
        eventually("flashing", lambda: any(d["state"] == "flashing" for d in api(a, "/api/state")["devices"]))
        rc, text = line(lead, "release", "activate", "rel@2")
        check(rc == 0, "activated rel@2: " + text)
        eventually("rel@2 in force on bench-a", lambda: ready(a, "rel@2"))
        check(any(d["state"] == "flashing" for d in api(a, "/api/state")["devices"]), "the flash still runs")
        eventually("the flash ended", lambda: idle(a))
        api(a, "/api/flash", {"path": path})
        eventually("bench-b on rel@2 too", lambda: ready(b, "rel@2"))
        api(b, "/api/work-order", {"workOrder": ""})
        api(b, "/api/flash", {"path": api(b, "/api/state")["devices"][0]["path"]})
        eventually("both idle", lambda: idle(a) and idle(b) and
                   all(api(s, "/api/state")["line"]["waiting"] == 0 for s in (a, b)))
        rows = psql(pg, "tavi", "SELECT station || ' ' || release || ' ' || work_order || ' ' || result"
                                " FROM flashes ORDER BY seq")[1].splitlines()
        rows = [r.strip() for r in rows]
        check(sorted(rows) == sorted(["bench-b rel@1 WO-1001 done", "bench-b rel@1 WO-1001 done",
                                      "bench-a rel@1  done", "bench-a rel@2  done", "bench-b rel@2  done"]),
              "each flash with its release and work order: %r" % rows)
        a_rows = [r for r in rows if r.startswith("bench-a")]
        check(a_rows == ["bench-a rel@1  done", "bench-a rel@2  done"], "the running flash kept rel@1: %r" % a_rows)

        step("the trace in the history, the CSV and the metrics")
        found = api(b, "/api/history?release=rel%401")["flashes"]
        check(sorted(f["station"] + " " + f["workOrder"] for f in found) ==
              ["bench-a ", "bench-b WO-1001", "bench-b WO-1001"] and all(f["release"] == "rel@1" for f in found),
              "the line's history filtered by release: %r" % found)
        check(len(api(b, "/api/history?work_order=WO-1001")["flashes"]) == 2, "filtered by work order")
        status, _, csv = b.request("GET", "/api/history.csv?release=rel%402")
        lines = csv.strip().split("\r\n")
        check(status == 200 and lines[0].endswith(",code,station,release,work_order") and len(lines) == 3,
              "the CSV of the line, its new columns last: %r" % csv)
        status, _, metrics = b.request("GET", "/metrics")
        check('tavi4_flashes_total{station="bench-b",result="done",release="rel@1"} 2' in metrics,
              "the release label: " + metrics)
        step("done")
    finally:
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
