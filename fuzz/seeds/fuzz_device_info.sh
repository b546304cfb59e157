#!/usr/bin/env bash
# Seeds: device-information blocks laid out as the emulated device serves
# them (magic, count, 12-byte entries of id, text offset and length, then
# the NUL-ended texts), each after one byte of length and the run's
# manifest model: the model first, the model after another item, a wrong
# model, a count of 0, a wrong magic, no verified manifest.
set -euo pipefail
out=$1
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]

def block(items, magic=0x12345678):
    data = struct.pack('<Ii', magic, len(items))
    offset = 12 * len(items)
    for ident, text in items:
        data += struct.pack('<iiI', ident, offset, len(text))
        offset += len(text) + 1
    return data + b''.join(t.encode() + b'\0' for _, t in items)

def seed(name, model, data):
    open(out + '/' + name, 'wb').write(bytes([len(model)]) + model.encode() + data)

seed('model', 'EMU-1000_EUR_XX', block([(0, 'EMU-1000')]))
seed('second-item', 'EMU-1000_EUR_XX', block([(3, 'BOOTLOADER-V2'), (0, 'EMU-1000'), (5, 'x')]))
seed('other-model', 'EMU-1000_EUR_XX', block([(0, 'EMU-1000X')]))
seed('no-underscore', 'EMU-1000', block([(0, 'EMU-1000')]))
seed('count-0', 'EMU-1000_EUR_XX', block([]))
seed('bad-magic', 'EMU-1000_EUR_XX', block([(0, 'EMU-1000')], magic=0x87654321))
seed('not-verified', '', block([(0, 'EMU-1000')]))
seed('not-applied', 'NOTAPPLIED', block([(0, 'EMU-1000')]))
PY
