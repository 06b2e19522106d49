#!/usr/bin/env bash
# Checks that the C and C++ sources are laid out as .clang-format says;
# prints each file that is not, with what clang-format would change.
# Usage: tools/format_check.sh [SOURCE_FOLDER]
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "clang-format is not installed (Debian package clang-format)" >&2
  exit 1
fi
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
    'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'bench/*.c' 'bench/*.cpp' 'fuzz/*.h' 'fuzz/*.cpp')
else
  mapfile -t files < <(find src tests bench fuzz -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort)
fi
present=()
for file in "${files[@]}"; do
  [ -f "$file" ] && present+=("$file")
done
# One clang-format for every file answers the common case at once; only when
# it finds something is each file asked again, to name it and show the change.
if "$format" --style=file --dry-run -Werror "${present[@]}" >/dev/null 2>&1; then
  exit 0
fi
bad=0
for file in "${present[@]}"; do
  if ! "$format" --style=file --dry-run -Werror "$file" >/dev/null 2>&1; then
    echo "not formatted: $file"
    "$format" --style=file "$file" | diff -u "$file" - | head -20 || true
    bad=1
  fi
done
exit "$bad"
