#!/usr/bin/env bash
# Builds, then runs every test; independent tests run in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
ctest -j"$(nproc)" --output-on-failure --timeout 600
