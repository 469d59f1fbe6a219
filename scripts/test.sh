#!/usr/bin/env bash
# Builds, then runs every test; independent tests run in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
# The test peers list the secrets they make and the tests keep the engine's output, so that a
# scan after the run can tell that no secret reached a log or a message.
rm -rf test-logs test-secrets.txt && mkdir test-logs
export MAILVANE_TEST_LOG_DIR=$PWD/test-logs MAILVANE_TEST_SECRETS=$PWD/test-secrets.txt
ctest -j"$(nproc)" --output-on-failure --timeout 600
python3 ../tests/scan_secrets.py --secrets ../tests/secrets.txt --secrets test-secrets.txt \
  Testing/Temporary/LastTest.log test-logs
