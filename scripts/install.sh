#!/usr/bin/env bash
# Installs Hearthwood for the current user, where hosts and the desktop look:
#
#   ~/.vst/Hearthwood.so                        VST 2.4
#   ~/.vst3/Hearthwood.vst3                     VST3 bundle
#   ~/.lv2/Hearthwood.lv2                       LV2 bundle
#   ~/.lv2/Hearthwood-presets.lv2               the library's instruments as LV2 presets
#                                               (written by hearthwood-lv2-presets)
#   ~/.local/bin/hearthwood, hearthwood-render, hearthwood-import,
#                hearthwood-lv2-presets, kse-pack
#   $XDG_DATA_HOME/applications/hearthwood.desktop and the icon under
#   $XDG_DATA_HOME/icons/hicolor/scalable/apps/hearthwood.svg
#   $XDG_DATA_HOME/Hearthwood/Instruments/Demo.kse   the user's instrument library
#   $XDG_DATA_HOME/Hearthwood/demo.mid               the demo phrase
#
# ($XDG_DATA_HOME is ~/.local/share unless set to an absolute path.) Every file and
# folder it creates is listed in $XDG_DATA_HOME/Hearthwood/install-manifest.txt;
# --uninstall removes exactly those (folders only when empty, so instruments the user
# added stay). Installing again first removes the previous installation.
#
#   scripts/install.sh [--build-dir DIR] [--no-build]
#   scripts/install.sh --uninstall
#
# The binaries come from a Release tree (default build-release, configured and built
# when needed, as scripts/package.sh does) and are installed stripped. --no-build takes
# the tree as it is. Nothing is installed when a destination cannot be written: the
# script says which one and leaves the home folder as it was.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

build_dir="$root/build-release"
do_build=1
mode=install
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$(cd "$2" 2>/dev/null && pwd)" || { echo "install: no build folder $2" >&2; exit 2; }; shift ;;
    --no-build) do_build=0 ;;
    --uninstall) mode=uninstall ;;
    -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "${HOME:-}" ] || [ "${HOME#/}" = "$HOME" ]; then
  echo "install: HOME is not set to an absolute folder" >&2
  exit 1
