#!/bin/sh
# A device pulled off the bus in the middle of an image: the device stops
# answering, then its gadget is unbound. tavi4 reports the failed transfer
# and "Fail uploadBinaries" and ends with status 1 instead of hanging; the
# device beside it, served at the same time, is flashed all the same.
. /guest/lib.sh
P=$DATA/packages

usb_setup 2 || exit 1
# 12 MB in: inside system.img, the AP package's third image.
G=$(plug_device gone 0 --pit "$DATA/device.pit" --vanish-after 12000000) || exit 1
K=$(plug_device kept 1 --pit "$DATA/device.pit") || exit 1

( wait_for "grep -q '^vanished' $(trace_of gone)" 140 && gadget_unplug gone && say "  (gadget of $G unbound)" ) &
puller=$!
run_tavi4 -b "$P/BL_TEST.tar.md5" -a "$P/AP_TEST.tar.md5" -d "$G" -d "$K"
wait "$puller"
expect_status 1
check "tavi4 did not hang" [ "$STATUS" -ne 137 ]
check "the failed transfer is reported" eval "tr '\\r' '\\n' <'$OUT' | grep -qE '^$G: ioctl bulk (write|read) Fail : '"
expect_line "$G: Fail uploadBinaries"
expect_line "MAIN: All threads completed. (succeed 1 / failed 1)"
check_partitions "device left plugged in" "$(store_of kept)" 1 2 3 4 5
check "the unplugged device has no system partition" [ ! -e "$(store_of gone)/partition-5.bin" ]

finish
