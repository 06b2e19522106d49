#!/bin/bash
# What a detached signature over a large image adds to the time from the
# download's end to its verdict: the program's check as the part is written
# and its check of the finished file, beside gpgv over the same file.
#
#   bash bench/signature_speed.sh [--size-mib N] [--runs N] [--rate-mib-s R] [--streamed-first]
#
# It builds korvela_bench_signature (signature_speed.cpp) in Release mode in
# KORVELA_BENCH_BUILD (build-bench beside this folder by default), writes an
# image of random bytes (4 GiB by default) in a temporary folder under
# TMPDIR, signs it with a throw-away Ed25519 key made with gpg in a
# temporary GNUPGHOME (gpg only makes the fixture; the program checks with
# RNP), and runs RUNS rounds (3 by default) of the program and of gpgv in
# turns. --rate-mib-s plays the download at that speed (0, the default: as
# fast as the disk takes it); --streamed-first runs the streamed round before
# the hash-only one. Nothing here is run by the test suite, and
# nothing here asserts a time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${KORVELA_BENCH_BUILD:-$repo/build-bench}
size_mib=4096
runs=3
rate=0
order=
while (($#)); do
  case "$1" in
    --size-mib) size_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --rate-mib-s) rate=$2; shift 2 ;;
    --streamed-first) order=streamed-first; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
if [[ -z "${KORVELA_BENCH_NO_BUILD:-}" ]]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVELA_BUILD_TESTS=OFF -DKORVELA_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j2 --target korvela_bench_signature >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/korvela-signature-bench-XXXXXX")
trap 'gpgconf --homedir "$work/gnupg" --kill all 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -m 700 "$work/gnupg" "$work/keys"
export GNUPGHOME=$work/gnupg
gpg --batch --quiet --passphrase '' --quick-gen-key "Bench Signer <bench@korvela.invalid>" ed25519 sign never
fingerprint=$(gpg --batch --with-colons --list-keys | awk -F: '/^fpr/ { print $10; exit }')
gpg --batch --export "$fingerprint" >"$work/keys/bench.pgp"
gpg --batch --export "$fingerprint" >"$work/pub.gpg"
printf '[key]\nfingerprint = %s\nname = Bench signing key\nvendor = Bench\nhosts = 127.0.0.1\n' "$fingerprint" \
  >"$work/keys/bench.ini"

image=$work/image.iso
echo "writing ${size_mib} MiB of random bytes to $image"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$image"
gpg --batch --quiet --detach-sign --output "$image.sig" "$image"
cat "$image" >/dev/null

now() { date +%s.%N; }
for ((i = 1; i <= runs; i++)); do
  "$build/bin/korvela_bench_signature" "$work/keys" "$image" "$image.sig" "$work/image.iso.part" "$rate" $order
  start=$(now)
  gpgv --keyring "$work/pub.gpg" "$image.sig" "$image" 2>/dev/null
  printf 'gpgv=%.3f\n' "$(awk -v a="$(now)" -v b="$start" 'BEGIN { print a - b }')"
  rm -f "$work/image.iso.part"
done
echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), load: $(cut -d' ' -f1-3 /proc/loadavg)"
