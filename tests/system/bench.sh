#!/bin/sh
# A bench of devices selected by serial number, not by path: --list-details
# shows path, model and serial of each; --serial picks one and leaves the
# other alone; and a command typed before its device is plugged in
# (--wait --serial, under --json) waits until the gadget is bound, then
# flashes it, every line of its output a JSON record.
. /guest/lib.sh
P=$DATA/packages

usb_setup 3 || exit 1
A=$(plug_device first 0 --pit "$DATA/device.pit" --model TAVI4TEST --serial R58N00001) || exit 1
B=$(plug_device second 1 --pit "$DATA/device.pit" --model TAVI4TEST --serial R58N00002) || exit 1
say "first: $A, second: $B"

run_tavi4 --list-details
expect_status 0
expect_line "$(printf '%s\tTAVI4TEST\tR58N00001' "$A")"
expect_line "$(printf '%s\tTAVI4TEST\tR58N00002' "$B")"

run_tavi4 -b "$P/BL_TEST.tar.md5" --serial R58N00002
expect_status 0
expect_line "Close Connection"
check_partitions "device selected by serial" "$(store_of second)" 1 2
check "the other device got no request" eval "! grep -q '^request' '$(trace_of first)'"

run_tavi4 -b "$P/BL_TEST.tar.md5" --serial NOSUCHSERIAL
expect_status 1
expect_line "No device in download mode answers to serial number NOSUCHSERIAL"

# The third device's gadget is ready but not bound: the command comes first.
mkdir -p "$WORK/late/store"
: >"$WORK/late/trace"
gadget_add late 2 || exit 1
gadget_run late tavi-gadget --ffs @FFS@ --store "$WORK/late/store" --trace "$WORK/late/trace" \
  --pit "$DATA/device.pit" --model TAVI4TEST --serial R58N00003 || exit 1
say "\$ tavi4 --json -b BL_TEST.tar.md5 --wait=120 --serial R58N00003   (then the device is plugged in)"
( timeout -s KILL "$TAVI4_LIMIT" tavi4 --json -b "$P/BL_TEST.tar.md5" --wait=120 --serial R58N00003 \
    </dev/null >"$OUT" 2>"$WORK/late.err"; echo $? >"$WORK/late.status" ) &
waiter=$!
check "tavi4 says it waits" wait_for "grep -q 'Waiting for the device' '$OUT'" 60
check "no device was served before the late one was plugged in" eval "! grep -q '\"device\"' '$OUT'"
L=$(gadget_plug late) || exit 1
say "  (gadget of $L bound)"
wait "$waiter"
STATUS=$(cat "$WORK/late.status")
sed 's/^/  | /' "$OUT"
say "  (status $STATUS)"
expect_status 0
check "every line of standard output is a JSON object" eval "! grep -qv '^{.*}\$' '$OUT'"
check "standard error is empty" [ ! -s "$WORK/late.err" ]
expect_line "{\"type\":\"result\",\"device\":\"$L\",\"success\":true,\"serial\":\"R58N00003\"}"
check "the last record is the summary" [ "$(tail -n 1 "$OUT")" = '{"type":"summary","succeeded":1,"failed":0}' ]
check "progress records name the device" grep -q "^{\"type\":\"progress\",\"device\":\"$L\",\"value\":100}\$" "$OUT"
check_partitions "device plugged in after the command" "$(store_of late)" 1 2
check "the first device was left alone" eval "! grep -q '^request' '$(trace_of first)'"

finish
