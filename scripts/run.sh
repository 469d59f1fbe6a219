#!/usr/bin/env bash
# Builds, then runs Mailvane: the tray program when a display is there, otherwise the headless
# proxy in the foreground with the protocol log on (Ctrl-C stops it). Extra arguments go to the
# program (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  echo "Starting the tray program (build/mailvane): look for its icon in the task bar."
  exec build/mailvane "$@"
fi
echo "No display: starting the headless proxy (build/vaneproxy -v)."
exec build/vaneproxy -v "$@"
