#!/usr/bin/env bash
# Fails when a C++ file of ours differs from what clang-format makes of it (one file per core at
# a time).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' 2>/dev/null |
  xargs -0 -r -n 8 -P "$(nproc 2>/dev/null || echo 2)" sh -c '
    bad=0
    for f in "$@"; do
      if ! clang-format --style=file "$f" | cmp -s - "$f"; then
        echo "not formatted: $f (run: clang-format -i $f)"
        bad=1
      fi
    done
    exit $bad' sh