fi
# XDG base directories: a variable that is empty or not absolute is ignored.
data_home="$HOME/.local/share"
case "${XDG_DATA_HOME:-}" in /*) data_home="$XDG_DATA_HOME" ;; esac

manifest_dir="$data_home/Hearthwood"
manifest="$manifest_dir/install-manifest.txt"

# Removes what a manifest lists: files first, then the folders it created, deepest
# first and only when empty. Lines are "f <path>" or "d <path>".
remove_listed() {
  local list="$1" kind path
  while IFS=' ' read -r kind path; do
    if [ "$kind" = f ]; then rm -rf -- "$path"; fi
  done <"$list"
  sort -r -k2 "$list" | while IFS=' ' read -r kind path; do
    if [ "$kind" = d ]; then rmdir -- "$path" 2>/dev/null || true; fi
  done
}

# Removes the installation the manifest describes, the manifest included (read from a
# copy, so that the folder holding it can go too when it was ours and is empty).
take_back_previous() {
  local copy
  copy="$(mktemp "${TMPDIR:-/tmp}/hearthwood-manifest-XXXXXX")"
  cp -- "$manifest" "$copy"
  rm -f -- "$manifest"
  remove_listed "$copy"
  rm -f -- "$copy"
}

if [ "$mode" = uninstall ]; then
  if [ ! -f "$manifest" ]; then
    echo "install: nothing to remove (no $manifest)"
    exit 0
  fi
  take_back_previous
  echo "install: Hearthwood removed"
  exit 0
fi

# ---------------------------------------------------------------------------------
# Build (or take) the binaries and stage them with the system layout of
# cmake/Install.cmake.
if [ "$do_build" = 1 ]; then
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    generator=()
    if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
    cmake -S "$root" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$build_dir" -j"$(nproc)" --target \
    Hearthwood_VST Hearthwood_VST3 Hearthwood_LV2 Hearthwood_Standalone hearthwood-render hearthwood-import \
    hearthwood-lv2-presets kse-pack demo
fi
if [ ! -f "$build_dir/cmake_install.cmake" ]; then
  echo "install: $build_dir is not a configured build tree" >&2
  exit 1
fi

stage="$(mktemp -d "${TMPDIR:-/tmp}/hearthwood-install-XXXXXX")"
trap 'rm -rf "$stage"' EXIT
if ! cmake --install "$build_dir" --prefix "$stage/usr" >"$stage/install.log" 2>&1; then
  cat "$stage/install.log" >&2
  echo "install: the build tree $build_dir lacks some of the binaries (build it first)" >&2
  exit 1
fi
for staged in usr/lib/vst/Hearthwood.so usr/lib/vst3/Hearthwood.vst3 usr/lib/lv2/Hearthwood.lv2 \
              usr/bin/hearthwood usr/bin/hearthwood-lv2-presets usr/share/hearthwood/instruments/Demo.kse \
              usr/share/hearthwood/demo.mid usr/share/applications/hearthwood.desktop; do
  if [ ! -e "$stage/$staged" ]; then
    echo "install: the build tree $build_dir does not install /$staged (reconfigure or build it first)" >&2
    exit 1
  fi
done
# Installed binaries carry no debug information (the default build's plug-ins are
# mostly debug information).
while IFS= read -r -d '' file; do
  if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then strip --strip-unneeded "$file"; fi
done < <(find "$stage/usr" -type f -print0)
sed -i "s|^Exec=hearthwood|Exec=$HOME/.local/bin/hearthwood|" "$stage/usr/share/applications/hearthwood.desktop"

# What goes where: staged path, then destination.
items=(
  "usr/lib/vst/Hearthwood.so" "$HOME/.vst/Hearthwood.so"
  "usr/lib/vst3/Hearthwood.vst3" "$HOME/.vst3/Hearthwood.vst3"
  "usr/lib/lv2/Hearthwood.lv2" "$HOME/.lv2/Hearthwood.lv2"
  "usr/share/applications/hearthwood.desktop" "$data_home/applications/hearthwood.desktop"
  "usr/share/icons/hicolor/scalable/apps/hearthwood.svg" "$data_home/icons/hicolor/scalable/apps/hearthwood.svg"
  "usr/share/hearthwood/instruments/Demo.kse" "$data_home/Hearthwood/Instruments/Demo.kse"
  "usr/share/hearthwood/demo.mid" "$data_home/Hearthwood/demo.mid"
)
for program in "$stage"/usr/bin/*; do
  items+=("usr/bin/$(basename "$program")" "$HOME/.local/bin/$(basename "$program")")
done

# A destination can be written when its nearest existing folder is a writable folder
# and nothing but a previous copy of ours is in the way.
nearest_existing() {
  local path="$1"
  while [ ! -e "$path" ] && [ ! -L "$path" ]; do path="$(dirname "$path")"; done
  echo "$path"
}
problems=()
for ((i = 0; i < ${#items[@]}; i += 2)); do
  dest="${items[i + 1]}"
  parent="$(dirname "$dest")"
  existing="$(nearest_existing "$parent")"
  if [ ! -d "$existing" ]; then
    problems+=("$existing is not a folder (needed for $dest)")
  elif [ ! -w "$existing" ] || [ ! -x "$existing" ]; then
    problems+=("$existing cannot be written (needed for $dest)")
  elif [ -e "$dest" ] && [ "$existing" = "$parent" ] && [ ! -w "$parent" ]; then
    problems+=("$dest cannot be replaced")
  fi
done
manifest_parent="$(nearest_existing "$manifest_dir")"
if [ ! -d "$manifest_parent" ] || [ ! -w "$manifest_parent" ]; then
  problems+=("$manifest_parent cannot hold the install manifest")
fi
if [ ${#problems[@]} -gt 0 ]; then
  echo "install: nothing installed:" >&2
  printf '  %s\n' "${problems[@]}" >&2
  exit 1
fi

# A previous installation goes first, so the manifest lists exactly this one.
if [ -f "$manifest" ]; then take_back_previous; fi

# Copies, recording every folder and file it creates; any failure removes what this
# run created, so nothing is left half-installed.
record="$stage/manifest"
: >"$record"
make_folders() {
  local dir="$1" missing=()
  while [ ! -d "$dir" ]; do missing=("$dir" "${missing[@]}"); dir="$(dirname "$dir")"; done
  for dir in "${missing[@]}"; do
    mkdir -- "$dir" && echo "d $dir" >>"$record" || return 1
  done
}
install_item() {
  local source="$stage/$1" dest="$2"
  make_folders "$(dirname "$dest")" || return 1
  rm -rf -- "$dest" || return 1
  echo "f $dest" >>"$record"
  cp -a -- "$source" "$dest"
}
failed=""
for ((i = 0; i < ${#items[@]}; i += 2)); do
  if ! install_item "${items[i]}" "${items[i + 1]}"; then
    failed="${items[i + 1]}"
    break
  fi
done
# The library's instruments (the demo and the user's own) as LV2 presets of the
# installed plug-in. Without them the plug-in still works; LV2 hosts then list no
# programs, and the script says so.
presets="$HOME/.lv2/Hearthwood-presets.lv2"
presets_note=""
if [ -z "$failed" ]; then
  # (Its messages about library files it leaves out go to standard error as they come.)
  if presets_note="$("$HOME/.local/bin/hearthwood-lv2-presets" --plugin "$HOME/.lv2/Hearthwood.lv2" --output "$presets")"; then
    echo "f $presets" >>"$record"
  else
    echo "install: LV2 presets not written (see above); LV2 hosts will list no programs" >&2
    presets_note=""
  fi
fi
if [ -z "$failed" ]; then
  make_folders "$manifest_dir" && cp "$record" "$manifest" || failed="$manifest"
fi
if [ -n "$failed" ]; then
  remove_listed "$record"
  echo "install: could not install $failed; nothing installed" >&2
  exit 1
fi

echo "install: Hearthwood installed (manifest: $manifest)"
echo "  VST 2.4  $HOME/.vst/Hearthwood.so"
echo "  VST3     $HOME/.vst3/Hearthwood.vst3"
echo "  LV2      $HOME/.lv2/Hearthwood.lv2"
if [ -n "$presets_note" ]; then
  echo "  presets  ${presets_note#hearthwood-lv2-presets: } (after adding instruments: hearthwood-lv2-presets)"
fi
echo "  programs $HOME/.local/bin: $(cd "$stage/usr/bin" && echo *)"
echo "  demo     $data_home/Hearthwood/Instruments/Demo.kse, $data_home/Hearthwood/demo.mid"
case ":$PATH:" in *":$HOME/.local/bin:"*) ;; *) echo "  (add $HOME/.local/bin to PATH to run the programs by name)" ;; esac
