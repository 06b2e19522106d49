#!/usr/bin/env bash
# The desktop entry and the metainfo pass their validators without a remark,
# name the same application id and icon, the metainfo's newest release is
# the program's version, and its screenshots are the README's.
# Arguments: SOURCE_DIR VERSION
set -euo pipefail
source_dir=$1 version=$2
readonly app_id=com.halvorsoft.KorvelaDownloader
desktop=$source_dir/data/desktop/$app_id.desktop
metainfo=$source_dir/data/desktop/$app_id.metainfo.xml
fail() { echo "FAIL: $*" >&2; exit 1; }

remarks=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $remarks"
[ -z "$remarks" ] || fail "desktop-file-validate: $remarks"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects the metainfo"

grep -qx "Icon=$app_id" "$desktop" || fail "the desktop entry's icon is not $app_id"
grep -q "<id>$app_id</id>" "$metainfo" || fail "the metainfo's id is not $app_id"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch $app_id.desktop"
[ -f "$source_dir/data/desktop/$app_id.svg" ] || fail "no icon $app_id.svg"

newest=$(grep -o '<release version="[^"]*"' "$metainfo" | head -n 1 | cut -d'"' -f2)
[ "$newest" = "$version" ] || fail "the metainfo's newest release is '$newest', the program's version $version"

shots=$(grep -o '<image[^>]*>[^<]*</image>' "$metainfo" | sed 's/<[^>]*>//g')
[ -n "$shots" ] || fail "the metainfo shows no screenshot"
for shot in $shots; do
  [[ $shot == https://* ]] || fail "screenshot address $shot is not https"
  [ -f "$source_dir/docs/$(basename "$shot")" ] || fail "screenshot $(basename "$shot") is not in docs/"
done
echo "ok"
