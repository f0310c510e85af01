#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, installs it with apt and checks
# what it installed: the desktop entries, the manual page, the completion and `vorlent help`.
#   scripts/test-package.sh <build-dir>
# VORLENT_KEEP_PACKAGE=1 leaves the package installed afterwards.
set -euo pipefail

build=${1:?usage: scripts/test-package.sh <build-dir>}
build=$(cd "$build" && pwd)
[[ -f $build/CPackConfig.cmake ]] || { echo "no CPackConfig.cmake in $build" >&2; exit 2; }

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

out=$build/package
rm -rf "$out"
mkdir -p "$out"
(cd "$out" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >cpack.log) ||
  { cat "$out/cpack.log" >&2; exit 1; }
debs=("$out"/vorlent_*.deb)
[[ -f ${debs[0]} && ${#debs[@]} -eq 1 ]] || { echo "expected one vorlent_*.deb in $out" >&2; exit 1; }
deb=${debs[0]}
pass "built $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
for dep in lsof procps libc6 libicu; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done
# The tray is part of the package whenever the tree builds it.
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
with_app=$(sed -n 's/^VORLENT_BUILD_APP:BOOL=//p' "$build/CMakeCache.txt")
[[ -f $source_dir/app/CMakeLists.txt ]] || with_app=OFF
if [[ $with_app == ON ]]; then
  [[ $depends == *libqt6widgets6* && $depends == *libqt6dbus6* ]] || fail "Depends lacks Qt: $depends"
fi
[[ $(dpkg-deb -f "$deb" Maintainer) == "Vorlent developers" ]] || fail "Maintainer"
pass "Depends: $depends"

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get install -y -q -o DPkg::Lock::Timeout=300 "$deb" >"$out/apt.log" 2>&1 ||
  { cat "$out/apt.log" >&2; exit 1; }
cleanup() {
  [[ ${VORLENT_KEEP_PACKAGE:-} == 1 ]] ||
    "${sudo[@]}" apt-get remove -y -q -o DPkg::Lock::Timeout=300 vorlent >/dev/null 2>&1 || true
}
trap cleanup EXIT
pass "installed with apt"

expected=(
  /usr/bin/vorlent
  /usr/share/applications/vorlent-tray.desktop
  /usr/share/vorlent/vorlent-tray-autostart.desktop
  /usr/share/icons/hicolor/scalable/apps/vorlent.svg
  /usr/share/man/man1/vorlent.1.gz
  /usr/share/bash-completion/completions/vorlent
)
[[ $with_app == ON ]] && expected+=(/usr/bin/vorlent-tray /usr/share/dbus-1/services/org.vorlent.Vorlent.service)
for f in "${expected[@]}"; do
  [[ -e $f ]] && dpkg -S "$f" >/dev/null 2>&1 || fail "not installed by the package: $f"
done

for bin in /usr/bin/vorlent /usr/bin/vorlent-tray; do
  [[ -x $bin ]] || continue
  missing=$(ldd "$bin" | grep 'not found' || true)
  [[ -z $missing ]] || fail "$bin has unresolved libraries: $missing"
done

for entry in /usr/share/applications/vorlent-tray.desktop /usr/share/vorlent/vorlent-tray-autostart.desktop; do
  if desktop-file-validate "$entry"; then pass "desktop-file-validate $entry"; else fail "desktop-file-validate $entry"; fi
done
grep -qx 'MimeType=x-scheme-handler/vorlent;' /usr/share/applications/vorlent-tray.desktop ||
  fail "desktop entry does not declare the vorlent URL scheme"
if [[ $with_app == ON ]]; then
  grep -qx "Exec=/usr/bin/vorlent-tray" /usr/share/dbus-1/services/org.vorlent.Vorlent.service ||
    fail "D-Bus service file: $(cat /usr/share/dbus-1/services/org.vorlent.Vorlent.service)"
fi

man_text=$(MANROFFSEQ='' MANPAGER=cat PAGER=cat MANWIDTH=80 man --warnings -l /usr/share/man/man1/vorlent.1.gz 2>"$out/man.err" | cat)
[[ ! -s $out/man.err ]] || fail "man page warnings: $(cat "$out/man.err")"
for word in NAME SYNOPSIS COMMANDS "EXIT STATUS" ENVIRONMENT VORLENT_PROCESS_SOURCE FILES; do
  [[ $man_text == *"$word"* ]] || fail "man page lacks $word"
done
pass "man -l renders"

help_text=$(/usr/bin/vorlent help)
[[ $help_text == "usage: vorlent <command>"* ]] || fail "installed vorlent help printed: $help_text"
pass "installed vorlent help"

completion=$(bash -c 'source /usr/share/bash-completion/completions/vorlent
  COMP_WORDS=(vorlent c); COMP_CWORD=1; _vorlent; echo "${COMPREPLY[*]}"
  COMP_WORDS=(vorlent list ""); COMP_CWORD=2; _vorlent; echo "${COMPREPLY[*]}"')
[[ $completion == $'clean\n--safe' ]] || fail "bash completion offered: $completion"
pass "bash completion"

# D-Bus activation: a script's call starts the installed tray, which answers it.
if [[ $with_app == ON ]]; then
  scratch=$(mktemp -d)
  answer=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$scratch" XDG_CONFIG_HOME="$scratch/config" \
    XDG_DATA_HOME="$scratch/data" QT_QPA_PLATFORM=offscreen timeout 60 dbus-run-session -- bash -c '
      dbus-send --session --print-reply=literal --reply-timeout=30000 --dest=org.vorlent.Vorlent \
        /org/vorlent/Vorlent org.vorlent.Vorlent.ScanNow
      pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.vorlent.Vorlent | awk "{print \$2}")
      [[ -n $pid ]] && kill "$pid"' 2>"$out/activation.err")
  rm -rf "$scratch"
  if [[ $answer == *"Rescanning for strays."* ]]; then pass "D-Bus activation of the installed tray"
  else fail "D-Bus activation answered: $answer ($(tail -3 "$out/activation.err"))"; fi
fi

if ((failures)); then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
