#!/usr/bin/env bash
# Seeds: download runs against the emulated device. The firmware is made by
# the target itself from seq, lz4 and the package maker; a seed is the
# four configuration bytes (firmware set, protocol version, flags, modes),
# the PIT or device-information block the device serves when the modes ask
# for one (written as the system tests' fixture maker writes them), then
# one byte per USB call (below 0x80 the device answers as it would; an
# input that ends lets it answer the rest).
set -euo pipefail
out=$1
seed() { printf "$2" > "$out/$1"; }
: > "$out/signed-v4-compressed"
seed signed-v3 '\x00\x01'
seed signed-v3-raw-transfer '\x00\x01\x01'
seed signed-v1-brisel '\x00\x03\x02'
seed signed-v2-brisel-zlp '\x00\x02\x06'
seed signed-v0 '\x00\x04'
seed signed-v5-erase-lock '\x00\x05\x18'
seed signed-v4-other-model '\x00\x00\x00\x40'
seed signed-v3-validation '\x00\x01\x00\x10'
seed signed-v3-validation-missing '\x00\x01\x00\x30'
seed unsigned-list-v3 '\x01\x01'
seed unsigned-v4 '\x01\x00'
seed raw-image-v3 '\x02\x01'
seed raw-image-pit-option '\x02\x01\x80'
seed nothing-v3 '\x03\x01'
seed redownload '\x00\x01\x60'
# A zero-length packet before the answer to the first request, a lost
# acknowledgement, a timeout at the handshake.
seed zero-length-first '\x00\x01\x00\x00\x00\x00\x00\x81'
seed handshake-timeout '\x00\x01\x00\x00\x00\x80'
# A hostile device (modes bit 0x80, then one byte: transfers 0 PIT chunks,
# 1 device-information chunks, 2 responses, 3 acknowledgements; occurrence
# in bits 2-3, 0 for every one; run length index in bits 4-6): millions of
# zero-length packets before the first PIT chunk or device-information
# chunk, two before every response, seven before every PIT chunk.
seed hostile-pit-chunks '\x00\x01\x00\x80\x74'
seed hostile-info-chunks '\x00\x00\x00\x80\x75'
seed hostile-responses '\x00\x01\x00\x80\x12'
seed hostile-few-before-chunks '\x00\x01\x00\x80\x20'
seed hostile-ack '\x00\x01\x00\x80\x67'
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]

def pit(entries, magic=0x12349876):
    data = struct.pack('<Ii', magic, len(entries)) + bytes(20)
    for pid, btype, entry, fname in entries:
        data += struct.pack('<IIiIIIIII', btype, 2, pid, 0, 0, 0, 0, 0, 0)
        data += b''.join(n.encode().ljust(32, b'\0') for n in (entry, fname, ''))
    return data

def block(items, magic=0x12345678):
    data = struct.pack('<Ii', magic, len(items))
    offset = 12 * len(items)
    for ident, text in items:
        data += struct.pack('<iiI', ident, offset, len(text))
        offset += len(text) + 1
    return data + b''.join(t.encode() + b'\0' for _, t in items)

def field(data):
    return struct.pack('<H', len(data)) + data

device_pit = pit([(1, 0, 'BOOT', 'boot.img'), (7, 0, 'BOOT2', 'boot.img'), (3, 0, 'SYSTEM', 'system.img.ext4')])
open(out + '/raw-image-device-pit', 'wb').write(b'\x02\x01\x00\x01' + field(device_pit))
open(out + '/signed-v4-info-block', 'wb').write(b'\x00\x00\x00\x04' + field(block([(3, 'BL-V2'), (0, 'EMU-1000')])))
open(out + '/signed-v4-validation-other', 'wb').write(
    b'\x00\x00\x00\x20' + field(pit([(i + 10, 0, 'P', n) for i, n in enumerate(['boot.img', 'system.img'])])))
PY
