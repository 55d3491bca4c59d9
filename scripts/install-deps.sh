#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the app need and is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite qt6-httpserver-dev libgl-dev
  libqt6svg6
  qcoro-qt6-dev
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libssl-dev libsodium-dev nlohmann-json3-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  libsecret-1-dev libglib2.0-dev libenchant-2-dev hunspell-en-us
  # opened by file name when first needed, not linked: named so that they stay
  libsecret-1-0 libenchant-2-2
  libbenchmark-dev curl
  clang libclang-rt-14-dev
  dbus dbus-x11 gnome-keyring libsecret-tools at-spi2-core
  xvfb xdotool xauth x11-utils inotify-tools iproute2
  libxcb1-dev
  libsm-dev libice-dev x11-session-utils x11-xserver-utils
  desktop-file-utils
  btrfs-progs
  fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
