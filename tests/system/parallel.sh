#!/bin/sh
# Three devices at once, found by the scan: one refuses the end of an image
# part. The two others get the whole firmware set, every line carries its
# device's path, no progress is drawn, and the run ends with the summary
# and status 1. Then --redownload goes to all three.
. /guest/lib.sh
P=$DATA/packages

usb_setup 3 || exit 1
D0=$(plug_device dev0 0 --version 4 --compressed --model TAVI4TEST --pit "$DATA/device.pit") || exit 1
D1=$(plug_device dev1 1 --version 3 --pit "$DATA/device.pit") || exit 1
D2=$(plug_device dev2 2 --version 3 --compressed --pit "$DATA/device.pit" --fail '102/3#2=-6') || exit 1

run_tavi4 -b "$P/BL_TEST.tar.md5" -a "$P/AP_TEST.tar.md5" -c "$P/CP_TEST.tar.md5" -s "$P/CSC_TEST.tar.md5"
expect_status 1
expect_line "MAIN: All threads completed. (succeed 2 / failed 1)"
expect_line "$D2: FAIL! (Size)"
expect_line "$D2: Fail uploadBinaries"
expect_line "$D0: Close Connection"
check "every line carries its device's path" all_lines_tagged
check "no progress is drawn" no_progress
check_partitions "$D0" "$(store_of dev0)"
check_partitions "$D1" "$(store_of dev1)"
check_clean_trace dev0
check_clean_trace dev1

run_tavi4 --redownload
expect_status 0
expect_line "MAIN: All threads completed. (succeed 3 / failed 0)"
for d in dev0 dev1 dev2; do
  check "$d was asked to reboot into download mode" grep -q '^request 103/2 ' "$(trace_of $d)"
done

finish
