#!/bin/sh
# Finding devices and asking them things: -l lists only the device in
# download mode (not one in upload mode, not one of another vendor), -i
# reads a device's model and serial number, --redownload asks for a reboot
# into download mode, a run without -d picks the device the scan finds, and
# an interface that another program holds is refused.
. /guest/lib.sh
P=$DATA/packages

usb_setup 3 || exit 1
D=$(plug_device download 0 --pit "$DATA/device.pit" --model TAVI4TEST --serial R58N00001) || exit 1
gadget_string="Tavi device_UPLOAD"
U=$(plug_device upload 1 --pit "$DATA/device.pit") || exit 1
gadget_vendor=0x1d6b
gadget_product=0x0104
O=$(plug_device other 2 --pit "$DATA/device.pit") || exit 1
say "download mode: $D, upload mode: $U, other vendor: $O"

run_tavi4 -l
expect_status 0
check "-l lists the download-mode device and nothing else" [ "$(tr -d '\r' <"$OUT")" = "$D" ]

run_tavi4 -i "$D"
expect_status 0
expect_line '{"modelName":"TAVI4TEST","serialNumber":"R58N00001"}'

run_tavi4 -i "$O"
expect_status 1 "-i that could not ask the device ends with status 1"
expect_line "NOT ZELKOR DEVICE"
expect_line '{"modelName":"","serialNumber":""}'

run_tavi4 --redownload -d "$D"
expect_status 0
expect_line "Reboot into download mode if it possible (not working in normal case)"
check "the device was asked to reboot into download mode" grep -q '^request 103/2 ' "$(trace_of download)"

# No -d: the scan picks the one device in download mode.
run_tavi4 --redownload
expect_status 0
expect_line "$D" "the scan's line names the download-mode device"
check "the scan picked only that device" [ "$(grep -c '^request 103/2 ' "$(trace_of download)")" -eq 2 ]
check "the device in upload mode was not touched" eval "! grep -q '^request' '$(trace_of upload)'"
check_clean_trace download

# Another program holds the interface.
tavi-usbfs-writer hold "$D" "$WORK/held" >"$WORK/holder.log" 2>&1 &
holder=$!
wait_for "[ -e $WORK/held ]" 20 || { flunk "the holder claimed the interface"; cat "$WORK/holder.log"; }
run_tavi4 -b "$P/BL_TEST.tar.md5" -d "$D"
expect_status 1
expect_line "Can not use device : Device or resource busy"
expect_line "usb device Fail"
kill "$holder"
wait "$holder" 2>/dev/null

finish
