#!/usr/bin/env bash
# Builds, then runs the proxy in the foreground with the protocol log on. Extra arguments go to
# the program (see --help). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec build/vaneproxy -v "$@"
