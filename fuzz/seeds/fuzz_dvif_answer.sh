#!/usr/bin/env bash
# Seeds: DVIF answers in the form the emulated device gives them
# ("@#MODEL=<model>;UN=<serial>;"), after one byte of switches: items in
# another order and among others, a lower-case key, a value holding "=",
# quotes, backslashes, control characters and UTF-8, an answer of two
# characters, one of 1024 bytes without a NUL, bytes after a NUL; failing
# open, claim, string, write and read; a Brisel product string; and a
# serial gadget's own descriptors (with the default test vendor 0x1209).
set -euo pipefail
out=$1
seed() { printf "$2" > "$out/$1"; }
seed default '\x00@#MODEL=EMU-1000;UN=EMU0000000001;'
seed reordered '\x00@#XX=1;UN=B2;YY;MODEL=A1'
seed lower-key '\x00@#model=A1;UN=B2'
seed equals '\x00@#MODEL=A=1;UN'
seed escapes '\x00@#MODEL=A"1\\;UN=\x01\t\x7f;'
seed utf8 '\x00@#MODEL=Caf\xc3\xa9;UN=\xff\xc3'
seed two-chars '\x00@#'
seed after-nul '\x00@#MODEL=A1\x00;UN=B2'
seed brisel '\x40@#MODEL=EMU-1000;UN=EMU0000000001;'
for s in 01 04 08 10 20; do seed "switch-$s" "\\x$s@#MODEL=EMU-1000;UN=EMU0000000001;"; done
{ printf '\x00@#MODEL='; head -c 1014 /dev/zero | tr '\0' 'm'; } > "$out/full"
# The serial gadget: an interface association, a CDC control interface with
# an interrupt endpoint, then the data interface with bulk IN and OUT.
python3 - "$out" <<'PY'
import struct, sys
device = bytes([18, 1, 0, 2, 0, 0, 0, 64]) + struct.pack('<HH', 0x1209, 0x0001) + bytes([0, 4, 1, 2, 3, 1])
body = bytes([8, 0x0b, 0, 2, 2, 2, 1, 0]) + bytes([9, 4, 0, 0, 1, 2, 2, 1, 0]) \
    + bytes([5, 0x24, 0, 0x10, 1, 5, 0x24, 1, 0, 1, 4, 0x24, 2, 2, 5, 0x24, 6, 0, 1]) \
    + bytes([7, 5, 0x83, 3, 10, 0, 10]) + bytes([9, 4, 1, 0, 2, 0x0a, 0, 0, 0]) \
    + bytes([7, 5, 0x81, 2, 0, 2, 0, 7, 5, 0x02, 2, 0, 2, 0])
config = bytes([9, 2]) + struct.pack('<H', 9 + len(body)) + bytes([2, 1, 0, 0x80, 250]) + body
descriptors = device + config
answer = b'@#MODEL=EMU-1000;UN=EMU0000000001;'
open(sys.argv[1] + '/serial-gadget', 'wb').write(bytes([0x42]) + struct.pack('<H', len(descriptors)) + descriptors + answer)
PY
