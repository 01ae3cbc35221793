#!/usr/bin/env bash
# Installs every system package Kestrova needs to build, run, test and benchmark
# (Debian 12). Safe to run again: apt-get skips what is already there.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache
  clang-14 libclang-rt-14-dev clang-format-14
  # Qt 6 and friends
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-image-formats-plugins
  qt6-translations-l10n libqt6sql6-sqlite
  libqt6svg6 qt6-qpa-plugins libgl-dev
  qcoro-qt6-dev qtkeychain-qt6-dev
  # formats and codecs
  nlohmann-json3-dev libjpeg62-turbo-dev libqrcodegencpp-dev libopenexr-dev liblcms2-dev
  libraw-dev libexiv2-dev libmicrohttpd-dev
  # secure storage for tests and the demo
  dbus dbus-x11 gnome-keyring libsecret-tools
  # building and checking the Debian package
  dpkg-dev desktop-file-utils appstream lintian
  # local service certificates, display for screenshots, fonts, locales
  openssl curl ca-certificates xvfb xauth x11-apps imagemagick
  fonts-dejavu-core fonts-noto-core locales
  # benchmark peers
  libvips-tools dcraw
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Turkish and English UTF-8 locales, so LANG=tr_TR.UTF-8 works for screenshots.
if ! locale -a 2>/dev/null | grep -qi '^tr_TR.utf8$'; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO sed -i -E 's/^# *(tr_TR.UTF-8|en_US.UTF-8)/\1/' /etc/locale.gen
  $SUDO locale-gen >/dev/null
fi
