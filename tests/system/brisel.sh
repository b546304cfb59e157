#!/bin/sh
# A Brisel device ("Gadget Serial"): after the first two requests every
# request is 2048 bytes long, and the firmware set arrives whole.
. /guest/lib.sh
P=$DATA/packages

usb_setup 1 || exit 1
gadget_string="Gadget Serial"
D=$(plug_device brisel 0 --brisel --pit "$DATA/device.pit") || exit 1

run_tavi4 -b "$P/BL_TEST.tar.md5" -a "$P/AP_TEST.tar.md5" -c "$P/CP_TEST.tar.md5" -s "$P/CSC_TEST.tar.md5" -d "$D"
expect_status 0
expect_line "Close Connection"
check_partitions "Brisel device" "$(store_of brisel)"
trace=$(trace_of brisel)
sizes=$(grep '^request ' "$trace" | awk '{ print $2 "=" $4 }' | tr '\n' ' ')
say "  requests: $(echo "$sizes" | cut -c1-200)..."
check "100/0 and 100/5 went as 1024-byte packets" [ "$(grep '^request ' "$trace" | head -n 2 | awk '{ print $2 "=" $4 }' | tr '\n' ' ')" = "100/0=1024 100/5=1024 " ]
check "every later request went as a 2048-byte packet" [ "$(grep '^request ' "$trace" | tail -n +3 | grep -vc ' size 2048 ')" -eq 0 ]
check_clean_trace brisel

finish
