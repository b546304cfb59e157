#!/usr/bin/env bash
# The build setting TAVI_VERIFICATION_KEY, in fresh configures of the project
# (no build): left empty, a build with the tests takes the test key and warns
# about it, and a build without them has no key (also when a build folder
# that had the tests is configured again without them); the test key named
# is taken and warned about; another public key goes into the generated
# header without a warning; a private key or any other file is refused.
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
header() { echo "$scratch/$1/generated/verify/VerificationKey.h"; }
keyless() { # name: the header holds an empty key, and the configure said so without a warning
  grep -qxF 'inline constexpr char TAVI_VERIFICATION_KEY[] = "";' "$(header "$1")" || fail "$1: the header holds a key"
  ! grep -q "TEST verification key" "$scratch/$1.log" || fail "$1: warned about the test key"
  tr -s ' \n' ' ' <"$scratch/$1.log" | grep -q "built without a verification key" || fail "$1: no note that there is no key"
}

# Without the tests and without a key named: no key.
configure default || fail "the default configure failed: $(cat "$scratch/default.log")"
keyless default

# With the tests: the test key, warned about; configured again without the
# tests, the same folder has no key.
configure tests -DTAVI_BUILD_TESTS=ON -DTAVI_BUILD_STATION=OFF || fail "the configure with tests failed: $(cat "$scratch/tests.log")"
grep -q "built with the open TEST verification key" "$scratch/tests.log" || fail "no warning about the test key"
grep -q "3w0rrLpCRPCs/9OIzA/b" "$(header tests)" || fail "the header of the build with tests lacks the test key"
configure tests -DTAVI_BUILD_TESTS=OFF || fail "the configure without tests failed: $(cat "$scratch/tests.log")"
keyless tests

# The test key named: taken, and warned about.
configure named-test "-DTAVI_VERIFICATION_KEY=$keys/test-verification-key.pem" \
  || fail "configure with the test key failed: $(cat "$scratch/named-test.log")"
grep -q "built with the open TEST verification key" "$scratch/named-test.log" || fail "no warning about the named test key"
grep -q "3w0rrLpCRPCs/9OIzA/b" "$(header named-test)" || fail "the header lacks the named test key"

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
