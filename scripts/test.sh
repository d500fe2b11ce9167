#!/usr/bin/env bash
# Installs what is missing, builds and runs every check; exits non-zero on the first failure.
#   scripts/test.sh              every stage, as CI runs it
#   scripts/test.sh STAGE...     the named stages and the stages they need
#   scripts/test.sh --list       the stages
# Each stage prints its duration; the run ends with a table of stage times. The integration
# tests and the benchmark programs wait on real processes more than they compute: when later
# stages follow, they run one after the other in the background beside them (builds run at a
# lower priority than the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/trees.sh

STAGES=(setup format build unit integration bench clang asan fuzz tsan)
declare -A WHAT=(
  [setup]="install the Debian packages that are missing"
  [format]="every C++ file as clang-format writes it"
  [build]="build/: g++ Release with debug information (exporter, simulator, tests, benchmarks)"
  [unit]="unit tests (build/)"
  [integration]="integration tests: real exporter, simulator and receiver processes (build/)"
  [bench]="every benchmark program once; a crashing benchmark fails the run (build/)"
  [clang]="build-clang/: clang 14, ASan + UBSan + fuzzing coverage, lock annotations as errors"
  [asan]="unit tests under ASan + UBSan (build-clang/)"
  [fuzz]="every fuzz target for 10 s (build-clang/)"
  [tsan]="build-tsan/: unit tests under ThreadSanitizer"
)
declare -A NEEDS=([unit]=build [integration]=build [bench]=build [asan]=clang [fuzz]=clang)
declare -A WAITS=([integration]=1 [bench]=1)  # stages that mostly wait

stage_setup() { bash scripts/setup.sh; }
stage_format() { bash scripts/check-format.sh; }
stage_build() { build_tree build; }
stage_unit() {
  ctest --test-dir build -L unit --output-on-failure -j "$OBV_JOBS" --timeout 600
}
stage_integration() {
  # Each test owns its ports and folders; most of their time is spent waiting.
  ctest --test-dir build -L integration --output-on-failure -j 6 --timeout 900
}
stage_bench() {
  local bench
  for bench in build/bench/obv_bench_hot_path build/bench/obv_bench_descinfo_refresh \
    build/bench/obv_bench_churn build/tools/cloudsim/obv_cloudsim_bench; do
    echo "$bench"
    nice -n 10 "$bench" --benchmark_min_time=0.01 >/dev/null
  done
}
stage_clang() { build_tree build-clang; }
stage_asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    nice -n 10 ctest --test-dir build-clang -L unit --output-on-failure -j "$OBV_JOBS" --timeout 600
}
stage_fuzz() { bash scripts/fuzz.sh 10; }
stage_tsan() {
  build_tree build-tsan obv_unit_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tests/tsan.supp" \
    nice -n 10 ctest --test-dir build-tsan -L unit --output-on-failure -j "$OBV_JOBS" --timeout 600
}

if [ "${1:-}" = "--list" ]; then
  for s in "${STAGES[@]}"; do
    printf '%-12s %s%s\n' "$s" "${WHAT[$s]}" "${NEEDS[$s]:+ [needs ${NEEDS[$s]}]}"
  done
  exit 0
fi

# The stages to run: those named (all without a name) and what they need, in the fixed order.
declare -A want=([setup]=1)
if [ "$#" -eq 0 ]; then
  for s in "${STAGES[@]}"; do want[$s]=1; done
fi
for s in "$@"; do
  if [ -z "${WHAT[$s]:-}" ]; then
    echo "unknown stage: $s (scripts/test.sh --list names them)" >&2
    exit 2
  fi
  want[$s]=1
  [ -n "${NEEDS[$s]:-}" ] && want[${NEEDS[$s]}]=1
done
plan=()
for s in "${STAGES[@]}"; do [ -n "${want[$s]:-}" ] && plan+=("$s"); done

results=$(mktemp)
bg_pid=""
bg_log=""
run_start=$(date +%s)

# run_stage NAME: runs it (stopping at its first failing command), prints its duration and
# records it; its status is left in stage_status.
stage_status=0
run_stage() {
  local start
  start=$(date +%s)
  echo "== $1: ${WHAT[$1]}"
  set +e
  (
    set -e
    "stage_$1"
  )
  stage_status=$?
  set -e
  local took=$(($(date +%s) - start))
  if [ "$stage_status" -eq 0 ]; then
    echo "== $1 ok in ${took} s"
    echo "$1 $took ok" >>"$results"
  else
    echo "== $1 FAILED after ${took} s"
    echo "$1 $took FAILED" >>"$results"
  fi
}

print_table() {
  echo "== stage times (seconds, wall clock)"
  printf '%-12s %8s  %s\n' stage seconds result
  local name took result
  while read -r name took result; do
    printf '%-12s %8s  %s\n' "$name" "$took" "$result"
  done <"$results"
  printf '%-12s %8s\n' "whole run" "$(($(date +%s) - run_start))"
}

collect_background() {
  [ -n "$bg_pid" ] || return 0
  local status=0
  wait "$bg_pid" || status=$?
  bg_pid=""
  echo "== output of the stages run in the background (${background[*]})"
  cat "$bg_log"
  return "$status"
}

finish() {
  local status=$1
  if [ "$status" -ne 0 ] && [ -n "$bg_pid" ]; then
    kill -- -"$bg_pid" 2>/dev/null || kill "$bg_pid" 2>/dev/null || true
    wait "$bg_pid" 2>/dev/null || true
    echo "== background stages stopped; their output so far:"
    cat "$bg_log"
  fi
  print_table
  rm -f "$results"
  exit "$status"
}

# The waiting stages that have a stage after them run in the background, in order.
background=()
foreground_after=0
for ((i = ${#plan[@]} - 1; i >= 0; i--)); do
  s=${plan[$i]}
  if [ -n "${WAITS[$s]:-}" ] && [ "$foreground_after" -eq 1 ]; then
    background=("$s" "${background[@]}")
  elif [ -z "${WAITS[$s]:-}" ]; then
    foreground_after=1
  fi
done

for s in "${plan[@]}"; do
  if [[ " ${background[*]} " == *" $s "* ]]; then
    [ -n "$bg_pid" ] && continue
    bg_log=build/background-stages.log
    echo "== ${background[*]}: started in the background (output: $bg_log)"
    set -m
    (
      for b in "${background[@]}"; do
        run_stage "$b"
        [ "$stage_status" -eq 0 ] || exit "$stage_status"
      done
    ) >"$bg_log" 2>&1 &
    bg_pid=$!
    set +m
    continue
  fi
  run_stage "$s"
  [ "$stage_status" -eq 0 ] || finish 1
done
status=0
collect_background || status=$?
finish "$status"
