#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Sourced by run.sh and test.sh; installs only what is missing.
set -euo pipefail

KORVELA_BUILD_PACKAGES=(
  cmake g++ pkg-config
  libgtkmm-4.0-dev libadwaita-1-dev libwebkitgtk-6.0-dev
  libcurl4-openssl-dev libsimpleini-dev libssl-dev
  librsvg2-common librsvg2-bin fonts-liberation2 dbus-user-session
  librnp-dev librnp0 debian-keyring archlinux-keyring
  libxml2-dev libpsl-dev publicsuffix
  liblzma-dev zlib1g-dev libzstd-dev libbz2-dev
  libudf-dev libcdio-dev libwim-dev
)
KORVELA_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev openssl
  xvfb xauth xdotool imagemagick util-linux
  desktop-file-utils appstream librsvg2-bin libglib2.0-bin
  at-spi2-core python3-gi gir1.2-atspi-2.0 python3-pyatspi dbus clang-format python3
  fdisk dosfstools mtools genisoimage wimtools grub-efi-amd64-bin qemu-system-x86 ovmf
)

korvela_install_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
