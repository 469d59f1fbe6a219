#!/usr/bin/env bash
# The checks beyond the test suite, each in a build folder of its own:
#   build-asan/  the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   build-tsan/  the threaded tests (run control and stop requests, the token cache's flights and
#                their waiters, output target swaps, applying settings while serving, send-delay
#                confirmations) under ThreadSanitizer
#   build-fuzz/  every fuzz target for a short run (scripts/fuzz.sh)
# Any sanitizer report ends its test with a failure. CI runs this after scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh fuzz
root=$PWD
jobs=$(nproc)

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp
# The mail programs of tests/test_mail_clients.cpp wait on a proxy that runs several times slower.
export MAILVANE_CLIENT_TIME_LIMIT=120

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite"
bash scripts/configure.sh asan  # the flags are the presets of CMakePresets.json
cmake --build build-asan -j"$jobs"
# Left out: the package check rebuilds and lints the Debian package, nothing that runs the code;
# and the test that leaves the proxy without file descriptors skips itself, for the sanitizers'
# runtime needs them too (UBSan's vptr check opens a pipe to probe memory, fails, and reports a
# false error).
(cd build-asan && ctest -j"$jobs" --output-on-failure --timeout 900 -E '^(package_deb|catalog_complete)$')

echo "== ThreadSanitizer: the threaded tests"
# The send-delay confirmations run apart: a GUI thread ends them, as the tray's dialog does.
TSAN_TESTS=(test_run test_apply_while_serving test_token_cache test_sign_in)
TSAN_CONFIRMATIONS='SmtpProxy.SendDelayWaits*:SmtpProxy.StopDuringTheWait*:SmtpProxy.OverlappingConfirmations*'
bash scripts/configure.sh tsan
cmake --build build-tsan -j"$jobs" --target "${TSAN_TESTS[@]}" test_smtp
(cd build-tsan && ctest -j"$jobs" --output-on-failure --timeout 900 -L "^($(IFS='|'; echo "${TSAN_TESTS[*]}"))\$")
build-tsan/tests/test_smtp --gtest_filter="$TSAN_CONFIRMATIONS"

echo "== Fuzzing: every target for a short run"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
