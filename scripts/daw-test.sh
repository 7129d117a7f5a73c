#!/usr/bin/env bash
# The DAW test: Hearthwood played by Debian's Ardour 7, headless (ardour7-lua with the
# "None (Dummy)" backend), in all three plug-in formats, installed into a scratch
# home folder as a user would have it. See tests/daw/daw_test.py for what it checks:
# found and instantiated, the phrase plays, the three formats export the same audio,
# saved sessions reopen and export again to the bit, and the host's "Gain" plays and
# reads back after reopening and after a program change loads another instrument
# (for LV2, a preset written by hearthwood-lv2-presets for the scratch library).
#
#   bash scripts/daw-test.sh [--build-dir DIR]      plug-ins of a build tree (default
#                                                    build), installed by install.sh
#   bash scripts/daw-test.sh --package FILE.deb     plug-ins of a package (dpkg -x)
#   ... [--formats LV2,VST3,VST2] [--keep]
#
# It installs Ardour and gdb when missing (scripts/setup.sh --daw) and takes a few
# minutes: every step is one run of Ardour under gdb, which tells a crash of Ardour
# itself (retried) from one in the plug-in (a failure). Not part of scripts/test.sh.
# The scratch folder (sessions, exports, Ardour's log) is kept when a check fails or
# with --keep.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

build="$root/build"
package=""
formats="LV2,VST3,VST2"
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$(cd "$2" && pwd)"; shift ;;
    --package) package="$(realpath "$2")"; shift ;;
    --formats) formats="$2"; shift ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "daw-test: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/setup.sh --daw
if [ ! -f "$build/CMakeCache.txt" ]; then bash scripts/build.sh "$build"; fi
# The phrase, the instrument writer and (without a package) the plug-ins of the tree.
targets=(demo kse-pack)
if [ -z "$package" ]; then
  targets+=(Hearthwood_VST Hearthwood_VST3 Hearthwood_LV2 Hearthwood_Standalone hearthwood-render hearthwood-import hearthwood-lv2-presets)
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

work="$(mktemp -d "${TMPDIR:-/tmp}/hearthwood-daw-XXXXXX")"
home="$work/home"
library="$home/.local/share/Hearthwood/Instruments"
mkdir -p "$home"
if [ -z "$package" ]; then
  HOME="$home" bash scripts/install.sh --build-dir "$build" --no-build
else
  dpkg -x "$package" "$work/package"
  mkdir -p "$home/.vst" "$home/.vst3" "$home/.lv2" "$library"
  cp -a "$work/package/usr/lib/vst/Hearthwood.so" "$home/.vst/"
  cp -a "$work/package/usr/lib/vst3/Hearthwood.vst3" "$home/.vst3/"
  cp -a "$work/package/usr/lib/lv2/Hearthwood.lv2" "$home/.lv2/"
  cp -a "$work/package/usr/share/hearthwood/instruments/Demo.kse" "$library/"
fi

# A second instrument in the library (sorted after Demo.kse, so program 1): a sine
# tone with its own gain, no effects, held in memory (a streamed sample would be read
# by the engine thread, at its own pace during a faster-than-real-time export).
second_name="DAW Second"
second_gain_db=-6
python3 - "$work/tone.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as out:
    out.setnchannels(1); out.setsampwidth(2); out.setframerate(48000)
    frames = [int(12000 * math.sin(2 * math.pi * 440 * i / 48000) * min(1, (4 * 48000 - i) / 4800)) for i in range(4 * 48000)]
    out.writeframes(struct.pack("<%dh" % len(frames), *frames))
PY
cat >"$work/second.json" <<JSON
{
  "name": "$second_name",
  "embed": true,
  "record": { "gainDb": $second_gain_db, "polyphony": 16, "diskStreaming": 0 },
  "groups": [ { "record": { "active": 1 }, "zones": [ { "sample": "tone.wav", "record": { "rootKey": 69 } } ] } ]
}
JSON
"$build/tools/kse-pack/kse-pack" "$work/second.json" "$library/Second.kse"
# Instruments added to the library become LV2 presets of the installed plug-in when
# the presets command runs again (with the settings folder Ardour's runs use).
presets_tool="$home/.local/bin/hearthwood-lv2-presets"
if [ -n "$package" ]; then presets_tool="$work/package/usr/bin/hearthwood-lv2-presets"; fi
env -u XDG_DATA_HOME HOME="$home" XDG_CONFIG_HOME="$work/config" "$presets_tool" --plugin "$home/.lv2/Hearthwood.lv2"

lv2_uri="$(grep -Po '(?<=LV2URI ")[^"]*' CMakeLists.txt)"
status=0
python3 tests/daw/daw_test.py --home "$home" --work "$work" --midi "$build/demo/demo.mid" \
  --lv2-uri "$lv2_uri" --second-name "$second_name" --second-gain-db "$second_gain_db" \
  --formats "$formats" || status=$?
if [ "$status" -eq 0 ] && [ "$keep" -eq 0 ]; then
  rm -rf "$work"
else
  echo "daw-test: sessions, exports and Ardour's log kept in $work"
fi
exit "$status"
