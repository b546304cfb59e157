#!/usr/bin/env bash
# Seeds: the size fields of real archives made by GNU tar.
set -euo pipefail
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 1000 /dev/urandom > "$work/a.bin"
: > "$work/empty.bin"
for fmt in ustar gnu pax; do
  tar --format=$fmt -C "$work" -cf "$work/$fmt.tar" a.bin empty.bin
  dd if="$work/$fmt.tar" of="$out/$fmt-size" bs=1 skip=124 count=12 status=none
done
printf '\x80\0\0\0\0\0\0\x01\0\0\0\0' > "$out/base256"
