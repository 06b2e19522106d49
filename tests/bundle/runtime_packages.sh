#!/usr/bin/env bash
# Every library the program and its engine module link directly comes from
# a Debian package that the README's list of run-time packages names.
# Arguments: ARCHIVE VERSION README
source "$(dirname "$0")/lib.sh"
bundle_setup "$1" "$2" "korvela-downloader-$2"
readme=$3

# The packages on the README's apt-get line (continued over several lines).
listed=$(sed -n '/apt-get install/,/[^\\]$/p' "$readme" | tr ' \\' '\n\n' | grep -E '^[a-z0-9][a-z0-9.+-]+$' |
  grep -vx -e sudo -e apt-get -e install || true)
[ -n "$listed" ] || fail "the README lists no run-time packages"

# Each library's file, as the dynamic loader finds it.
declare -A file_of=()
for binary in korvela-downloader libkorvela-engine.so; do
  resolved=$(ldd "$BUNDLE/$binary") || fail "ldd cannot read $binary"
  for library in $(readelf -d "$BUNDLE/$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    file=$(awk -v name="$library" '$1 == name && $3 ~ /^\// { print $3 } $1 ~ "/" name "$" { print $1 }' <<<"$resolved")
    [ -n "$file" ] || fail "$binary needs $library, which is not installed"
    file_of[$library]=$file
  done
done

# One question to dpkg for all of them, under /lib and under /usr/lib alike
# (Debian 12 merges the two, and dpkg knows each file under one of them).
candidates=()
for file in "${file_of[@]}"; do
  real=$(readlink -f "$file")
  candidates+=("$file" "$real" "${real#/usr}" "/usr${real#/usr}")
done
declare -A package_at=()
while IFS= read -r line; do
  package_at[${line#*: }]=${line%%[,:]*}
done < <(dpkg-query -S "${candidates[@]}" 2>/dev/null || true)

missing=()
for library in "${!file_of[@]}"; do
  file=${file_of[$library]}
  real=$(readlink -f "$file")
  package=
  for candidate in "$file" "$real" "${real#/usr}" "/usr${real#/usr}"; do
    package=${package_at[$candidate]:-}
    [ -n "$package" ] && break
  done
  [ -n "$package" ] || fail "no Debian package holds $library ($file)"
  grep -qx "$package" <<<"$listed" || missing+=("$package ($library)")
done
[ ${#missing[@]} -eq 0 ] || fail "the README's run-time packages lack: ${missing[*]}"
echo "ok"
