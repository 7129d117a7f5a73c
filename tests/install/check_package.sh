#!/usr/bin/env bash
# Checks a built Debian package: its control fields, and, unpacked into a scratch root
# (dpkg -x), exactly the expected files, every binary stripped, its render tool
# playing the packaged demo (phrase and instrument) with no options, its import tool
# running, and its presets command listing a library's instruments as LV2 presets of
# the packaged plug-in (seen by lilv's lv2info). Usage: check_package.sh PACKAGE.deb
set -euo pipefail
root_dir="$(cd "$(dirname "$0")/../.." && pwd)"
deb="$1"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/hearthwood-package-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "package check FAILED: $*"; failures=$((failures + 1)); }
pass() { echo "package check: $*"; }

for field in Package Version Architecture Depends; do
  value="$(dpkg-deb -f "$deb" "$field")"
  echo "  $field: $value"
done
[ "$(dpkg-deb -f "$deb" Package)" = hearthwood ] || fail "package name is not hearthwood"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture is not amd64"
depends="$(dpkg-deb -f "$deb" Depends)"
# Declared from what the binaries link (the C library, FFTW, FreeType, ...) and the X11
# libraries JUCE opens at run time.
for library in libc6 libfftw3-single3 libfreetype6 libx11-6; do
  case "$depends" in *"$library"*) ;; *) fail "Depends lacks $library (it has: $depends)" ;; esac
done

dpkg -x "$deb" "$scratch/root"
expected=(
  usr/bin/hearthwood
  usr/bin/hearthwood-render
  usr/bin/hearthwood-import
  usr/bin/hearthwood-lv2-presets
  usr/bin/kse-pack
  usr/lib/vst/Hearthwood.so
  usr/lib/vst3/Hearthwood.vst3/Contents/x86_64-linux/Hearthwood.so
  usr/lib/lv2/Hearthwood.lv2/libHearthwood.so
  usr/lib/lv2/Hearthwood.lv2/manifest.ttl
  usr/lib/lv2/Hearthwood.lv2/dsp.ttl
  usr/share/applications/hearthwood.desktop
  usr/share/hearthwood/instruments/Demo.kse
  usr/share/hearthwood/demo.mid
  usr/share/icons/hicolor/scalable/apps/hearthwood.svg
)
for file in "${expected[@]}"; do
  [ -f "$scratch/root/$file" ] || fail "missing /$file"
done
# Nothing else but the LV2 bundle's other .ttl files: no tests, tools of the build or
# libraries.
while IFS= read -r file; do
  file="${file#"$scratch/root/"}"
  case " ${expected[*]} " in *" $file "*) continue ;; esac
  case "$file" in usr/lib/lv2/Hearthwood.lv2/*.ttl) continue ;; esac
  fail "unexpected file /$file"
done < <(find "$scratch/root" -type f)

while IFS= read -r file; do
  if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    if readelf -S "$file" | grep -qE '\.(symtab|debug_info)'; then
      fail "${file#"$scratch/root"} is not stripped"
    else
      echo "  $(du -h "$file" | cut -f1)  ${file#"$scratch/root"}"
    fi
  fi
done < <(find "$scratch/root" -type f)
grep -q '^Exec=hearthwood$' "$scratch/root/usr/share/applications/hearthwood.desktop" || fail "desktop entry does not start hearthwood"
grep -q 'https://vexmorra.example/plugins/hearthwood' "$scratch/root/usr/lib/lv2/Hearthwood.lv2/manifest.ttl" || fail "LV2 manifest lacks the plug-in URI"

grep -q 'pset:Preset' "$scratch/root/usr/lib/lv2/Hearthwood.lv2/manifest.ttl" && fail "the LV2 bundle carries presets of the build's library"
tools_env=(env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$scratch/home")

# The packaged render tool, with no options, plays the packaged demo phrase on the
# packaged demo instrument (found from where the program lies).
mkdir -p "$scratch/home" "$scratch/run"
packaged_demo="$scratch/root/usr/share/hearthwood/instruments/Demo.kse and $scratch/root/usr/share/hearthwood/demo.mid"
if ! "${tools_env[@]}" "$scratch/root/usr/bin/hearthwood-render" --help | grep -qF "$packaged_demo"; then
  fail "the packaged render tool does not default to the packaged demo ($packaged_demo)"
elif (cd "$scratch/run" && "${tools_env[@]}" "$scratch/root/usr/bin/hearthwood-render" -t 0.5) >"$scratch/render.log" 2>&1 \
     && [ -s "$scratch/run/demo.wav" ]; then
  pass "the packaged render tool plays the demo with no options: $(tail -1 "$scratch/render.log")"
else
  cat "$scratch/render.log"
  fail "the packaged render tool does not play the packaged demo"
fi
if "$scratch/root/usr/bin/hearthwood-import" --help | grep -qi usage; then
  pass "the packaged import tool runs"
else
  fail "the packaged import tool does not run --help"
fi

# The presets command: the packaged demo and an instrument of the user's library, as
# LV2 presets of the packaged plug-in.
library="$scratch/home/.local/share/Hearthwood/Instruments"
mkdir -p "$library"
cp "$scratch/root/usr/share/hearthwood/instruments/Demo.kse" "$library/Mine.kse"
if "${tools_env[@]}" "$scratch/root/usr/bin/hearthwood-lv2-presets" --plugin "$scratch/root/usr/lib/lv2/Hearthwood.lv2" \
     >"$scratch/presets.log" 2>&1; then
  uri="$(sed -n 's/.*lv2:appliesTo <\([^>]*\)>.*/\1/p' "$scratch/home/.lv2/Hearthwood-presets.lv2/manifest.ttl" | head -1)"
  listed="$(env LV2_PATH="$scratch/root/usr/lib/lv2:$scratch/home/.lv2" lv2info "$uri" 2>/dev/null \
            | awk '/^\tPresets:/ { on = 1; next } on && /^$/ { exit } on { sub(/^[ \t]+/, ""); print }' | sort | tr '\n' '|')"
  # (A machine with the package installed adds its system library's demo.)
  python3 "$root_dir/tests/install/preset_states.py" "$scratch/home/.lv2/Hearthwood-presets.lv2/presets.ttl" >"$scratch/states.txt"
  written="$(cut -f1 "$scratch/states.txt" | sort | tr '\n' '|')"
  if ! cut -f2 "$scratch/states.txt" | grep -qxF "$library/Mine.kse"; then
    cat "$scratch/presets.log" "$scratch/states.txt"
    fail "no preset loads the library's instrument $library/Mine.kse"
  elif [ "$uri" != "$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/lv2/Hearthwood.lv2/manifest.ttl | grep -o '<https://[^>]*>' | head -1 | tr -d '<>')" ]; then
    fail "the presets apply to $uri, not to the packaged plug-in"
  elif [ "$listed" != "$written" ]; then
    fail "lv2info lists the presets \"$listed\" for $uri, written were \"$written\""
  else
    listed="${listed%|}"
    pass "lv2info lists the library's instruments as presets of $uri: ${listed//|/; }"
  fi
else
  cat "$scratch/presets.log"
  fail "the packaged presets command fails"
fi

if [ "$failures" -gt 0 ]; then
  echo "package check: $failures failure(s)"
  exit 1
fi
pass "all checks passed for $deb"
