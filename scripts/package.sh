#!/usr/bin/env bash
# Builds the Debian package out/hearthwood_<version>_amd64.deb with CPack from a
# Release tree of its own (build-release: no debug information, binaries stripped),
# then checks it (tests/install/check_package.sh): unpacked into a scratch root with
# dpkg -x it holds exactly the expected files, stripped, with dependencies read from
# what the binaries link, its render tool plays the packaged demo with no options, its
# import tool runs and its presets command writes LV2 presets lv2info lists.
#
# Each user runs hearthwood-lv2-presets once after installing the package (and again
# after adding instruments) for LV2 hosts to list the library's instruments.
#
#   bash scripts/package.sh [build-dir]      (default build-release)
#
# A cold Release build of the plug-in formats takes several minutes on two cores;
# the tree is reused by later runs and by scripts/install.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir="${1:-build-release}"

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release
else
  cmake -S . -B "$dir" >/dev/null
fi
cmake --build "$dir" -j"$(nproc)" --target \
  Hearthwood_VST Hearthwood_VST3 Hearthwood_LV2 Hearthwood_Standalone hearthwood-render hearthwood-import hearthwood-lv2-presets kse-pack demo

rm -rf "$dir/package"
(cd "$dir" && cpack -G DEB)
deb="$(ls "$dir"/package/hearthwood_*_amd64.deb)"
mkdir -p out
cp "$deb" out/
deb="out/$(basename "$deb")"
echo "package: $deb ($(du -h "$deb" | cut -f1))"
bash tests/install/check_package.sh "$deb"
