#!/usr/bin/env bash
# Installs every Debian package that building, testing and the tools need.
# Idempotent: packages already present are left alone; nothing is fetched from
# anywhere but the Debian archive. With --daw it also installs what the DAW test
# (scripts/daw-test.sh) needs: Ardour, gdb and Python.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  juce-modules-source fst-dev lv2-dev
  libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxext-dev
  libxinerama-dev libxrandr-dev libxcursor-dev libgl-dev
  libpng-dev libjpeg-dev zlib1g-dev
  libfftw3-dev nlohmann-json3-dev
  libsndfile1-dev fluidsynth fluid-soundfont-gm
  timgm6mb-soundfont musescore-general-soundfont python3-numpy python3-scipy
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm
  xvfb xauth libxtst-dev imagemagick sox
  dragonfly-reverb-vst
  dpkg-dev lilv-utils
)
if [ "${1:-}" = "--daw" ]; then
  packages+=(ardour gdb python3)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
