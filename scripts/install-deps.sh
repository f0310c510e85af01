#!/usr/bin/env bash
# Installs the Debian 12 packages Vorlent needs to build, test and package, and only those that
# are missing. Uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libicu-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev
  procps lsof util-linux
  qt6-base-dev qt6-base-dev-tools libqt6svg6-dev qt6-svg-dev libgl-dev
  xvfb xauth x11-utils xdotool dbus dbus-x11 tint2 dunst libnotify-bin
  desktop-file-utils man-db dpkg-dev file

)
# --build-only: skip the desktop test tools (used by the run command).
if [[ "${1:-}" == "--build-only" ]]; then
  packages=(build-essential cmake pkg-config libicu-dev nlohmann-json3-dev procps lsof
            qt6-base-dev qt6-base-dev-tools libqt6svg6-dev qt6-svg-dev libgl-dev
            libgtest-dev libgmock-dev libbenchmark-dev)
fi

missing=()
# npm stands in for a real `npm run dev` in the tests; a machine may already have Node.js with
# npm from elsewhere, which the Debian packages would conflict with.
if [[ "${1:-}" != "--build-only" ]] && ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
