#!/bin/sh
# Upload throughput on the guest's USB stack. One raw image of MIB MiB
# (first argument, default 256), in ROUNDS rounds (second argument, default
# 2) of these measures each:
#   bare MODE  the bare usbfs writer pushes it to a gadget that stores what
#              it reads in a file, as the emulated device does with an
#              image; MODE is one of
#                bulk:16384       16 KiB USBDEVFS_BULK calls, one at a time
#                bulk:1048576     1 MiB calls
#                urb:16384:16     16 KiB URBs, 16 kept in flight
#                urb:16384:64     16 KiB URBs, 64 kept in flight
#                urb:16384:64:ack as urb:16384:64, and after every 1 MiB
#                                 the writer waits for an 8-byte answer
#                                 from the gadget: the download protocol's
#                                 acknowledgement of each data packet, with
#                                 nothing else around it
#                urb:262144:3:ack 256 KiB URBs, 3 in flight (as tavi4
#                                 keeps them), answered the same way
#                urb:262144:4:ack 256 KiB URBs, 4 in flight (a whole
#                                 packet), answered
#                bulk:1048576:ack one synchronous 1 MiB call per answer
#   one        tavi4 -a boot.img -d DEV to one emulated device, timed
#              without the 200 ms pause the device needs before an image
#   three      tavi4 with three -d: three devices at once (wall time)
# The rounds alternate the measures; the fastest run of each counts. Prints
# "result NAME MB/s" lines ("result bare" is the best bare mode without
# acknowledgements, named in "result bare-mode"; "result acked" the best
# answered one, named in "result acked-mode"; "result one-run" the fastest
# one-device run's own rate from its timeline, open to close without the
# pause, and "result one-rest" the per cent of that run that is not its
# data phase).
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
sink_acks() { case $1 in *:ack) echo "--ack-every 1048576" ;; esac; }
modes="bulk:16384 bulk:1048576 urb:16384:16 urb:16384:64 urb:16384:64:ack urb:262144:3:ack urb:262144:4:ack bulk:1048576:ack"
# shellcheck disable=SC2046
gadget_run sink tavi-gadget --ffs @FFS@ --sink "$WORK/sink.bin" --bytes "$bytes" $(sink_acks "${modes%% *}") || exit 1
S=$(gadget_plug sink) || exit 1
for i in 1 2 3; do
  eval "D$i=\$(plug_device dev$i $i)" || exit 1
done

# Where a run of tavi4 spent its time (its --timeline file): the time of
# each kind of step summed over the run, in ms, then the data packets'
# mean times in us (from the first transfer to the answer; of that, the
# transfers and the wait for the answer; the host's gap between one
# packet's answer and the next one's first transfer; the wait for the
# read ahead), and the wall time around the program (its start before
# main, its exit) that no step covers.
timeline_of() {
  awk -v label="$2" -v t0="$3" -v t1="$4" '
    function field(name,   m) {
      if (match($0, "\"" name "\":\"[^\"]*\"")) { m = substr($0, RSTART, RLENGTH); sub("^\"" name "\":\"", "", m); sub("\"$", "", m); return m }
      if (match($0, "\"" name "\":-?[0-9]+")) { m = substr($0, RSTART, RLENGTH); sub("^\"" name "\":", "", m); return m + 0 }
      return ""
    }
    { step = field("step") }
    step == "epoch" { epoch = field("monotonic_us"); next }
    step != "summary" && step != "packet" { e = field("start_us") + field("us"); if (e > last) last = e }
    step == "summary" && field("packets") > 0 {
      printf "  %s timeline: whole %.1f ms, data %.1f ms, pauses %.1f ms, rest %.1f ms (%.2f %% of the whole); %d packets, mean %d us (median %d): transfers %d us, answer %d us, gap %d us, read wait %d us\n", label, field("us") / 1000, field("data_us") / 1000, field("pause_us") / 1000, field("other_us") / 1000, 100 * field("other_us") / field("us"), field("packets"), field("packet_mean_us"), field("packet_median_us"), field("write_mean_us"), field("answer_mean_us"), field("gap_mean_us"), field("read_wait_mean_us")
      whole = field("us"); next
    }
    step != "packet" && step != "" { total[step] += field("us"); if (!(step in seen)) { seen[step] = 1; order[++n] = step } }
    END {
      line = "  " label " steps (ms):"
      for (i = 1; i <= n; i++) line = line sprintf(" %s %.1f;", order[i], total[order[i]] / 1000)
      print line
      if (t1 != "") printf "  %s around the program: %.0f ms before its main, %.0f ms after its last step, of %.1f ms wall (10 ms clock)\n", label, epoch / 1000 - t0 * 1000, t1 * 1000 - (epoch + last) / 1000, (t1 - t0) * 1000
    }' "$1" | while IFS= read -r l; do say "$l"; done
}

