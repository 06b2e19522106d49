#!/usr/bin/env bash
# Adds Korvela Downloader to the desktop's application launcher for the
# current user, or takes it out again. It lives in the unpacked release
# folder and points the launcher entry at the program beside it:
#
#   ./install-desktop-entry.sh            writes the entry and the icons
#   ./install-desktop-entry.sh --remove   deletes exactly those files again
#
# Everything goes below $XDG_DATA_HOME (~/.local/share by default); nothing
# needs root. After moving the folder, run it once more.
set -euo pipefail

readonly app_id=com.halvorsoft.KorvelaDownloader

usage() {
  cat <<TEXT
Usage: $(basename "$0") [--remove]

Without an option: adds Korvela Downloader from this folder to your
application launcher (a desktop entry and its icons below
${XDG_DATA_HOME:-~/.local/share}).
--remove: takes the entry and the icons out again.
TEXT
}

fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# The XDG base-directory rules: a relative XDG_DATA_HOME is ignored.
data_home() {
  if [[ ${XDG_DATA_HOME:-} == /* ]]; then
    printf '%s' "$XDG_DATA_HOME"
  else
    [ -n "${HOME:-}" ] || fail "neither XDG_DATA_HOME nor HOME is set"
    printf '%s' "$HOME/.local/share"
  fi
}

# A value of type string in a desktop entry: a backslash is written doubled.
# (Line breaks and other control characters were refused before.)
desktop_string() {
  printf '%s' "${1//\\/\\\\}"
}

# One argument of an Exec line: in double quotes, with the four characters
# that are special inside them escaped by a backslash; the whole is then
# written as a string value, which doubles every backslash once more.
exec_argument() {
  local text=$1
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  text=${text//\`/\\\`}
  text=${text//\$/\\\$}
  desktop_string "\"$text\""
}

# Desktop entries hold UTF-8 text on single lines, so a folder whose path
# cannot be written there cannot be launched from one. A percent sign could
# be written (doubled), but GLib's launcher code, which GNOME and most GTK
# desktops use, looks for the program before it undoes the doubling and so
# would show an entry that starts nothing.
check_nameable() {
  local path=$1
  if [[ $path == *[[:cntrl:]]* ]]; then
    fail "the folder's path contains a line break or another control character; move the folder and try again: $path"
  fi
  if [[ $path == *%* ]]; then
    fail "desktop launchers cannot start a program whose path contains a percent sign; move the folder and try again: $path"
  fi
  if ! printf '%s' "$path" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1; then
    fail "the folder's path is not valid UTF-8; move the folder and try again"
  fi
}

# Caches that exist already are brought up to date. None is created: the
# launcher reads entries and icons without them, and a cache made here would
# stay behind after --remove. Neither tool is required.
refresh_caches() {
  local applications=$1 hicolor=$2
  if [ -e "$applications/mimeinfo.cache" ] && command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$applications" || true
  fi
  if [ -e "$hicolor/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null 2>&1; then
    gtk-update-icon-cache -q -f -t "$hicolor" || true
  fi
}

# Removes the folders below the data folder that were left empty, deepest
# first; a folder that still holds anything stays.
remove_empty_folders() {
  local folder
  for folder in "$@"; do
    [ -d "$folder" ] && rmdir "$folder" 2>/dev/null || true
  done
}

install_entry() {
  local bundle=$1 applications=$2 hicolor=$3
  local program=$bundle/korvela-downloader
  local template=$bundle/share/applications/$app_id.desktop
  [ -x "$program" ] || fail "no program korvela-downloader beside this script (in $bundle)"
  [ -f "$template" ] || fail "the desktop entry $template is missing"
  check_nameable "$bundle"

  mkdir -p "$applications"
  local entry=$applications/$app_id.desktop temporary
  temporary=$(mktemp "$applications/.$app_id.XXXXXX")
  # The entry is written beside its place and moved there whole, so that a
  # launcher never reads half of it; an interrupted run leaves nothing.
  trap 'rm -f "$temporary"' EXIT
  # The template's Exec line gives way to the program's absolute path; a
  # TryExec beside it hides the entry once the folder is gone.
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      Exec=*)
        printf 'Exec=%s\n' "$(exec_argument "$program")"
        printf 'TryExec=%s\n' "$(desktop_string "$program")"
        ;;
      TryExec=*) ;;
      *) printf '%s\n' "$line" ;;
    esac
  done <"$template" >"$temporary" || fail "could not write $entry"
  chmod 644 "$temporary"
  mv -f "$temporary" "$entry"
  trap - EXIT

  local icon size
  for icon in "$bundle"/share/icons/hicolor/*/apps/"$app_id".*; do
    [ -f "$icon" ] || continue
    size=$(basename "$(dirname "$(dirname "$icon")")")
    mkdir -p "$hicolor/$size/apps"
    cp -f "$icon" "$hicolor/$size/apps/"
    chmod 644 "$hicolor/$size/apps/$(basename "$icon")"
  done
  refresh_caches "$applications" "$hicolor"
  echo "Added Korvela Downloader to the launcher: $entry"
  echo "It starts $program"
}

remove_entry() {
  local data=$1 applications=$2 hicolor=$3
  rm -f "$applications/$app_id.desktop"
  local icon folders=()
  for icon in "$hicolor"/*/apps/"$app_id".png "$hicolor"/*/apps/"$app_id".svg; do
    [ -e "$icon" ] || continue
    rm -f "$icon"
    folders+=("$(dirname "$icon")" "$(dirname "$(dirname "$icon")")")
  done
  # Folders first: a cache is only trusted while it is newer than its folder.
  remove_empty_folders "${folders[@]}" "$hicolor" "$data/icons" "$applications"
  refresh_caches "$applications" "$hicolor"
  echo "Removed Korvela Downloader from the launcher."
}

main() {
  local mode=install
  case ${1:-} in
    "") ;;
    --remove) mode=remove ;;
    -h | --help)
      usage
      return 0
      ;;
    *)
      usage >&2
      return 2
      ;;
  esac
  [ $# -le 1 ] || {
    usage >&2
    return 2
  }

  local data applications hicolor
  data=$(data_home)
  applications=$data/applications
  hicolor=$data/icons/hicolor
  if [ "$mode" = remove ]; then
    remove_entry "$data" "$applications" "$hicolor"
  else
    local bundle
    bundle=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
    install_entry "$bundle" "$applications" "$hicolor"
  fi
}

main "$@"
