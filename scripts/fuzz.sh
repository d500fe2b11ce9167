#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in the clang tree (build-clang, scripts/trees.sh) and
# runs each for SECONDS (default 60), one per core at a time, from a scratch copy of its seed
# corpus (fuzz/corpus/<name>/); the inputs a run adds and what it finds stay under
# build-clang/fuzz-runs/<name>/. Exits non-zero when any target finds a crash, a leak, a
# timeout, an out-of-memory or a sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/trees.sh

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
  "http_request 4096"
  "progress 4096"
)

names=()
for t in "${targets[@]}"; do names+=("${t%% *}_fuzz"); done
build_tree build-clang "${names[@]}"

runs="$PWD/build-clang/fuzz-runs"
rm -rf "$runs"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# fuzz_one NAME MAX_LEN: one target's run; its verdict goes to <dir>/verdict.
fuzz_one() {
  local name=$1 max_len=$2 dir="$runs/$1" ok=1
  mkdir -p "$dir/corpus" "$dir/findings"
  cp fuzz/corpus/"$name"/* "$dir/corpus/"
  nice -n 10 build-clang/fuzz/"${name}_fuzz" -max_total_time="$seconds" -max_len="$max_len" \
    -rss_limit_mb=2048 -timeout=25 -print_final_stats=1 -artifact_prefix="$dir/findings/" \
    "$dir/corpus" >"$dir/log" 2>&1 || ok=0
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|property broken' \
    "$dir/log"; then
    ok=0
  fi
  echo "$ok" >"$dir/verdict"
}

pending=()
for t in "${targets[@]}"; do
  read -r name max_len <<<"$t"
  while [ "$(jobs -rp | wc -l)" -ge "$OBV_JOBS" ]; do wait -n || true; done
  fuzz_one "$name" "$max_len" &
  pending+=("$name")
done
wait

status=0
for name in "${pending[@]}"; do
  dir="$runs/$name"
  echo "== fuzz $name (${seconds} s)"
  if [ "$(cat "$dir/verdict" 2>/dev/null)" = 1 ]; then
    grep -E 'stat::(number_of_executed_units|average_exec_per_sec)' "$dir/log" | sed 's/^/   /'
  else
    status=1
    tail -n 60 "$dir/log"
    echo "FAILED: $name (log: $dir/log, input: $dir/findings/)"
  fi
done
exit $status
