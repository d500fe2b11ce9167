#!/usr/bin/env bash
# Runs the exporter on the embedded default configuration (configs/demo.yml). Ctrl-C stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target obv-exporter

run="$root/build/demo"
mkdir -p "$run/configs"
cp configs/demo.yml "$run/configs/product.yml"
cd "$run"
echo "obv-exporter: health on http://127.0.0.1:9123/health, profiling under /debug/pprof/"
exec "$root/build/obv-exporter"
