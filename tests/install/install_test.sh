#!/usr/bin/env bash
# Installs into a temporary home folder and removes again (scripts/install.sh), from
# an existing build tree: the files land where hosts look, stripped; the installed
# programs work from there (render plays the installed demo by default, import runs,
# the LV2 presets bundle lists the library's instruments for the installed plug-in,
# and lists an instrument added later once hearthwood-lv2-presets runs again);
# installing twice is one installation; uninstalling leaves the home folder exactly
# as it was, the user's own instruments included; XDG_DATA_HOME is honoured when
# absolute and ignored when relative; a destination that cannot be written installs
# nothing.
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
  env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$home" PATH="$PATH" ${DATA_HOME:+XDG_DATA_HOME="$DATA_HOME"} \
    bash "$root/scripts/install.sh" --build-dir "$build" --no-build "$@" >"$scratch/last.log" 2>&1
}
is_stripped() { ! readelf -S "$1" | grep -qE '\.(symtab|debug_info)'; }

# An instrument of the user's own, written by the build's kse-pack: a short tone.
make_instrument() { # name, output file
  python3 - "$scratch/tone.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as out:
    out.setnchannels(1); out.setsampwidth(2); out.setframerate(48000)
    out.writeframes(struct.pack("<4800h", *(int(8000 * math.sin(2 * math.pi * 440 * i / 48000)) for i in range(4800))))
PY
  printf '{ "name": "%s", "embed": true, "groups": [ { "record": { "active": 1 }, "zones": [ { "sample": "tone.wav" } ] } ] }\n' "$1" >"$scratch/instrument.json"
  "$build/tools/kse-pack/kse-pack" "$scratch/instrument.json" "$2" >/dev/null
}
# The LV2 presets LV2 hosts see for the installed plug-in (lilv's lv2info, with only
# the scratch home's ~/.lv2 on the LV2 path).
lv2_uri="$(grep -Po '(?<=LV2URI ")[^"]*' "$root/CMakeLists.txt")"
presets_listed() { # home: one preset label a line
  env LV2_PATH="$1/.lv2" lv2info "$lv2_uri" 2>/dev/null | awk '/^\tPresets:/ { on = 1; next } on && /^$/ { exit } on { sub(/^[ \t]+/, ""); print }'
}
in_tools_env() { # home, then a command run there as the user would (what the
  # programs keep for themselves, settings and caches, goes outside that home)
  local at="$1"
  shift
  env -u XDG_DATA_HOME XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache" HOME="$at" "$@"
}
# The name in an instrument file's header ("KSE ", version, embedded flag, name).
instrument_name() { python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); print(d[9:d.index(b"\0", 9)].decode())' "$1"; }
demo_name="$(instrument_name "$build/demo/Demo.kse")"

# A home with things of the user's own that must survive: instruments in the library
# folder (one in a folder of its own, one that is no instrument file) and another
# plug-in.
home="$scratch/home"
mkdir -p "$home/.local/share/Hearthwood/Instruments/Mine" "$home/.lv2/other.lv2"
echo "not ours" >"$home/.local/share/Hearthwood/Instruments/Mine.kse"
make_instrument "Scratch Tone" "$home/.local/share/Hearthwood/Instruments/Mine/Tone.kse"
echo "not ours" >"$home/.lv2/other.lv2/manifest.ttl"
before="$(snapshot "$home")"

check "install succeeds" install_into "$home"
cat "$scratch/last.log"
for file in .vst/Hearthwood.so .vst3/Hearthwood.vst3/Contents/x86_64-linux/Hearthwood.so \
            .lv2/Hearthwood.lv2/libHearthwood.so .lv2/Hearthwood.lv2/manifest.ttl \
            .local/bin/hearthwood .local/bin/hearthwood-render .local/bin/hearthwood-import \
            .local/bin/hearthwood-lv2-presets .local/bin/kse-pack \
            .local/share/applications/hearthwood.desktop \
            .local/share/icons/hicolor/scalable/apps/hearthwood.svg \
            .local/share/Hearthwood/Instruments/Demo.kse .local/share/Hearthwood/demo.mid \
            .lv2/Hearthwood-presets.lv2/manifest.ttl; do
  check "installed ~/$file" test -f "$home/$file"
done
for file in .vst/Hearthwood.so .vst3/Hearthwood.vst3/Contents/x86_64-linux/Hearthwood.so \
            .lv2/Hearthwood.lv2/libHearthwood.so .local/bin/hearthwood; do
  check "~/$file is stripped" is_stripped "$home/$file"
done
check "the desktop entry starts the installed app" grep -qx "Exec=$home/.local/bin/hearthwood" "$home/.local/share/applications/hearthwood.desktop"
check "the installed demo is the built one" cmp -s "$home/.local/share/Hearthwood/Instruments/Demo.kse" "$build/demo/Demo.kse"
check "nothing lands in an LV2 folder but the bundle and its presets" \
  test "$(ls "$home/.lv2" | sort | tr '\n' ' ')" = "Hearthwood-presets.lv2 Hearthwood.lv2 other.lv2 "
check "the installed bundle carries no presets of the build's library" bash -c "! grep -q 'pset:Preset' '$home/.lv2/Hearthwood.lv2/manifest.ttl'"

# The installed programs, run from where they are installed.
mkdir -p "$scratch/run"
(cd "$scratch/run" && in_tools_env "$home" "$home/.local/bin/hearthwood-render" --help) >"$scratch/help.txt" 2>&1
check "the installed render names the installed demo as its default" \
  grep -qF "$home/.local/share/Hearthwood/Instruments/Demo.kse and $home/.local/share/Hearthwood/demo.mid" "$scratch/help.txt"
(cd "$scratch/run" && in_tools_env "$home" "$home/.local/bin/hearthwood-render" -t 0.2) >"$scratch/render.txt" 2>&1
check "the installed render with no options renders the demo into demo.wav" \
  bash -c "grep -q '^Rendered .* notes' '$scratch/render.txt' && test -s '$scratch/run/demo.wav'"
check "the installed import runs (--help)" bash -c "'$home/.local/bin/hearthwood-import' --help | grep -qi 'usage'"

# The LV2 presets: one per instrument of the library, the file that is no instrument
# left out; an instrument added later is listed once the command runs again.
presets="$(presets_listed "$home" | sort | tr '\n' '|')"
check "lv2info lists the library's instruments as presets of the installed plug-in ($presets)" \
  test "$presets" = "$(printf '%s\n' "$demo_name" "Scratch Tone" | sort | tr '\n' '|')"
make_instrument "Added Later" "$home/.local/share/Hearthwood/Instruments/Added.kse"
in_tools_env "$home" "$home/.local/bin/hearthwood-lv2-presets" >"$scratch/presets.txt" 2>&1
cat "$scratch/presets.txt"
check "hearthwood-lv2-presets says which file it left out" grep -q "Mine.kse is not an instrument file; skipped" "$scratch/presets.txt"
presets="$(presets_listed "$home" | sort | tr '\n' '|')"
check "run again, it lists the instrument added since ($presets)" \
  test "$presets" = "$(printf '%s\n' "$demo_name" "Scratch Tone" "Added Later" | sort | tr '\n' '|')"
python3 "$root/tests/install/preset_states.py" "$home/.lv2/Hearthwood-presets.lv2/presets.ttl" >"$scratch/states.txt"
check "a preset's state loads its own instrument file" \
  grep -qxF "Scratch Tone	$home/.local/share/Hearthwood/Instruments/Mine/Tone.kse" "$scratch/states.txt"
rm "$home/.local/share/Hearthwood/Instruments/Added.kse"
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
