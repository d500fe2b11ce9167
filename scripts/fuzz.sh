#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 14 in build-fuzz and runs each for SECONDS
# (default 60) from a scratch copy of its seed corpus (fuzz/corpus/<name>/); the inputs a run
# adds and what it finds stay under build-fuzz/fuzz-runs/<name>/. Exits non-zero when any
# target finds a crash, a leak, a timeout, an out-of-memory or a sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}

# Each target with the largest input it is given.
targets=(
  "batch_export 8192"
  "descinfo 4096"
  "taginfo 2048"
  "hostinfo 2048"
  "taskinfo 2048"
  "config 4096"
  "deployment_profile 4096"
  "remote_write 2048"
  "cloudsim_signature 2048"
)

jobs=$(nproc 2>/dev/null || echo 2)
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DOBV_FUZZ=ON -DOBV_BUILD_TESTS=OFF -DOBV_BUILD_BENCH=OFF
names=()
for t in "${targets[@]}"; do names+=("${t%% *}_fuzz"); done
cmake --build build-fuzz -j "$jobs" --target "${names[@]}"

runs="$PWD/build-fuzz/fuzz-runs"
rm -rf "$runs"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for t in "${targets[@]}"; do
  read -r name max_len <<<"$t"
  dir="$runs/$name"
  mkdir -p "$dir/corpus" "$dir/findings"
  cp fuzz/corpus/"$name"/* "$dir/corpus/"
  echo "== fuzz $name (${seconds} s)"
  ok=1
  build-fuzz/fuzz/"${name}_fuzz" -max_total_time="$seconds" -max_len="$max_len" \
    -rss_limit_mb=2048 -timeout=25 -print_final_stats=1 -artifact_prefix="$dir/findings/" \
    "$dir/corpus" >"$dir/log" 2>&1 || ok=0
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|property broken' \
    "$dir/log"; then
    ok=0
  fi
  if [ "$ok" -eq 1 ]; then
    grep -E 'stat::(number_of_executed_units|average_exec_per_sec)' "$dir/log" | sed 's/^/   /'
  else
    status=1
    tail -n 60 "$dir/log"
    echo "FAILED: $name (log: $dir/log, input: $dir/findings/)"
  fi
done
exit $status
