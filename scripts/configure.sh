#!/usr/bin/env bash
# Configures the build folder of a preset of CMakePresets.json (default, asan, tsan, fuzz,
# windows).
# A folder that an earlier version configured for Make is configured afresh for Ninja.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:?usage: scripts/configure.sh PRESET}
folder=build
[[ $preset == default ]] || folder=build-$preset
if [[ -f $folder/CMakeCache.txt ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$folder/CMakeCache.txt"; then
  rm -rf "$folder/CMakeCache.txt" "$folder/CMakeFiles"
fi
cmake --preset "$preset" >/dev/null
