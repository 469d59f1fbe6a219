#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz/ and runs each one from its
# seed corpus fuzz/corpus/<name>/, two at a time.
#   scripts/fuzz.sh                  every target for 20 s (what CI runs)
#   scripts/fuzz.sh 600              every target for 10 minutes
#   scripts/fuzz.sh 600 token_file   one target
# A finding stops its target, leaves the input as build-fuzz/findings/<name>/crash-* and makes
# the script fail; `build-fuzz/fuzz/fuzz_<name> FILE` replays it. New inputs that the runs find go
# to build-fuzz/findings/<name>/corpus, never into the repository's seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
bash scripts/setup.sh fuzz

bash scripts/configure.sh fuzz
cmake --build build-fuzz -j"$(nproc)" --target fuzz_targets

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

run_target() {
  local name=$1 out=build-fuzz/findings/$1
  mkdir -p "$out/corpus"
  if build-fuzz/fuzz/"fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus" "fuzz/corpus/$name" \
      >"$out/log" 2>&1; then
    echo "fuzz $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$out/log" | grep -o '[0-9]*$') runs, no finding"
  else
    echo "fuzz $name: FINDING (see $out/log)"
    grep -m1 -A12 -E '^==[0-9]+==ERROR|runtime error|property broken|deadly signal' "$out/log" || tail -20 "$out/log"
    return 1
  fi
}
export -f run_target
export seconds
printf '%s\n' "${targets[@]}" | xargs -P 2 -I{} bash -c 'run_target {}'
