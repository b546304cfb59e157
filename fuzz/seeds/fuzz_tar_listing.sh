#!/usr/bin/env bash
# Seeds: small packages as GNU tar and the package maker write them, in the
# ustar, gnu and pax formats: raw and LZ4 images (lz4 with 64 KiB blocks,
# block checksums, a dictionary-less frame without content size), a PIT
# member, a download list, a signed manifest, a folder, long names and
# members of 0, 512 and 513 bytes.
set -euo pipefail
out=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

seq 1 3000 > boot.img
head -c 513 /dev/urandom > modem.bin
head -c 512 /dev/urandom > s512
: > empty.img
seq 1 8000 > system.img
lz4 -q -f -B4 --content-size system.img system.img.lz4
lz4 -q -f -B4 -BX --content-size boot.img recovery.img.lz4
lz4 -q -f -B4 boot.img nosize.img.lz4
printf '\166\230\064\022\0\0\0\0' > part.pit  # the PIT magic, no entries
mkdir -p meta-data folder
printf 'boot.img\nsystem.img\n' > meta-data/download-list.txt
long=$(printf 'n%.0s' $(seq 1 110)).img
cp boot.img "$long"

for format in ustar gnu pax; do
  tar -b1 --format=$format -cf "$out/images.$format.tar" boot.img system.img.lz4 empty.img s512 modem.bin recovery.img.lz4
done
tar -b1 --format=gnu -cf "$out/listing.tar" boot.img part.pit meta-data/download-list.txt recovery.img.lz4 folder
tar -b1 --format=gnu -cf "$out/long-name.gnu.tar" "$long" boot.img
tar -b1 --format=pax -cf "$out/long-name.pax.tar" "$long" boot.img
tar -b1 --format=gnu -cf "$out/nosize.tar" nosize.img.lz4
python3 "$root/tools/mkpackage" -o "$out/signed.tar" --model FUZZ-1_XX boot.img system.img.lz4 \
  --pit part.pit=FUZZ.pit --download-list boot.img --download-list system.img
