#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks it without changing
# the system (a Vorlent the user installed stays as it is): it inspects the package, extracts
# it into a scratch folder, simulates its install with apt, runs lintian and the AppStream
# validator over it, and runs what it extracted: the programs, the manual pages, the
# completions, the desktop entries and D-Bus activation.
#   scripts/test-package.sh <build-dir>
set -euo pipefail

build=${1:?usage: scripts/test-package.sh <build-dir>}
build=$(cd "$build" && pwd)
[[ -f $build/CPackConfig.cmake ]] || { echo "no CPackConfig.cmake in $build" >&2; exit 2; }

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
# A maintainer with an address, and a description Debian's tools show unwrapped.
[[ $(dpkg-deb -f "$deb" Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
  fail "Maintainer has no address: $(dpkg-deb -f "$deb" Maintainer)"
long=$(dpkg-deb -f "$deb" Description | awk 'NR > 1 && length($0) > 80')
[[ -z $long ]] || fail "description lines longer than 80 characters: $long"
[[ $(dpkg-deb -f "$deb" Recommends) == *bash-completion* ]] ||
  fail "Recommends lacks bash-completion: $(dpkg-deb -f "$deb" Recommends)"
pass "Depends: $depends"

# What apt would do to install it: only the simulation, which changes nothing.
if apt-get install -s -q -o Debug::NoLocking=1 "$deb" >"$out/apt-simulation.log" 2>&1 &&
  grep -q '^Inst vorlent ' "$out/apt-simulation.log"; then
  pass "apt-get install -s: $(grep -c '^Inst ' "$out/apt-simulation.log") package(s) to install"
else
  fail "apt-get install -s: $(tail -5 "$out/apt-simulation.log")"
fi

root=$out/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's|^\./|/|' >"$out/contents.txt"
expected=(
  /usr/bin/vorlent
  /usr/share/applications/vorlent-tray.desktop
  /usr/share/vorlent/vorlent-tray-autostart.desktop
  /usr/share/icons/hicolor/scalable/apps/vorlent.svg
  /usr/share/man/man1/vorlent.1.gz
  /usr/share/bash-completion/completions/vorlent
  /usr/share/zsh/vendor-completions/_vorlent
  /usr/share/fish/vendor_completions.d/vorlent.fish
  /usr/share/metainfo/org.vorlent.Vorlent.metainfo.xml
  /usr/share/doc/vorlent/copyright
  /usr/share/doc/vorlent/changelog.Debian.gz
)
[[ $with_app == ON ]] && expected+=(/usr/bin/vorlent-tray /usr/share/dbus-1/services/org.vorlent.Vorlent.service
  /usr/share/man/man1/vorlent-tray.1.gz)
for f in "${expected[@]}"; do
  [[ -f $root$f ]] && grep -qx "$f" "$out/contents.txt" || fail "not in the package: $f"
done
pass "package contents"

for bin in "$root/usr/bin/vorlent" "$root/usr/bin/vorlent-tray"; do
  [[ -x $bin ]] || continue
  missing=$(ldd "$bin" | grep 'not found' || true)
  [[ -z $missing ]] || fail "$bin has unresolved libraries: $missing"
done

for entry in "$root/usr/share/applications/vorlent-tray.desktop" "$root/usr/share/vorlent/vorlent-tray-autostart.desktop"; do
  if desktop-file-validate "$entry"; then pass "desktop-file-validate ${entry#"$root"}"; else fail "desktop-file-validate ${entry#"$root"}"; fi
done
grep -qx 'MimeType=x-scheme-handler/vorlent;' "$root/usr/share/applications/vorlent-tray.desktop" ||
  fail "desktop entry does not declare the vorlent URL scheme"
service=$root/usr/share/dbus-1/services/org.vorlent.Vorlent.service
if [[ $with_app == ON ]]; then
  grep -qx "Exec=/usr/bin/vorlent-tray" "$service" || fail "D-Bus service file: $(cat "$service")"
fi

version=$(dpkg-deb -f "$deb" Version)
upstream=${version%-*}
man_text=$(MANROFFSEQ='' MANPAGER=cat PAGER=cat MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/vorlent.1.gz" 2>"$out/man.err" | cat)
[[ ! -s $out/man.err ]] || fail "man page warnings: $(cat "$out/man.err")"
for word in NAME SYNOPSIS COMMANDS "JSON OUTPUT" "EXIT STATUS" ENVIRONMENT VORLENT_PROCESS_SOURCE \
  FILES "Vorlent $upstream" --json --dry-run; do
  [[ $man_text == *"$word"* ]] || fail "man page lacks $word"
done
if [[ $with_app == ON ]]; then
  tray_man=$(MANROFFSEQ='' MANPAGER=cat PAGER=cat MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/vorlent-tray.1.gz" 2>"$out/man-tray.err" | cat)
  [[ ! -s $out/man-tray.err ]] || fail "vorlent-tray man page warnings: $(cat "$out/man-tray.err")"
  for word in NAME SYNOPSIS OPTIONS --version D-BUS "Vorlent $upstream"; do
    [[ $tray_man == *"$word"* ]] || fail "vorlent-tray man page lacks $word"
  done
fi
pass "man -l renders"

# The changelog's newest entry is this package's version.
newest=$(zcat "$root/usr/share/doc/vorlent/changelog.Debian.gz" | head -n1)
[[ $newest == "vorlent ($version) "* ]] || fail "changelog's newest entry is not $version: $newest"

# Debian's own check of the package: any error fails. Warnings are shown; the one about an
# initial upload that closes no ITP bug is about Debian's archive, which this is not for.
if lintian -I --tag-display-limit 0 --fail-on error "$deb" >"$out/lintian.log" 2>&1; then
  pass "lintian: no errors$(grep -c '^W:' "$out/lintian.log" | sed 's/^0$//;s/^[1-9].*/, & warning(s)/')"
  grep '^W:' "$out/lintian.log" || true
else
  fail "lintian: $(grep -E '^[EX]:' "$out/lintian.log" || tail -5 "$out/lintian.log")"
fi

# What GNOME Software and Discover read.
if appstreamcli validate --no-net "$root/usr/share/metainfo/org.vorlent.Vorlent.metainfo.xml" >"$out/appstream.log" 2>&1; then
  pass "appstreamcli validate --no-net"
else
  fail "appstreamcli validate: $(cat "$out/appstream.log")"
fi
grep -q '<launchable type="desktop-id">vorlent-tray.desktop</launchable>' \
  "$root/usr/share/metainfo/org.vorlent.Vorlent.metainfo.xml" || fail "metainfo does not name the desktop entry"
grep -q "<release version=\"$upstream\"" "$root/usr/share/metainfo/org.vorlent.Vorlent.metainfo.xml" ||
  fail "metainfo has no release $upstream"

# Release binaries are hardened: bound at start-up with a read-only relocation table, and
# libc calls fortified where the compiler knows the sizes (lintian's hardening tags, at any
# level, say where not).
for bin in "$root/usr/bin/vorlent" "$root/usr/bin/vorlent-tray"; do
  [[ -x $bin ]] || continue
  dynamic=$(readelf -d "$bin")
  [[ $dynamic == *BIND_NOW* || $dynamic == *"Flags: NOW"* ]] || fail "${bin#"$root"} is not bound now"
  [[ $(readelf -lW "$bin") == *GNU_RELRO* ]] || fail "${bin#"$root"} has no RELRO segment"
done
symbols=$(readelf -sW --dyn-syms "$root/usr/bin/vorlent")
[[ $symbols =~ __[a-z]+_chk@ ]] || fail "vorlent calls no fortified function"
! grep -E '^.: vorlent: hardening-' "$out/lintian.log" || fail "lintian finds the binaries unhardened"
pass "hardening"

help_text=$("$root/usr/bin/vorlent" help)
[[ $help_text == "usage: vorlent <command>"* ]] || fail "packaged vorlent help printed: $help_text"
tray_bin=()
[[ $with_app == ON ]] && tray_bin=("$root/usr/bin/vorlent-tray")
if bash "$source_dir/tests/packaging/programs_test.sh" "$upstream" "$root/usr/bin/vorlent" "${tray_bin[@]}" >"$out/programs.log" 2>&1; then
  pass "packaged programs: --version, --help, the tray without a display"
else
  fail "packaged programs: $(grep FAIL "$out/programs.log")"
fi

if bash "$source_dir/tests/packaging/completion_test.sh" "$root/usr/share/bash-completion/completions/vorlent" \
  "$root/usr/share/fish/vendor_completions.d/vorlent.fish" "$root/usr/share/zsh/vendor-completions/_vorlent" \
  >"$out/completion.log" 2>&1; then
  pass "bash, fish and zsh completions"
else
  fail "completions: $(grep FAIL "$out/completion.log")"
fi

# D-Bus activation: a script's call starts the tray, which answers it. A private session bus
# looks for services only in a folder with a copy of the packaged service file that points at
# the extracted tray.
if [[ $with_app == ON ]]; then
  scratch=$(mktemp -d)
  mkdir -p "$scratch/services" "$scratch/config" "$scratch/data" "$scratch/run"
  chmod 700 "$scratch/run"
  sed "s|^Exec=/usr/bin/vorlent-tray\$|Exec=$root/usr/bin/vorlent-tray|" "$service" \
    >"$scratch/services/org.vorlent.Vorlent.service"
  cat >"$scratch/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:path=$scratch/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$scratch/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  answer=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$scratch" XDG_CONFIG_HOME="$scratch/config" \
    XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" QT_QPA_PLATFORM=offscreen \
    timeout 60 dbus-run-session --config-file="$scratch/bus.conf" -- bash -c '
      dbus-send --session --print-reply=literal --reply-timeout=30000 --dest=org.vorlent.Vorlent \
        /org/vorlent/Vorlent org.vorlent.Vorlent.ScanNow
      pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.vorlent.Vorlent | awk "{print \$2}")
      [[ -n $pid ]] || exit 1
      tr "\0" " " </proc/$pid/cmdline
      # The bus started the tray, not this shell, so it cannot be waited for: watch it go, so
      # that nothing of this check outlives it.
      kill "$pid"
      for _ in $(seq 100); do [[ -e /proc/$pid ]] || exit 0; sleep 0.1; done
      echo "the tray did not exit on SIGTERM within 10 s" >&2
      kill -KILL "$pid"' 2>"$out/activation.err")
  rm -rf "$scratch"
  if [[ $answer == *"Rescanning for strays."* && $answer == *"$root/usr/bin/vorlent-tray"* ]]; then
    pass "D-Bus activation of the packaged tray"
  else
    fail "D-Bus activation answered: $answer ($(tail -3 "$out/activation.err"))"
  fi
fi

if ((failures)); then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
