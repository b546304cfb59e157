#!/bin/sh
# The guest's USB stack on its own: two FunctionFS gadgets enumerate on
# dummy_hcd, a host-side program opens them through usbfs, and bytes pushed
# through each arrive whole.
. /guest/lib.sh

usb_setup 2 || exit 1
head -c 3000000 /dev/urandom >"$WORK/payload"
for i in 0 1; do
  gadget_add dev$i $i || exit 1
  gadget_run dev$i tavi-gadget --ffs @FFS@ --sink "$WORK/received$i" --bytes 3000000 || exit 1
  gadget_plug dev$i >/dev/null || exit 1
done

for i in 0 1; do
  dev=$(gadget_device dev$i)
  check "device $i has a node" [ -c "$dev" ]
  probe=$(tavi-usbfs-writer probe "$dev")
  say "  $probe"
  check "device $i shows the gadget's identity" [ "${probe%% *}" = "1209:0001" ]
  case $probe in *'"Download device"'*) pass "device $i shows its product string" ;;
    *) flunk "device $i shows its product string" ;; esac
done

pids=
for i in 0 1; do
  tavi-usbfs-writer write "$(gadget_device dev$i)" "$WORK/payload" >"$WORK/write$i" 2>&1 &
  pids="$pids $!"
done
for p in $pids; do wait "$p"; done
for i in 0 1; do
  say "  device $i: $(cat "$WORK/write$i")"
  check "the writer got device $i's answer" grep -q 'MB/s' "$WORK/write$i"
  same_file "device $i received the bytes pushed to it" "$WORK/received$i" "$WORK/payload"
done
finish
