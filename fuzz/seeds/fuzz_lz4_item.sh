#!/usr/bin/env bash
# Seeds: LZ4 frames as the lz4 tool writes them, each followed by one byte
# that picks the part size: 64 KiB, 256 KiB and 1 MiB blocks, block
# checksums, linked blocks, blocks stored uncompressed (random data), a
# frame without content size, an empty image and one of a single byte.
set -euo pipefail
out=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

seq 1 30000 > all; head -c 70000 all > text
head -c 70000 /dev/urandom > noise
{ head -c 600000 /dev/zero; seq 1 2000; head -c 600000 /dev/zero; } > sparse
: > empty
printf 'x' > one

seed() { # name part-choice lz4-options... input
  local name=$1 choice=$2; shift 2
  lz4 -q -f "$@" "$work/frame"
  { cat "$work/frame"; printf "\\x$(printf %02x "$choice")"; } > "$out/$name"
}
seed text-B4 0 -B4 --content-size text
seed text-B4-2blocks 1 -B4 --content-size text
seed text-B5 0 -B5 --content-size text
seed text-BX 2 -B4 -BX --content-size text
seed text-BD 0 -B4 -BD --content-size text
seed text-nosize 0 -B4 text
seed noise-B4 0 -B4 --content-size noise
seed noise-BX 1 -B4 -BX --content-size noise
seed sparse-B6 0 -B6 --content-size sparse
seed sparse-B5 1 -B5 --no-frame-crc --content-size sparse
seed empty 0 -B4 --content-size empty
seed one 0 -B4 --content-size one
