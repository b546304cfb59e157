#!/bin/sh
# The demo's job in the guest: two emulated devices in download mode on the
# guest's USB stack, flashed by tavi4 the way a user runs it, then every
# partition compared with the image it should hold.
. /guest/lib.sh
P=$DATA/packages
line() { echo "------------------------------------------------------------------------"; }

usb_setup 2 || exit 1
A=$(plug_device phone-a 0 --version 4 --compressed --model TAVI4TEST --serial R58N00001 --pit "$DATA/device.pit") || exit 1
B=$(plug_device phone-b 1 --version 2 --model TAVI4TEST --serial R58N00002 --pit "$DATA/device.pit") || exit 1

line
echo "Two emulated devices in download mode are plugged in:"
echo "  $A  takes LZ4 images compressed (protocol 4, model check)"
echo "  $B  takes every image raw (protocol 2)"
echo "The firmware set, made with tools/mkpackage:"
for f in "$P"/*.tar.md5; do echo "  $(basename "$f")  $(stat -c %s "$f") bytes"; done
line
echo "\$ tavi4 -l"
tavi4 -l
for d in "$A" "$B"; do
  echo "\$ tavi4 -i $d"
  tavi4 -i "$d"
done
status=0
for d in "$A" "$B"; do
  line
  echo "\$ tavi4 -b BL_TEST.tar.md5 -a AP_TEST.tar.md5 -c CP_TEST.tar.md5 -s CSC_TEST.tar.md5 -d $d"
  (cd "$P" && tavi4 -b BL_TEST.tar.md5 -a AP_TEST.tar.md5 -c CP_TEST.tar.md5 -s CSC_TEST.tar.md5 -d "$d")
  rc=$?
  echo "(exit status $rc)"
  [ "$rc" -eq 0 ] || status=1
done
line
echo "What the devices hold now, against the images in the packages (SHA-256):"
for dev in phone-a phone-b; do
  echo "$dev ($(gadget_device $dev)):"
  while read -r id image; do
    got=$(store_of $dev)/partition-$id.bin
    want=$(sha256sum <"$DATA/images/$image" | cut -c1-16)
    if [ -f "$got" ]; then have=$(sha256sum <"$got" | cut -c1-16); else have="(empty)         "; fi
    if [ -f "$got" ] && cmp -s "$got" "$DATA/images/$image"; then
      verdict="same bytes"
    else
      verdict="DIFFERENT"
      status=1
    fi
    printf '  partition %s %-13s %9s bytes  image %s  partition %s  %s\n' "$id" "$image" \
      "$(stat -c %s "$DATA/images/$image")" "$want" "$have" "$verdict"
  done <"$DATA/partitions.txt"
done
line
[ "$status" -eq 0 ] && echo "Both devices hold exactly the images of the firmware set." ||
  echo "The flash did not complete."
exit "$status"
