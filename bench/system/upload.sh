#!/bin/sh
# Upload throughput on the guest's USB stack. One raw image of MIB MiB
# (first argument, default 256), in ROUNDS rounds (second argument, default
# 2) of three measures each:
#   bare    the bare usbfs writer pushes it, in 16 KiB USBDEVFS_BULK calls,
#           to a gadget that stores what it reads in a file, as the
#           emulated device does with an image: the floor
#   one     tavi4 -a boot.img -d DEV to one emulated device
#   three   tavi4 with three -d: three devices at once
# The rounds alternate the measures; the fastest run of each counts. Prints
# "result NAME MB/s" lines.
. /guest/lib.sh
echo "job-start $(cut -d' ' -f1 /proc/uptime)"
mib=$(sed -n 1p /guest/args)
mib=${mib:-256}
rounds=$(sed -n 2p /guest/args)
rounds=${rounds:-2}
bytes=$((mib * 1048576))

now() { cut -d' ' -f1 /proc/uptime; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b > a) ? b : a }'; }

usb_setup 4 || exit 1
dd if=/dev/zero of="$WORK/boot.img" bs=1048576 count="$mib" 2>/dev/null
gadget_add sink 0 || exit 1
gadget_run sink tavi-gadget --ffs @FFS@ --sink "$WORK/sink.bin" --bytes "$bytes" || exit 1
S=$(gadget_plug sink) || exit 1
for i in 1 2 3; do
  eval "D$i=\$(plug_device dev$i $i)" || exit 1
done

bare=
one=
three=
run=0
while [ "$run" -lt "$rounds" ]; do
  run=$((run + 1))

  rm -f "$WORK/sink.bin"
  if [ "$run" -gt 1 ]; then
    # The sink takes one image per start: start it again for the next run.
    gadget_unplug sink
    gadget_stop sink
    wait "$(cat "$WORK/sink.pid")" 2>/dev/null
    gadget_run sink tavi-gadget --ffs @FFS@ --sink "$WORK/sink.bin" --bytes "$bytes" || exit 1
    S=$(gadget_plug sink) || exit 1
  fi
  line=$(tavi-usbfs-writer write "$S" "$WORK/boot.img")
  say "  bare run $run: $line"
  bare=$(best "$bare" "$(echo "$line" | awk '{ print $5 }')")

  rm -f "$(store_of dev1)"/partition-*.bin
  t0=$(now)
  tavi4 -a "$WORK/boot.img" -d "$D1" </dev/null >"$WORK/one.out" 2>&1 || { cat "$WORK/one.out"; exit 1; }
  t1=$(now)
  cmp -s "$(store_of dev1)/partition-1.bin" "$WORK/boot.img" || { say "one: partition differs"; exit 1; }
  v=$(mbps "$bytes" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  say "  one device run $run: $v MB/s"
  one=$(best "$one" "$v")

  rm -f "$(store_of dev1)"/partition-*.bin "$(store_of dev2)"/partition-*.bin "$(store_of dev3)"/partition-*.bin
  t0=$(now)
  tavi4 -a "$WORK/boot.img" -d "$D1" -d "$D2" -d "$D3" </dev/null >"$WORK/three.out" 2>&1 || { cat "$WORK/three.out"; exit 1; }
  t1=$(now)
  for i in 1 2 3; do
    cmp -s "$(store_of dev$i)/partition-1.bin" "$WORK/boot.img" || { say "three: partition of dev$i differs"; exit 1; }
  done
  v=$(mbps $((3 * bytes)) "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  say "  three devices run $run: $v MB/s in total"
  three=$(best "$three" "$v")
done

say "result bare $bare"
say "result one $one"
say "result three $three"
exit 0
