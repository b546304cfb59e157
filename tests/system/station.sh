#!/bin/sh
# tavi4-station on a real USB stack: it lists the two devices in download
# mode with the model and serial number each reports, refuses requests
# without its token, verifies the firmware set chosen by name, flashes both
# devices at once (each ends up with every image, byte for byte), records
# both flashes, and drops a device that is pulled out from its list.
. /guest/lib.sh
P=$DATA/packages
PORT=8480

usb_setup 2 || exit 1
A=$(plug_device one 0 --version 4 --compressed --model TAVI4TEST --serial R58N00001 --pit "$DATA/device.pit") || exit 1
B=$(plug_device two 1 --version 2 --model TAVI4TEST --serial R58N00002 --pit "$DATA/device.pit") || exit 1
say "devices: $A $B"

ip link set lo up
tavi4-station --firmware-dir "$P" --port $PORT --database "$WORK/history.sqlite" </dev/null >"$WORK/station.log" 2>&1 &
station=$!
wait_for "grep -q 'token=' $WORK/station.log" 30 || { flunk "the station started"; cat "$WORK/station.log"; finish; }
TOKEN=$(sed -n 's/.*token=//p' "$WORK/station.log")
# The token travels in a request header, never in a cookie.
AUTH="X-Tavi4-Token: $TOKEN"
URL=http://127.0.0.1:$PORT

get() { wget -q -O - --header "$AUTH" "$URL$1"; }
post() { wget -q -O - --header "$AUTH" --header "Content-Type: application/json" --post-data "$2" "$URL$1"; }
# poll SECONDS COMMAND...: runs the command once a second until it holds
# (each try is a request: the guest's CPU is spared for the flashes).
poll() {
  _left=$1
  shift
  while [ "$_left" -gt 0 ]; do
    "$@" && return 0
    sleep 1
    _left=$((_left - 1))
  done
  return 1
}
state_has() { get /api/state >"$WORK/state.json" && grep -q "$1" "$WORK/state.json"; }
done_count() { get /api/history | grep -o '"result":"done"' | wc -l; }
both_done() { [ "$(done_count)" -eq 2 ]; }

check "without the token: 403" sh -c "wget -S -q -O /dev/null '$URL/api/state' 2>&1 | grep -q ' 403 '"
check "with the token in the address: served" wget -q -O /dev/null "$URL/api/state?token=$TOKEN"
poll 20 state_has R58N00002
check "the first device listed with its serial" state_has "\"path\":\"$A\",\"present\":true,\"progress\":0,\"record\":\"\",\"serial\":\"R58N00001\""
check "the second device listed with its serial" state_has "\"path\":\"$B\",\"present\":true,\"progress\":0,\"record\":\"\",\"serial\":\"R58N00002\""
check "the model each device reports" state_has '"model":"TAVI4TEST"'
check "the physical USB port of a device, from sysfs" state_has '"usbPort":"[0-9][0-9]*-[0-9][0-9.]*"'

for pair in BL:BL_TEST AP:AP_TEST CP:CP_TEST CSC:CSC_TEST; do
  slot=${pair%%:*}
  name=${pair#*:}.tar.md5
  # The choice is answered at once; the check runs on the station's own
  # thread and its verdict shows in the state.
  post /api/choose "{\"slot\":\"$slot\",\"package\":\"$name\"}" >"$WORK/choose.json"
  check "$name verified for $slot" poll 120 state_has "\"package\":\"$name\",\"sha256\":\"[0-9a-f]*\",\"slot\":\"$slot\",\"state\":\"verified\""
done
check "a path is refused as a package name" eval "! post /api/choose '{\"slot\":\"AP\",\"package\":\"../packages/AP_TEST.tar.md5\"}'"

post /api/flash-all '{}' >"$WORK/started.json"
check "both devices started" grep -q "$B" "$WORK/started.json"
poll 400 both_done || { flunk "both flashes done"; get /api/history; get /api/state; }
check_partitions "first device" "$(store_of one)"
check_partitions "second device" "$(store_of two)"
check_clean_trace one
check_clean_trace two
get /api/history.csv >"$WORK/history.csv"
# The packages cell holds "; " between packages, so it is quoted (a
# ;-separated spreadsheet keeps it whole).
check "the history names the packages and their digests" grep -q "R58N00002,TAVI4TEST,$B,\"BL=BL_TEST.tar.md5 sha256:[0-9a-f]\{64\}; AP=" "$WORK/history.csv"

gadget_unplug two
poll 10 state_has "\"path\":\"$B\",\"present\":false"
check "a device pulled out after its flash stays listed as gone" state_has "\"path\":\"$B\",\"present\":false"

kill "$station"
wait "$station"
check "the station stopped on SIGTERM" [ $? -eq 0 ]
finish
