#!/usr/bin/env bash
# Seeds: *.tar.md5 packages as GNU tar and md5sum -t write them, each
# after one byte of name length and the name it is checked under: its own
# name, a name of the same length, one of another length, one with
# backslash separators, an uppercase trailer, a binary-mode (md5sum -b)
# trailer, garbage after the trailer, a package cut short, and a file
# shorter than its trailer.
set -euo pipefail
out=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

seq 1 1500 > boot.img
printf 'PIT' > part.pit
tar -b1 --format=gnu -cf AP.tar boot.img part.pit
cp AP.tar BL_X.tar
md5sum -t AP.tar >> AP.tar
md5sum -t BL_X.tar | tr 'a-f' 'A-F' >> BL_X.tar
cp AP.tar garbage && echo 'saved by a browser' >> garbage
head -c 2000 AP.tar > cut
tar -b1 --format=gnu -cf bin.tar boot.img
md5sum -b bin.tar >> bin.tar

seed() { # seed-name checked-name file
  { printf "\\x$(printf %02x "${#2}")%s" "$2"; cat "$3"; } > "$out/$1"
}
seed own AP.tar.md5 AP.tar
seed same-length CP.tar.md5 AP.tar
seed longer AP_NEW.tar.md5 AP.tar
seed backslash 'dir\sub\AP.tar.md5' AP.tar
seed uppercase BL_X.tar.md5 BL_X.tar
seed binary 'AP_MINE (1).tar.md5' bin.tar
seed garbage AP.tar.md5 garbage
seed cut AP.tar.md5 cut
printf 'd41d8cd98f00b204e9800998ecf8427e' > short
seed short x.tar.md5 short
