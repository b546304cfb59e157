#!/usr/bin/env bash
# Seeds: gzip files as gzip and GNU tar write them: a small tar (tar -z),
# text at the fastest and the best levels, random bytes (stored blocks), an
# empty file, a file name in the header and none (-n), two members
# written one after the other, and a member padded with zero bytes as a
# tape block pads it.
set -euo pipefail
out=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

seq 1 2000 > text
head -c 3000 /dev/urandom > noise
: > empty
printf 'PIT' > part.pit
tar -b1 --format=gnu -czf "$out/package.tar.gz" text part.pit
gzip -1 -c text > "$out/text-fast.gz"
gzip -9 -n -c text > "$out/text-best-noname.gz"
gzip -c noise > "$out/noise.gz"
gzip -c empty > "$out/empty.gz"
cp part.pit part.bin
gzip part.bin
cp part.bin.gz "$out/named.gz"
{ gzip -c part.pit; gzip -c text; } > "$out/two-members.gz"
{ gzip -c text; head -c 700 /dev/zero; } > "$out/zero-padded.gz"
