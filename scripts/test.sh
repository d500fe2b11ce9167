#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test (also the unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer and ThreadSanitizer), then checks the lock
# annotations with clang and runs every fuzz target briefly. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
# Compiler cache hits across checkouts in other folders (CI clones anew each run).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOBV_WERROR=ON
cmake --build build -j "$jobs"

echo "== Release build of the exporter and the simulator (as packagers build them)"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOBV_BUILD_TESTS=OFF \
  -DOBV_BUILD_BENCH=OFF
cmake --build build-release -j "$jobs" --target obv-exporter obv-cloudsim

echo "== formatting"
bash scripts/check-format.sh

echo "== tests"
ctest --test-dir build --output-on-failure -LE benchmark -j "$jobs" --timeout 600

echo "== every benchmark program once (a crashing benchmark fails the run)"
for bench in build/bench/obv_bench_hot_path build/bench/obv_bench_descinfo_refresh \
  build/bench/obv_bench_churn build/tools/cloudsim/obv_cloudsim_bench; do
  "$bench" --benchmark_min_time=0.01 >/dev/null
done

echo "== unit tests under ASan + UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOBV_WERROR=ON -DOBV_SANITIZE=address -DOBV_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs" --target obv_unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" --timeout 600

echo "== unit tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOBV_WERROR=ON -DOBV_SANITIZE=thread -DOBV_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target obv_unit_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan -L unit --output-on-failure -j "$jobs" --timeout 600

echo "== thread-safety check (clang)"
# Compiled, not run (the g++ builds run the code): clang checks the lock annotations.
cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DOBV_THREAD_SAFETY=ON -DOBV_BUILD_BENCH=OFF
cmake --build build-clang -j "$jobs" --target obv-exporter obv-cloudsim obv_unit_tests

echo "== fuzz targets, 10 s each"
bash scripts/fuzz.sh 10
