# The build trees that the scripts share, each configured in one place (sourced, not run).
#   build        g++, Release with debug information, warnings as errors: the exporter and the
#                simulator as users run them, the unit and integration tests, the benchmarks
#   build-clang  clang 14 with ASan + UBSan and the fuzzers' coverage, lock annotations checked
#                as errors: the exporter, the simulator, the unit tests and the fuzz targets
#   build-tsan   g++ with ThreadSanitizer: the unit tests
# The sanitizer trees keep line tables, which their reports need, and leave out the rest of the
# debug information (a fifth of their compile time); build/ has all of it.

# Compiler-cache hits across checkouts in other folders (CI clones anew each run); the
# sloppiness lets -DOBV_PCH=ON builds use the cache too (cmake/pch.cmake).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
export CCACHE_SLOPPINESS=pch_defines,time_macros
# A miss compiles at once: no preprocessor run first (the build's -MD lists the headers).
export CCACHE_DEPEND=1
OBV_JOBS=$(nproc 2>/dev/null || echo 2)

# configure_tree NAME: configures the tree (quick and changing nothing when it already is).
configure_tree() {
  local args flags
  case "$1" in
    build)
      args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g -DOBV_WERROR=ON) ;;
    build-clang)
      flags="-gline-tables-only -O2 -DNDEBUG"
      args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14
            -DCMAKE_CXX_COMPILER=clang++-14 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags"
            "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" -DOBV_FUZZ=ON -DOBV_THREAD_SAFETY=ON
            -DOBV_BUILD_BENCH=OFF) ;;
    build-tsan)
      flags="-g1 -O2 -DNDEBUG"
      args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags"
            "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" -DOBV_WERROR=ON -DOBV_SANITIZE=thread
            -DOBV_BUILD_BENCH=OFF) ;;
    *) echo "no such tree: $1" >&2; return 2 ;;
  esac
  local log status=0
  log=$(mktemp)
  cmake -S . -B "$1" -G Ninja "${args[@]}" >"$log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || cat "$log" >&2
  rm -f "$log"
  return "$status"
}

# build_tree NAME [TARGET...]: configures and builds, below the priority of tests that run
# beside it.
build_tree() {
  local tree=$1
  shift
  configure_tree "$tree"
  local targets=()
  [ "$#" -gt 0 ] && targets=(--target "$@")
  nice -n 10 cmake --build "$tree" -j "$OBV_JOBS" "${targets[@]}"
}
