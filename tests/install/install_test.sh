#!/usr/bin/env bash
# Installs into a temporary home folder and removes again (scripts/install.sh), from
# an existing build tree: the files land where hosts look, stripped; installing twice
# is one installation; uninstalling leaves the home folder exactly as it was, the
# user's own instruments included; XDG_DATA_HOME is honoured when absolute and ignored
# when relative; a destination that cannot be written installs nothing.
# Usage: install_test.sh BUILD_DIR
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/hearthwood-install-test-XXXXXX")"
trap 'chmod -R u+w "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT
failures=0
check() { # description, then a command that must succeed
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
# Every file and folder under a home, with sizes and contents, to compare states.
snapshot() { (cd "$1" && find . -printf '%y %p %s\n' | sort && find . -type f -print0 | sort -z | xargs -0r md5sum); }
install_into() { # home, then install.sh arguments
  local home="$1"
  shift
  env -u XDG_DATA_HOME HOME="$home" PATH="$PATH" ${DATA_HOME:+XDG_DATA_HOME="$DATA_HOME"} \
    bash "$root/scripts/install.sh" --build-dir "$build" --no-build "$@" >"$scratch/last.log" 2>&1
}
is_stripped() { ! readelf -S "$1" | grep -qE '\.(symtab|debug_info)'; }

# A home with things of the user's own that must survive: an instrument in the
# library folder and another plug-in.
home="$scratch/home"
mkdir -p "$home/.local/share/Hearthwood/Instruments" "$home/.lv2/other.lv2"
echo "not ours" >"$home/.local/share/Hearthwood/Instruments/Mine.kse"
echo "not ours" >"$home/.lv2/other.lv2/manifest.ttl"
before="$(snapshot "$home")"

check "install succeeds" install_into "$home"
cat "$scratch/last.log"
for file in .vst/Hearthwood.so .vst3/Hearthwood.vst3/Contents/x86_64-linux/Hearthwood.so \
            .lv2/Hearthwood.lv2/libHearthwood.so .lv2/Hearthwood.lv2/manifest.ttl \
            .local/bin/hearthwood .local/bin/hearthwood-render .local/bin/kse-pack \
            .local/share/applications/hearthwood.desktop \
            .local/share/icons/hicolor/scalable/apps/hearthwood.svg \
            .local/share/Hearthwood/Instruments/Demo.kse; do
  check "installed ~/$file" test -f "$home/$file"
done
for file in .vst/Hearthwood.so .vst3/Hearthwood.vst3/Contents/x86_64-linux/Hearthwood.so \
            .lv2/Hearthwood.lv2/libHearthwood.so .local/bin/hearthwood; do
  check "~/$file is stripped" is_stripped "$home/$file"
done
check "the desktop entry starts the installed app" grep -qx "Exec=$home/.local/bin/hearthwood" "$home/.local/share/applications/hearthwood.desktop"
check "the installed demo is the built one" cmp -s "$home/.local/share/Hearthwood/Instruments/Demo.kse" "$build/demo/Demo.kse"
check "nothing lands in an LV2 folder but the bundle" test "$(ls "$home/.lv2" | sort | tr '\n' ' ')" = "Hearthwood.lv2 other.lv2 "
manifest="$home/.local/share/Hearthwood/install-manifest.txt"
first_manifest="$(cat "$manifest" 2>/dev/null)"

check "installing again succeeds" install_into "$home"
check "installing again lists the same files" test "$(cat "$manifest" 2>/dev/null)" = "$first_manifest"
check "uninstall succeeds" install_into "$home" --uninstall
check "uninstall leaves the home as it was before installing" test "$(snapshot "$home")" = "$before"
check "uninstalling twice is harmless" install_into "$home" --uninstall

# XDG_DATA_HOME: an absolute one holds the library, desktop entry and icon.
DATA_HOME="$scratch/data" check "install with an absolute XDG_DATA_HOME" install_into "$home"
check "the demo is in \$XDG_DATA_HOME/Hearthwood/Instruments" test -f "$scratch/data/Hearthwood/Instruments/Demo.kse"
check "the desktop entry is in \$XDG_DATA_HOME/applications" test -f "$scratch/data/applications/hearthwood.desktop"
DATA_HOME="$scratch/data" check "uninstall with that XDG_DATA_HOME" install_into "$home" --uninstall
check "it leaves nothing behind" test "$(snapshot "$home")" = "$before" -a ! -e "$scratch/data"

# A relative XDG_DATA_HOME is ignored (XDG rules): ~/.local/share is used.
mkdir -p "$scratch/cwd"
(cd "$scratch/cwd" && DATA_HOME="relative/data" install_into "$home")
check "a relative XDG_DATA_HOME is ignored" test -f "$home/.local/share/Hearthwood/Instruments/Demo.kse" -a ! -e "$scratch/cwd/relative"
check "uninstall after that" install_into "$home" --uninstall
check "it leaves nothing behind" test "$(snapshot "$home")" = "$before"

# A destination that cannot be written: nothing is installed, and the message names it.
echo "in the way" >"$home/.vst3"
blocked="$(snapshot "$home")"
if install_into "$home"; then
  check "install refuses when ~/.vst3 is a file" false
else
  check "install refuses when ~/.vst3 is a file" grep -q "\.vst3 is not a folder" "$scratch/last.log"
fi
check "a refused install leaves the home as it was" test "$(snapshot "$home")" = "$blocked"
rm "$home/.vst3"
if [ "$(id -u)" -ne 0 ]; then
  # Permissions mean nothing to root; elsewhere a read-only ~/.lv2 must stop it too.
  chmod a-w "$home/.lv2"
  if install_into "$home"; then
    check "install refuses when ~/.lv2 is read-only" false
  else
    check "install refuses when ~/.lv2 is read-only" grep -q "\.lv2 cannot be written" "$scratch/last.log"
  fi
  check "a refused install leaves the home as it was" test "$(snapshot "$home")" = "$before"
  chmod u+w "$home/.lv2"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all install checks passed"
