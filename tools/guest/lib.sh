# Helpers for jobs that run in the test guest (busybox sh). A job sources
# this file, plugs emulated devices in with the gadget helpers, runs tavi4
# and checks what happened with the check helpers, then ends with `finish`.
#
# Devices: `usb_setup N` gives N virtual controllers (dummy_hcd), so up to N
# devices. `gadget_add NAME INDEX [key=value...]` makes a configfs gadget
# with one FunctionFS function; `gadget_run NAME PROGRAM ARGS...` starts the
# program that serves the function (it gets the function's folder through
# the word @FFS@ in its arguments); `gadget_plug NAME` binds the gadget to
# its controller and waits until the host has configured the device, then
# prints the device node; `gadget_unplug NAME` unbinds it.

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

# gadget_add NAME INDEX [vendor=0x1209] [product=0x0001] [bcd=0x0100]
#            [string="..."] [serial=...]
gadget_add() {
  _name=$1
  _index=$2
  shift 2
  _vendor=0x1209
  _product=0x0001
  _bcd=0x0100
  _string="Download device"
  _serial="TAVI$_index"
  for _kv in "$@"; do
    case $_kv in
      vendor=*) _vendor=${_kv#vendor=} ;;
      product=*) _product=${_kv#product=} ;;
      bcd=*) _bcd=${_kv#bcd=} ;;
      string=*) _string=${_kv#string=} ;;
      serial=*) _serial=${_kv#serial=} ;;
    esac
  done
  _g=$GADGETS/$_name
  mkdir -p "$_g" || return 1
  echo "$_vendor" >"$_g/idVendor"
  echo "$_product" >"$_g/idProduct"
  echo "$_bcd" >"$_g/bcdDevice"
  echo 0x0200 >"$_g/bcdUSB"
  mkdir -p "$_g/strings/0x409"
  echo "Tavi test" >"$_g/strings/0x409/manufacturer"
  echo "$_string" >"$_g/strings/0x409/product"
  echo "$_serial" >"$_g/strings/0x409/serialnumber"
  mkdir -p "$_g/configs/c.1/strings/0x409"
  echo "download" >"$_g/configs/c.1/strings/0x409/configuration"
  echo 100 >"$_g/configs/c.1/MaxPower"
  mkdir -p "$_g/functions/ffs.$_name"
  ln -s "$_g/functions/ffs.$_name" "$_g/configs/c.1/" || return 1
  mkdir -p "/dev/ffs/$_name"
  mount -t functionfs "$_name" "/dev/ffs/$_name" || return 1
  echo "$_index" >"$WORK/$_name.index"
}

# gadget_run NAME PROGRAM ARGS... : starts the function's server in the
# background (its output in $WORK/NAME.log) and waits until it has written
# its descriptors.
gadget_run() {
  _name=$1
  shift
  _args=""
  for _a in "$@"; do
    [ "$_a" = "@FFS@" ] && _a=/dev/ffs/$_name
    _args="$_args '$_a'"
  done
  eval "$_args" >"$WORK/$_name.log" 2>&1 &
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
# $STATUS; the output is also shown. Standard input is not a terminal.
OUT=$WORK/tavi4.out
run_tavi4() {
  say "\$ tavi4 $*"
  tavi4 "$@" </dev/null >"$OUT" 2>&1
  STATUS=$?
  sed 's/^/  | /' "$OUT" | tr '\r' '\n' | grep -v '^  | $' | grep -v '^([0-9]*%)$'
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
# same_file DESCRIPTION GOT WANT: byte-exact comparison.
same_file() {
  if [ ! -f "$2" ]; then flunk "$1 (no $2)"; return; fi
  if cmp -s "$2" "$3"; then pass "$1"; else
    flunk "$1 ($(stat -c %s "$2") bytes, want $(stat -c %s "$3"))"
  fi
}

finish() {
  say "# $checks checks, $failures failed"
  [ "$failures" -eq 0 ]
  exit $?
}
