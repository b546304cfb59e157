#!/usr/bin/env bash
# The build setting TAVI_VERIFICATION_KEY, in fresh configures of the project
# (no build): the test key is the default and is warned about; another public
# key goes into the generated header without a warning; a private key or any
# other file is refused.
#   configure-key.sh SOURCE_DIR SCRATCH_DIR GENERATOR
set -euo pipefail
src=$1
scratch=$2
generator=$3
keys=$src/tests/fixtures/keys
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "FAIL: $*"; exit 1; }

configure() { # name, extra arguments...
  local name=$1
  shift
  cmake -S "$src" -B "$scratch/$name" -G "$generator" -DTAVI_BUILD_TESTS=OFF "$@" >"$scratch/$name.log" 2>&1
}

configure default || fail "the default configure failed: $(cat "$scratch/default.log")"
grep -q "built with the open TEST verification key" "$scratch/default.log" || fail "no warning about the test key"
grep -q "3w0rrLpCRPCs/9OIzA/b" "$scratch/default/generated/verify/VerificationKey.h" || fail "the default header lacks the test key"

configure other "-DTAVI_VERIFICATION_KEY=$keys/other-verification-key.pem" \
  || fail "configure with another key failed: $(cat "$scratch/other.log")"
! grep -q "TEST verification key" "$scratch/other.log" || fail "warned about the test key with another key"
line=$(sed -n 2p "$keys/other-verification-key.pem")
grep -qF "\"$line\\n\"" "$scratch/other/generated/verify/VerificationKey.h" || fail "the header lacks the other key"
! grep -q "3w0rrLpCRPCs/9OIzA/b" "$scratch/other/generated/verify/VerificationKey.h" || fail "the header still holds the test key"

for bad in "$keys/other-signing-key.pem" "$src/README.md" "$scratch/missing.pem"; do
  name=bad-$(basename "$bad")
  if configure "$name" "-DTAVI_VERIFICATION_KEY=$bad"; then fail "configure took $bad as the key"; fi
  # CMake wraps the message: compare it without line breaks and indentation.
  message=$(tr -s ' \n' ' ' <"$scratch/$name.log")
  case $message in
    *"TAVI_VERIFICATION_KEY: "*"must name the PEM file of a 2048-bit RSA public key"*) ;;
    *) fail "no clear error for $bad: $message" ;;
  esac
done
rm -rf "$scratch"
echo "ok"
