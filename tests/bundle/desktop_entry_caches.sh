#!/usr/bin/env bash
# The installer brings the user's existing launcher and icon caches up to
# date and creates none of its own, and it works without the cache tools.
# Arguments: ARCHIVE VERSION
source "$(dirname "$0")/lib.sh"
bundle_setup "$1" "$2" "korvela-downloader-$2"
applications=$XDG_DATA_HOME/applications
hicolor=$XDG_DATA_HOME/icons/hicolor
installer=$BUNDLE/install-desktop-entry.sh

"$installer" >/dev/null || fail "the installer failed"
[ ! -e "$applications/mimeinfo.cache" ] || fail "the installer created a launcher cache"
[ ! -e "$hicolor/icon-theme.cache" ] || fail "the installer created an icon cache"
"$installer" --remove >/dev/null || fail "--remove failed"

# Another application's icon, so that there is a cache to keep.
mkdir -p "$applications" "$hicolor/48x48/apps"
cp "$BUNDLE/share/icons/hicolor/48x48/apps/$APP_ID.png" "$hicolor/48x48/apps/other.png"
update-desktop-database "$applications"
gtk-update-icon-cache -q -f -t "$hicolor"
"$installer" >/dev/null || fail "the installer failed beside existing caches"
grep -qa "$APP_ID" "$hicolor/icon-theme.cache" || fail "the icon cache does not list the new icon"
"$installer" --remove >/dev/null || fail "--remove failed beside existing caches"
[ -f "$applications/mimeinfo.cache" ] && [ -f "$hicolor/icon-theme.cache" ] || fail "--remove deleted the user's caches"
if grep -qa "$APP_ID" "$hicolor/icon-theme.cache"; then fail "the icon cache still lists the removed icon"; fi

# Only the commands the installer needs, without update-desktop-database and
# gtk-update-icon-cache.
tools=$E2E_TMP/tools
mkdir "$tools"
for command in bash env basename dirname readlink mkdir mktemp mv cp rm rmdir chmod iconv cat; do
  ln -s "$(command -v "$command")" "$tools/$command"
done
PATH=$tools "$installer" >/dev/null || fail "the installer failed without the cache tools"
[ -f "$applications/$APP_ID.desktop" ] || fail "no entry written without the cache tools"
PATH=$tools "$installer" --remove >/dev/null || fail "--remove failed without the cache tools"
[ ! -e "$applications/$APP_ID.desktop" ] || fail "the entry stayed after --remove without the cache tools"
echo "ok"
