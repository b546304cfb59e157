# Helpers for jobs that run in the test guest (busybox sh). A job sources
# this file, plugs emulated devices in with the gadget helpers, runs tavi4
# and checks what happened with the check helpers, then ends with `finish`.
#
# Devices: `usb_setup N` gives N virtual controllers (dummy_hcd), so up to N
# devices. `plug_device NAME INDEX [options]` plugs in an emulated device in
# download mode served by tavi-gadget. Underneath: `gadget_add NAME INDEX`
# makes a configfs gadget with one FunctionFS function; `gadget_run NAME
# PROGRAM ARGS...` starts the program that serves the function (it gets the
# function's folder through the word @FFS@ in its arguments); `gadget_plug
# NAME` binds the gadget to its controller and waits until the host has
# configured the device, then prints the device node; `gadget_unplug NAME`
# unbinds it.

BIN=/guest/bin
DATA=/guest/data
WORK=/tmp/work
export PATH="$BIN:$PATH"
mkdir -p "$WORK"

GADGETS=/sys/kernel/config/usb_gadget
failures=0
checks=0

say() { echo "$*"; }

# Runs a wait condition (a shell command) until it holds, for at most
# $2 seconds. Polls; never relies on a fixed delay for ordering.
wait_for() {
  _cond=$1
  _limit=${2:-30}
  _ticks=$((_limit * 50))
  while [ "$_ticks" -gt 0 ]; do
    if eval "$_cond"; then return 0; fi
    usleep 20000
    _ticks=$((_ticks - 1))
  done
  return 1
}

usb_setup() {
  _n=${1:-1}
  modprobe dummy_hcd num="$_n" is_high_speed=1 || return 1
  modprobe libcomposite || return 1
  modprobe usb_f_fs || return 1
  grep -q ' /sys/kernel/config ' /proc/mounts ||
    mount -t configfs none /sys/kernel/config || return 1
  wait_for "[ -e /sys/class/udc/dummy_udc.$((_n - 1)) ]" 10
}

# The identity the next gadget_add uses; gadget_add puts the defaults back.
gadget_defaults() {
  gadget_vendor=0x1209
  gadget_product=0x0001
  gadget_bcd=0x0100
  gadget_string="Download device"
}
gadget_defaults

# gadget_add NAME INDEX: a configfs gadget for controller INDEX, with the
# identity in gadget_vendor, gadget_product, gadget_bcd and gadget_string.
gadget_add() {
  _name=$1
  _index=$2
  _g=$GADGETS/$_name
  mkdir -p "$_g" || return 1
  echo "$gadget_vendor" >"$_g/idVendor"
  echo "$gadget_product" >"$_g/idProduct"
  echo "$gadget_bcd" >"$_g/bcdDevice"
  echo 0x0200 >"$_g/bcdUSB"
  mkdir -p "$_g/strings/0x409"
  echo "Tavi test" >"$_g/strings/0x409/manufacturer"
  echo "$gadget_string" >"$_g/strings/0x409/product"
  echo "TAVI$_index" >"$_g/strings/0x409/serialnumber"
  mkdir -p "$_g/configs/c.1/strings/0x409"
  echo "download" >"$_g/configs/c.1/strings/0x409/configuration"
  echo 100 >"$_g/configs/c.1/MaxPower"
  mkdir -p "$_g/functions/ffs.$_name"
  ln -s "$_g/functions/ffs.$_name" "$_g/configs/c.1/" || return 1
  mkdir -p "/dev/ffs/$_name"
  mount -t functionfs "$_name" "/dev/ffs/$_name" || return 1
  echo "$_index" >"$WORK/$_name.index"
  gadget_defaults
}

# plug_device NAME INDEX [tavi-gadget options...]: an emulated device in
# download mode (identity as for gadget_add) on controller INDEX, its images
# in $WORK/NAME/store and its trace in $WORK/NAME/trace; prints its node.
plug_device() {
  _pd=$1
  _pi=$2
  shift 2
  mkdir -p "$WORK/$_pd/store"
  : >"$WORK/$_pd/trace"
  gadget_add "$_pd" "$_pi" || return 1
  gadget_run "$_pd" tavi-gadget --ffs @FFS@ --store "$WORK/$_pd/store" --trace "$WORK/$_pd/trace" "$@" || return 1
  gadget_plug "$_pd"
}

store_of() { echo "$WORK/$1/store"; }
trace_of() { echo "$WORK/$1/trace"; }

# gadget_run NAME PROGRAM ARGS... : starts the function's server in the
# background (its output in $WORK/NAME.log) and waits until it has written
# its descriptors.
gadget_run() {
  _name=$1
  shift
  # Put the function's folder in place of @FFS@, keeping every argument
  # whole.
  _n=$#
  while [ "$_n" -gt 0 ]; do
    _a=$1
    shift
    [ "$_a" = "@FFS@" ] && _a=/dev/ffs/$_name
    set -- "$@" "$_a"
    _n=$((_n - 1))
  done
  # Started directly, not through eval: the program must not inherit a
  # saved copy of the caller's output (a $(...) would never end).
  "$@" </dev/null >"$WORK/$_name.log" 2>&1 &
  echo $! >"$WORK/$_name.pid"
  wait_for "[ -e /dev/ffs/$_name/ep1 ]" 20 || {
    say "gadget $_name: its program did not start"
    cat "$WORK/$_name.log"
    return 1
  }
}

