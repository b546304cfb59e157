#!/usr/bin/env bash
# Seeds: messages the program really prints, and awkward ones.
set -euo pipefail
out=$1
printf 'Check file : /tmp/AP_X.tar.md5' > "$out/check"
printf 'ioctl bulk write Fail : No such device ' > "$out/usb"
printf 'quote " backslash \\ tab\t newline\n' > "$out/escapes"
printf 'caf\xc3\xa9 \xe2\x82\xac \xff\xfe' > "$out/utf8"
head -c 400 /dev/zero | tr '\0' 'a' > "$out/long"
