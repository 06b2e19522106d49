#!/usr/bin/env bash
# The Windows installer stick job beside the same work done by the tools:
# a stand-in disc of about WIM_MIB + OTHER_MIB (5 GiB by default, a 4.5 GiB
# install.wim) made with wimlib-imagex and genisoimage -udf, then
#   1. korvela_bench_stick: the job, from the start to the end, onto a folder;
#   2. wimlib-imagex split of the same install.wim, cat of the other files,
#      and sha256sum of everything written (the read-back).
# The parts the job made are checked with wimlib-imagex verify.
#
#   bench/stick_speed.sh BUILD_DIR [WORK_DIR]
set -euo pipefail
build=${1:?build folder}
work=${2:-$(mktemp -d /var/tmp/korvela-stick-bench.XXXXXX)}
wim_mib=${WIM_MIB:-4608}
other_mib=${OTHER_MIB:-512}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

echo "making a disc with a ${wim_mib} MiB install.wim in $work"
mkdir -p "$work/content" "$work/tree/sources" "$work/tree/efi/boot" "$work/tree/boot"
for ((i = 0; i < wim_mib / 256; i++)); do
  head -c 256M /dev/urandom >"$work/content/part$i.dll"
done
wimlib-imagex capture "$work/content" "$work/tree/sources/install.wim" "Stand-in" --compress=none >/dev/null
rm -rf "$work/content"
head -c "${other_mib}M" /dev/urandom >"$work/tree/sources/boot.wim"
head -c 1M /dev/urandom >"$work/tree/efi/boot/bootx64.efi"
head -c 64K /dev/urandom >"$work/tree/bootmgr.efi"
head -c 16K /dev/urandom >"$work/tree/boot/bcd"
genisoimage -quiet -udf -allow-limited-size -V STANDIN -o "$work/disc.iso" "$work/tree"
ls -l "$work/disc.iso" "$work/tree/sources/install.wim"
sync

echo "the job"
mkdir -p "$work/stick" "$work/inflight"
"$build/bin/korvela_bench_stick" "$work/disc.iso" "$work/stick" "$work/inflight"
wimlib-imagex verify "$work/stick/sources/install.swm" --ref="$work/stick/sources/install*.swm" >/dev/null &&
  echo "the job's parts verify"
rm -rf "$work/stick"
sync

echo "the tools"
mkdir -p "$work/tools/sources"
start=$(date +%s.%N)
wimlib-imagex split "$work/tree/sources/install.wim" "$work/tools/sources/install.swm" 3800 >/dev/null
cat "$work/tree/sources/boot.wim" >"$work/tools/sources/boot.wim"
cat "$work/tree/bootmgr.efi" >"$work/tools/bootmgr.efi"
sync
find "$work/tools" -type f -exec sha256sum {} + >/dev/null
end=$(date +%s.%N)
echo "tools_s=$(echo "$end - $start" | bc)"