# The device node the host side sees for the gadget on controller INDEX.
device_of_index() {
  for _d in /sys/devices/platform/dummy_hcd."$1"/usb*/*-1; do
    [ -f "$_d/busnum" ] || continue
    printf '/dev/bus/usb/%03d/%03d\n' "$(cat "$_d/busnum")" "$(cat "$_d/devnum")"
    return 0
  done
  return 1
}

gadget_plug() {
  _name=$1
  _index=$(cat "$WORK/$_name.index")
  echo "dummy_udc.$_index" >"$GADGETS/$_name/UDC" || return 1
  # The node appears before the host has configured the device; only a
  # configured device is ready for tavi4.
  wait_for "[ \"\$(cat /sys/class/udc/dummy_udc.$_index/state 2>/dev/null)\" = configured ] && device_of_index $_index >/dev/null" 30 || {
    say "gadget $_name: the host did not configure it"
    return 1
  }
  _dev=$(device_of_index "$_index")
  wait_for "[ -e $_dev ]" 10 || return 1
  echo "$_dev" >"$WORK/$_name.dev"
  echo "$_dev"
}

gadget_unplug() {
  echo "" >"$GADGETS/$1/UDC"
}

gadget_device() { cat "$WORK/$1.dev"; }

gadget_stop() {
  [ -f "$WORK/$1.pid" ] && kill "$(cat "$WORK/$1.pid")" 2>/dev/null
  return 0
}

# --- checks -------------------------------------------------------------

pass() { checks=$((checks + 1)); say "ok - $*"; }
flunk() { checks=$((checks + 1)); failures=$((failures + 1)); say "not ok - $*"; }

# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() {
  _desc=$1
  shift
  if "$@"; then pass "$_desc"; else flunk "$_desc"; fi
}

# Runs tavi4 with the given arguments, its output in $OUT and its status in
# $STATUS; the output is also shown, without the progress. Standard input is
# not a terminal. A run that hangs is killed after TAVI4_LIMIT seconds and
# ends with status 137.
OUT=$WORK/tavi4.out
TAVI4_LIMIT=150
run_tavi4() {
  say "\$ tavi4 $*"
  timeout -s KILL "$TAVI4_LIMIT" tavi4 "$@" </dev/null >"$OUT" 2>&1
  STATUS=$?
  tr '\r' '\n' <"$OUT" | grep -v '^$' | grep -v '^([0-9]*%)$' | sed 's/^/  | /'
  say "  (status $STATUS)"
}

expect_status() { check "${2:-tavi4 ended with status $1}" [ "$STATUS" -eq "$1" ]; }
has_line() { tr '\r' '\n' <"$OUT" | grep -qxF -- "$1"; }
expect_line() { check "${2:-prints \"$1\"}" has_line "$1"; }
lacks_line() { ! has_line "$1"; }
expect_no_line() { check "${2:-does not print \"$1\"}" lacks_line "$1"; }
expect_count() {
  _n=$(tr '\r' '\n' <"$OUT" | grep -cxF -- "$2")
  check "${3:-prints \"$2\" $1 times}" [ "$_n" -eq "$1" ]
}
# Once the devices are chosen, every line of the output starts with a
# device path or MAIN and ": " (the scan prints the paths it finds on their
# own; the package lines before the scan are not about any device).
all_lines_tagged() {
  ! tr '\r' '\n' <"$OUT" | grep -v '^$' | sed -n '/^\/dev\/bus\/usb\//,$p' |
    grep -vE '^(/dev/bus/usb/[0-9]+/[0-9]+|MAIN): ' | grep -qvE '^/dev/bus/usb/[0-9]+/[0-9]+$'
}
no_progress() { ! grep -q '([0-9]*%)' "$OUT"; }
has_progress() { tr '\r' '\n' <"$OUT" | grep -qx '(100%)'; }

# same_file DESCRIPTION GOT WANT: byte-exact comparison.
same_file() {
  if [ ! -f "$2" ]; then flunk "$1 (no $2)"; return; fi
  if cmp -s "$2" "$3"; then pass "$1"; else
    flunk "$1 ($(stat -c %s "$2") bytes, want $(stat -c %s "$3"))"
  fi
}

# check_partitions WHO STORE [ID...]: the partitions the device kept hold
# exactly the images of the firmware set (all of partitions.txt, or the ids
# given), byte for byte.
check_partitions() {
  _who=$1
  _store=$2
  shift 2
  while read -r _id _image; do
    if [ $# -gt 0 ]; then
      case " $* " in *" $_id "*) ;; *) continue ;; esac
    fi
    same_file "$_who: partition $_id holds $_image" "$_store/partition-$_id.bin" "$DATA/images/$_image"
  done <"$DATA/partitions.txt"
}

# The device's trace shows no protocol error.
check_clean_trace() {
  if grep -q '^error ' "$(trace_of "$1")"; then
    flunk "$1 saw no protocol error"
    grep '^error ' "$(trace_of "$1")" | sed 's/^/  /'
  else
    pass "$1 saw no protocol error"
  fi
}

finish() {
  say "# $checks checks, $failures failed"
  [ "$failures" -eq 0 ]
  exit $?
}
