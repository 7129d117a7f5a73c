#!/usr/bin/env bash
# Builds everything and runs the main job. Until the render tool exists this lists
# the built plug-in binaries.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
artefacts="build/Hearthwood_artefacts/$(grep -Po '(?<=CMAKE_BUILD_TYPE:STRING=).*' build/CMakeCache.txt)"
echo "VST 2.4:    $artefacts/VST/Hearthwood.so"
echo "VST3:       $artefacts/VST3/Hearthwood.vst3"
echo "LV2:        $artefacts/LV2/Hearthwood.lv2"
echo "Standalone: $artefacts/Standalone/Hearthwood"
