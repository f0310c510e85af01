#!/usr/bin/env bash
# Installs the Debian 12 packages Vorlent needs to build, test and package, and only those that
# are missing: once they are all there, it reads the package database and needs neither the
# network nor root. Installing uses sudo when not run as root; without sudo, it says what to
# run as root.
#   scripts/install-deps.sh [--build-only]   (--build-only: what building and running needs)
set -euo pipefail

# Real package names only: a virtual package (one that others provide) never shows as
# installed, which would make every run install again.
build=(
  build-essential cmake pkg-config
  libicu-dev nlohmann-json3-dev
  procps lsof
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev
  # CPack's Debian generator, for the system-wide install from a package.
  file dpkg-dev
)
packages=(
  "${build[@]}" git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev
  util-linux
  # The tray under Xvfb with a real tray host, notification server and session bus.
  xvfb xauth x11-utils xdotool dbus dbus-x11 trayer dunst libnotify-bin
  # Stand-ins for what users run: multiplexers, Go and pytest.
  tmux screen golang-go python3-pytest python3-pytest-xdist
  # A Python dev server with a child of its own (runserver's autoreloader) for the kind tests.
  python3-django
  # The package check (file and dpkg-dev come with the build list).
  desktop-file-utils man-db bash-completion
  # gdbus, for the README's automation example.
  libglib2.0-bin
  # The package check's Debian and AppStream checks, and the shells whose completions it tries.
  lintian appstream zsh fish
)
if [[ "${1:-}" == "--build-only" ]]; then
  packages=("${build[@]}")
elif ! command -v npm >/dev/null; then
  # npm stands in for a real `npm run dev` in the tests; a machine may already have Node.js
  # with npm from elsewhere, which the Debian packages would conflict with.
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null) == ii* ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root: apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}"
