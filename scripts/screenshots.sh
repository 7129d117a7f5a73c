#!/usr/bin/env bash
# Screenshots of the plug-in's editor in a real window on a virtual X display (Xvfb):
# the demo instrument, the showcase layout, the empty-library view and the loading
# overlay and the MIDI learn menu of a dial, as PNGs in out/screenshots/. Uses the
# main build (scripts/build.sh build).
#
#   bash scripts/screenshots.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cmake --build "$build" --target editor-shot -j2 >/dev/null
shot="$build/tools/editor-shot/editor-shot"
out=out/screenshots
mkdir -p "$out"

# One virtual display per picture, 24-bit colour; editor-shot waits until the
# window's pixels have settled before it reads them back from the X server.
take() { xvfb-run -a -s "-screen 0 1280x1024x24" "$shot" --window "$@"; }

take --out "$out/demo.png"
take --layout examples/showcase-layout.xml --background examples/showcase-background.png --colour ff3a2618 \
     --out "$out/showcase.png"
take --empty --out "$out/empty-library.png"
take --loading --out "$out/loading-overlay.png"
take --browser --search piano --layout examples/showcase-layout.xml --background examples/showcase-background.png \
     --out "$out/library-browser.png"
take --drop --out "$out/drop-target.png"
# The MIDI learn menu of the demo's gain dial, controller 7 learned onto it; the memory
# display is the label at the header bar's right end in every picture.
take --learn-menu 2 --out "$out/learn-menu.png"
