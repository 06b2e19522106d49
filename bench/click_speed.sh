#!/usr/bin/env bash
# The whole program downloading from nginx over HTTPS on loopback, timed from
# the click on the catalogue's "Office 2021 Pro Plus" (or on a link in the
# first page) to the file in place in a download folder on a disk, beside
# curl then a sync of its file, dd of the same size with conv=fdatasync,
# plain curl and, against a server that caps each connection, aria2c.
# See bench/README.md ("Whole program, from the click").
#
#   bash bench/click_speed.sh [--rounds N] [--cases 1024,4096,512:20] [--click catalogue|page]
#                             [--download-to /var/tmp] [--trace perf-record]
#                             [--old-tree DIR] [--load-limit 4] [--load-wait S]
#
# Builds the program in Release in build-bench/ (KORVELA_BENCH_BUILD overrides
# it) and the tree given by --old-tree (default /work/wt/oldmain) in its own
# build-bench/, installs both into portable folders, and runs click_speed.py
# as root in a private network and mount namespace: only a loopback link, an
# /etc/hosts that puts the first page's host (www.linuxmint.com) on
# 127.0.0.1, and a system trust store that also holds the throw-away
# certificate, so the unchanged program and curl both trust it.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
build=${KORVELA_BENCH_BUILD:-$here/build-bench}
old_tree=/work/wt/oldmain
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --old-tree) old_tree=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "click_speed.sh runs as root (namespaces, port 443)" >&2; exit 1; }

source tools/deps.sh
korvela_install_packages "${KORVELA_BUILD_PACKAGES[@]}" nginx-light xvfb xauth dbus curl xdotool aria2 \
  linux-perf python3-gi python3-pyatspi gir1.2-atspi-2.0 at-spi2-core libx11-dev libxdamage-dev libxfixes-dev

build_tree() {  # SOURCE BUILD [extra cmake arguments]
  local source=$1 out=$2
  shift 2
  cmake -S "$source" -B "$out" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache "$@" >/dev/null
  cmake --build "$out" -j3 --target korvela-downloader korvela_engine korvela_keys
  rm -rf "$out/portable"
  cmake --install "$out" --prefix "$out/portable" >/dev/null
}
build_tree "$here" "$build" -DKORVELA_BUILD_BENCH=ON
cmake --build "$build" -j3 --target korvela_bench_paint_watch
old_args=()
if [ -d "$old_tree" ]; then
  build_tree "$old_tree" "$old_tree/build-bench"
  old_args=(--old "$old_tree/build-bench/portable")
fi

scratch=$(mktemp -d /tmp/korvela-click-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# The first page's host and the host of the Office images.
hosts=(www.linuxmint.com officecdn.microsoft.com)
python3 "$here/bench/loopback_nginx.py" certificate "$scratch" "$(IFS=,; echo "${hosts[*]}")" --ca
cat /etc/ssl/certs/ca-certificates.crt "$scratch/cert.pem" >"$scratch/ca-certificates.crt"
printf '127.0.0.1 localhost\n127.0.0.1 %s\n::1 localhost\n' "${hosts[*]}" >"$scratch/hosts"

unshare -m -n bash -c '
  set -e
  ip link set lo up
  # getaddrinfo with AI_ADDRCONFIG (GLib'"'"'s resolver, so the engine) finds no
  # name while the only addresses are loopback ones: a pair of linked
  # devices, both inside this namespace, hold a link-local address.
  ip link add bench0 type veth peer name bench1
  ip addr add 169.254.77.1/32 dev bench0
  ip link set bench0 up
  ip link set bench1 up
  mount --bind "$1/hosts" /etc/hosts
  mount --bind "$1/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt
  shift
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- /usr/bin/python3 "$@"
' sh "$scratch" "$here/bench/click_speed.py" --ours "$build/portable" --paint-watch \
  "$build/bin/korvela_bench_paint_watch" --key "$scratch/key.pem" --cert "$scratch/cert.pem" \
  --out "$here/bench/click_results.json" "${old_args[@]}" "${args[@]}"
