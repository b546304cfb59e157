#!/bin/sh
# A full flash of a signed firmware set (BL, AP, CP, CSC as *.tar.md5, with
# raw and LZ4 images and the PIT in CSC) on a device that decompresses LZ4
# itself (protocol 4, device information checked against the manifest) and
# on one that does not (protocol 2): both end up with every image, byte for
# byte. Then the home-validation PIT (-V) and the NAND erase (-e).
. /guest/lib.sh
P=$DATA/packages
SET="-b $P/BL_TEST.tar.md5 -a $P/AP_TEST.tar.md5 -c $P/CP_TEST.tar.md5 -s $P/CSC_TEST.tar.md5"

usb_setup 2 || exit 1
A=$(plug_device lz4 0 --version 4 --compressed --model TAVI4TEST --pit "$DATA/device.pit") || exit 1
B=$(plug_device raw 1 --version 2 --pit "$DATA/device.pit") || exit 1

# shellcheck disable=SC2086
run_tavi4 $SET -d "$A"
expect_status 0
expect_line "Set Partition"
expect_line "system.img.lz4"
expect_line "Close Connection"
expect_no_line "Fail Initialize Connection"
check "the upload showed its progress up to (100%)" has_progress
check_partitions "device that decompresses" "$(store_of lz4)"
check "LZ4 images went as compressed parts" grep -q '^request 102/5 ' "$(trace_of lz4)"
check "the device information was read" grep -q '^request 105/0 ' "$(trace_of lz4)"
check_clean_trace lz4

# shellcheck disable=SC2086
run_tavi4 $SET -d "$B"
expect_status 0
expect_line "Close Connection"
check_partitions "device that does not decompress" "$(store_of raw)"
check "no compressed part went to it" eval "! grep -q '^request 102/5 ' '$(trace_of raw)'"
check_clean_trace raw

run_tavi4 -a "$P/AP_TEST.tar.md5" -V "$DATA/device.pit" -d "$B"
expect_status 0
expect_line "Partition is same."

run_tavi4 -a "$P/AP_TEST.tar.md5" -V "$DATA/other.pit" -d "$B"
expect_status 1
expect_line "Partition is not same. Please check your binaries."
expect_line "Fail receive PIT info"

# Erase, then only AP: the other partitions are gone.
run_tavi4 -e -a "$P/AP_TEST.tar.md5" -d "$A"
expect_status 0
expect_line "Erase..."
check_partitions "erased device" "$(store_of lz4)" 3 4 5
check "the erase removed the bootloader partition" [ ! -e "$(store_of lz4)/partition-1.bin" ]
check_clean_trace lz4

finish
