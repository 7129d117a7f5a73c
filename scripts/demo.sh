#!/usr/bin/env bash
# Builds everything, then plays the demo phrase through the plug-in's processor into
# out/demo.wav (with a spectrogram beside it), and lists the built plug-in binaries.
# The demo instrument and phrase are synthesised by the build (tools/make-demo).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
artefacts="build/Hearthwood_artefacts/$(grep -Po '(?<=CMAKE_BUILD_TYPE:STRING=).*' build/CMakeCache.txt)"
echo "VST 2.4:    $artefacts/VST/Hearthwood.so"
echo "VST3:       $artefacts/VST3/Hearthwood.vst3"
echo "LV2:        $artefacts/LV2/Hearthwood.lv2"
echo "Standalone: $artefacts/Standalone/Hearthwood"
echo "Demo instrument and phrase: build/demo/Demo.kse, build/demo/demo.mid"
echo

mkdir -p out
build/tools/render/hearthwood-render --output out/demo.wav
if command -v sox >/dev/null 2>&1; then
  sox out/demo.wav -n spectrogram -x 1600 -y 513 -z 90 -t "Hearthwood demo" -o out/demo-spectrogram.png
  echo "Spectrogram: $PWD/out/demo-spectrogram.png"
fi
echo "The demo is rendered: $PWD/out/demo.wav"
