#!/usr/bin/env bash
# Seeds: packages from the package maker (GNU tar, openssl with the test
# key, so their manifests verify): images, an LZ4 image, a PIT and a
# download list, the manifest before or after the members, and its broken
# variants (a changed member or signature, counts of 0 and 101, an extra
# line, uppercase digests, a member added after signing); a package whose
# GNU tar pax header, stored under meta-data/, renames an unsigned member;
# and manifest texts as the package maker writes them before encryption.
set -euo pipefail
out=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
mk() { python3 "$root/tools/mkpackage" "$@"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

seq 1 800 > boot.img
seq 1 3000 > system.img
lz4 -q -f -B4 --content-size system.img system.img.lz4
printf '\166\230\064\022\0\0\0\0' > part.pit  # the PIT magic, no entries
head -c 700 /dev/urandom > late.bin
small="boot.img system.img.lz4 --pit part.pit=FUZZ.pit --download-list boot.img --model FUZZ-1_XX"

mk -o "$out/signed.tar" $small
mk -o "$out/manifest-first.tar" --manifest-first $small
mk -o "$out/tampered-member.tar" --tamper-member boot.img $small
mk -o "$out/tampered-signature.tar" --tamper-signature boot.img
mk -o "$out/count-0.tar" --count 0 boot.img
mk -o "$out/count-101.tar" --count 101 boot.img
mk -o "$out/extra-line.tar" --extra-line 'other.img 0000' boot.img
mk -o "$out/uppercase.tar" --uppercase-digests boot.img
mk -o "$out/added-after-signing.tar" --add-after-signing late.bin boot.img

# A member under meta-data/ that GNU tar's pax header renames boot.img.
mkdir -p meta-data
cp late.bin meta-data/late.img
tar -b1 --format=pax --pax-option='exthdr.name=meta-data/PaxHeaders/%f,path:=boot.img' -cf renamed.tar meta-data/late.img
mk -o "$out/pax-renamed.tar" boot.img
tar -Af "$out/pax-renamed.tar" renamed.tar

printf '2\nFUZZ-1_XX\nboot.img %s\nsystem.img.lz4 %s\n' \
  "$(sha256sum boot.img | cut -c1-64)" "$(sha256sum system.img.lz4 | cut -c1-64)" > "$out/plaintext"
printf '1\r\nFUZZ-1_XX\r\nboot.img %s\r\n' "$(sha256sum boot.img | cut -c1-64)" > "$out/plaintext-crlf"
