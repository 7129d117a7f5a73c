#!/usr/bin/env bash
# Checks a built Debian package: its control fields, and, unpacked into a scratch root
# (dpkg -x), exactly the expected files, every binary stripped, and its render tool
# playing the packaged demo instrument. Usage: check_package.sh PACKAGE.deb DEMO.mid
set -euo pipefail
deb="$1"
midi="$2"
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
  usr/bin/kse-pack
  usr/lib/vst/Hearthwood.so
  usr/lib/vst3/Hearthwood.vst3/Contents/x86_64-linux/Hearthwood.so
  usr/lib/lv2/Hearthwood.lv2/libHearthwood.so
  usr/lib/lv2/Hearthwood.lv2/manifest.ttl
  usr/lib/lv2/Hearthwood.lv2/dsp.ttl
  usr/share/applications/hearthwood.desktop
  usr/share/hearthwood/instruments/Demo.kse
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

# The packaged render tool plays the packaged demo instrument.
mkdir -p "$scratch/home"
if HOME="$scratch/home" "$scratch/root/usr/bin/hearthwood-render" -i "$scratch/root/usr/share/hearthwood/instruments/Demo.kse" \
     -m "$midi" -o "$scratch/demo.wav" -t 0.5 >"$scratch/render.log" 2>&1 && [ -s "$scratch/demo.wav" ]; then
  pass "the packaged render tool plays the demo: $(tail -1 "$scratch/render.log")"
else
  cat "$scratch/render.log"
  fail "the packaged render tool does not play the packaged demo"
fi

if [ "$failures" -gt 0 ]; then
  echo "package check: $failures failure(s)"
  exit 1
fi
pass "all checks passed for $deb"