# The best figure of each bare mode so far, one file per mode.
best_of() { cat "$WORK/best-$(echo "$1" | tr ':' '_')" 2>/dev/null; }
one=
one_run=
one_rest=
three=
fresh=1
run=0
while [ "$run" -lt "$rounds" ]; do
  run=$((run + 1))

  for mode in $modes; do
    rm -f "$WORK/sink.bin"
    if [ "$fresh" -eq 0 ]; then
      # The sink takes one image per start: start it again for the next run.
      gadget_unplug sink
      gadget_stop sink
      wait "$(cat "$WORK/sink.pid")" 2>/dev/null
      # shellcheck disable=SC2046
      gadget_run sink tavi-gadget --ffs @FFS@ --sink "$WORK/sink.bin" --bytes "$bytes" $(sink_acks "$mode") || exit 1
      S=$(gadget_plug sink) || exit 1
    fi
    fresh=0
    line=$(tavi-usbfs-writer write "$S" "$WORK/boot.img" "$mode") || { say "bare $mode failed"; exit 1; }
    say "  bare $mode run $run: $line"
    best "$(best_of "$mode")" "$(echo "$line" | awk '{ print $5 }')" >"$WORK/best-$(echo "$mode" | tr ':' '_')"
  done

  rm -f "$(store_of dev1)"/partition-*.bin
  t0=$(now)
  tavi4 --timeline "$WORK/one.timeline" -a "$WORK/boot.img" -d "$D1" </dev/null >"$WORK/one.out" 2>&1 || { cat "$WORK/one.out"; exit 1; }
  t1=$(now)
  cmp -s "$(store_of dev1)/partition-1.bin" "$WORK/boot.img" || { say "one: partition differs"; exit 1; }
  # The device needs 200 ms before an image: not a cost of the transfer.
  v=$(mbps "$bytes" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a - 0.2 }')")
  say "  one device run $run: $v MB/s (the 200 ms pause taken out)"
  timeline_of "$WORK/one.timeline" "one device run $run" "$t0" "$t1"
  # The emulated device's own time in that run.
  say "  one device run $run, the device: $(grep '^timing' "$(trace_of dev1)" | tail -1)"
  if [ "$(best "$one" "$v")" != "$one" ]; then
    # The fastest run's device run alone (open to close, without the
    # pause), and the share of it that is not the data phase.
    summary=$(grep '"step":"summary"' "$WORK/one.timeline" | head -1)
    us=$(echo "$summary" | sed 's/.*"us":\([0-9]*\).*/\1/')
    pause=$(echo "$summary" | sed 's/.*"pause_us":\([0-9]*\).*/\1/')
    other=$(echo "$summary" | sed 's/.*"other_us":\([0-9]*\).*/\1/')
    one_run=$(awk -v b="$bytes" -v u="$us" -v p="$pause" 'BEGIN { printf "%.1f", b / (u - p) }')
    one_rest=$(awk -v o="$other" -v u="$us" -v p="$pause" 'BEGIN { printf "%.2f", 100 * o / (u - p) }')
  fi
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

bare=
bare_mode=
acked=
acked_mode=
for mode in $modes; do
  v=$(best_of "$mode")
  say "result bare-$mode $v"
  case $mode in
    *:ack)
      if [ -z "$acked" ] || awk -v a="$v" -v b="$acked" 'BEGIN { exit !(a > b) }'; then
        acked=$v
        acked_mode=$mode
      fi
      continue ;;
  esac
  if [ -z "$bare" ] || awk -v a="$v" -v b="$bare" 'BEGIN { exit !(a > b) }'; then
    bare=$v
    bare_mode=$mode
  fi
done
say "result bare $bare"
say "result bare-mode $bare_mode"
say "result acked $acked"
say "result acked-mode $acked_mode"
say "result one $one"
say "result one-run $one_run"
say "result one-rest $one_rest"
say "result three $three"
exit 0
