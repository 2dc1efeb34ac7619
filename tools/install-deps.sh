#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config python3 lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3 zlib1g-dev libminizip-dev unzip
  libssl-dev openssl libengine-gost-openssl
  libcpp-httplib-dev libcurl4-openssl-dev tinyproxy
  libxml2-dev
  tzdata
  qt6-base-dev qt6-translations-l10n xvfb xauth libxcb1-dev
  fonts-dejavu-extra fonts-wine
  xdotool imagemagick curl
  poppler-utils unrtf
  libreoffice-core libreoffice-writer libreoffice-dev python3-uno
  clang-14 libclang-rt-14-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
