#!/bin/sh
# Image data packets go out in usbfs transfers larger than 16 KiB, and in
# 16 KiB transfers on a kernel that refuses larger ones (simulated by
# tavi-usbfs-limit.so in front of tavi4): the device reads the same bytes in
# the same packets, with the same zero-length packets, either way. The
# gadget logs the length of every read of its bulk OUT endpoint; a short
# packet where a transfer ends would end a read early, and a zero-length
# packet shows as a read of 0.
. /guest/lib.sh
P=$DATA/packages
SET="-b $P/BL_TEST.tar.md5 -a $P/AP_TEST.tar.md5 -c $P/CP_TEST.tar.md5 -s $P/CSC_TEST.tar.md5"

usb_setup 1 || exit 1
A=$(plug_device dev 0 --version 4 --compressed --model TAVI4TEST --pit "$DATA/device.pit" --reads "$WORK/reads") || exit 1
export LD_PRELOAD="$BIN/tavi-usbfs-limit.so"

for run in large small; do
  rm -f "$(store_of dev)"/partition-*.bin
  : >"$WORK/reads"
  export TAVI_USBFS_LOG="$WORK/urbs.$run"
  if [ "$run" = small ]; then export TAVI_USBFS_LARGEST=16384; fi
  # shellcheck disable=SC2086
  run_tavi4 $SET -d "$A"
  expect_status 0 "$run transfers: tavi4 ended with status 0"
  expect_line "Close Connection" "$run transfers: prints \"Close Connection\""
  check_partitions "$run transfers" "$(store_of dev)"
  cp "$WORK/reads" "$WORK/reads.$run"
  say "  $run: URBs $(sort "$WORK/urbs.$run" | uniq -c | tr -s ' \n' ' ')"
  say "  $run: reads $(sort -n "$WORK/reads.$run" | uniq -c | tr -s ' \n' ' ')"
done
check_clean_trace dev
unset LD_PRELOAD TAVI_USBFS_LOG TAVI_USBFS_LARGEST

check "data packets went out in 256 KiB URBs" grep -qx 'urb 262144 ok' "$WORK/urbs.large"
check "no 16 KiB URB where larger ones are taken" eval "! grep -q '^urb 16384 ' '$WORK/urbs.large'"
check "the limited kernel refused 256 KiB once" [ "$(grep -cx 'urb 262144 refused 22' "$WORK/urbs.small")" -eq 1 ]
check "then 64 KiB once" [ "$(grep -cx 'urb 65536 refused 22' "$WORK/urbs.small")" -eq 1 ]
check "then data packets went out in 16 KiB URBs" grep -qx 'urb 16384 ok' "$WORK/urbs.small"
check "and no larger URB went out" eval "! grep -qE '^urb (65536|262144) ok' '$WORK/urbs.small'"
check "the device read whole data packets" grep -qx 1048576 "$WORK/reads.large"
# A request of whole packets ends with a zero-length packet: the read that
# takes it ends there.
check "requests ended by a zero-length packet" \
  eval "awk '\$1 > 0 && \$1 < 16384 && \$1 % 512 == 0 { found = 1 } END { exit !found }' '$WORK/reads.large'"
check "no read ended where a transfer of the host did" eval "! grep -qxE '262144|65536|16384' '$WORK/reads.large' '$WORK/reads.small'"
same_file "the device read the same lengths and zero-length packets for both transfer sizes" \
  "$WORK/reads.small" "$WORK/reads.large"
finish
