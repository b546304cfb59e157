#!/usr/bin/env bash
# Seeds: pairs of PITs written the way the system tests' fixture maker
# writes them (Python's struct): the emulated device's table, the same
# table with other partition ids, one that differs only in word5 and the
# header's spare bytes, an empty table, a table cut inside its entries, and
# names that fill their field. Each seed is the first PIT's length (two
# bytes, little-endian), the first PIT, then the second.
set -euo pipefail
out=$1
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]

def pit(entries, magic=0x12349876, spare=bytes(20), count=None):
    data = struct.pack('<Ii', magic, len(entries) if count is None else count) + spare
    for pid, btype, entry, fname, word5 in entries:
        words = struct.pack('<IIiIIIIII', btype, 2, pid, 0, 0, word5, 0, 0, 0)
        names = b''.join(n.encode()[:32].ljust(32, b'\0') for n in (entry, fname, ''))
        data += words + names
    return data

table = [
    (1, 0, 'BOOT', 'boot.img', 0),
    (2, 0, 'RECOVERY', 'recovery.img', 0),
    (3, 0, 'SYSTEM', 'system.img.ext4', 0),
    (4, 0, 'CACHE', 'cache.img', 0),
    (5, 1, 'RADIO', 'modem.bin', 0),
]
device = pit(table)
moved = pit([(p + 10, b, e, f, w) for p, b, e, f, w in table])
word5 = pit([(p, b, e, f, 7) for p, b, e, f, _ in table], spare=b'x' * 20)
unassigned = pit([(-1, 0, 'BOOT', 'boot.img', 0), (7, 0, 'BOOT2', 'boot.img', 0), (8, 0, 'SYS', 'system.img', 0)])
long_names = pit([(1, 0, 'E' * 32, 'boot.img' + 'x' * 24, 0), (2, 0, 'CACHE', 'cache.img.ext4', 0)])

def seed(name, a, b):
    open(out + '/' + name, 'wb').write(struct.pack('<H', len(a)) + a + b)

seed('same', device, device)
seed('moved', device, moved)
seed('word5', device, word5)
seed('empty', pit([]), pit([], count=-3))
seed('cut', device, device[:28 + 132 * 2 + 50])
seed('unassigned', unassigned, device)
seed('long-names', long_names, pit([]))
PY
