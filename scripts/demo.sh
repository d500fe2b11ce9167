#!/usr/bin/env bash
# The exporter on its embedded default: the cloud simulator (configs/demo-world.yml), a local
# Prometheus with the remote-write receiver, and obv-exporter (configs/demo.yml) writing into it.
# Ctrl-C stops all three.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target obv-exporter obv-cloudsim

run="$root/build/demo"
mkdir -p "$run/configs" "$run/prometheus"
cp configs/demo.yml "$run/configs/product.yml"
cat > "$run/prometheus/prometheus.yml" <<'YML'
global: {scrape_interval: 1h}
YML

for port in 18080 9090 9123; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port is in use; stop what listens there and run the demo again" >&2
    exit 1
  fi
done

pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "demo stopped; logs in $run"
}
trap cleanup INT TERM EXIT

"$root/build/obv-cloudsim" --world configs/demo-world.yml --port 18080 >"$run/cloudsim.log" 2>&1 &
pids+=($!)
prometheus --config.file="$run/prometheus/prometheus.yml" --storage.tsdb.path="$run/prometheus/data" \
  --web.listen-address=127.0.0.1:9090 --web.enable-remote-write-receiver --log.level=warn \
  >"$run/prometheus.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  curl -sf http://127.0.0.1:9090/-/ready >/dev/null 2>&1 && curl -sf http://127.0.0.1:18080/_sim/health >/dev/null 2>&1 && break
  sleep 0.2
done

(cd "$run" && exec "$root/build/obv-exporter") &
pids+=($!)

cat <<MSG

obv-exporter is running against the cloud simulator and writing into Prometheus.
  Prometheus:   http://127.0.0.1:9090/graph
  try:          NimbexVmk_cpu_total
                count by (__name__) ({__name__=~"Nimbex.+"})
  exporter:     http://127.0.0.1:9123/status   (its metrics: /metrics, profiling: /debug/pprof/)
  simulator:    http://127.0.0.1:18080/_sim/stats
Logs: the exporter below; simulator and Prometheus in $run. Ctrl-C stops everything.

MSG
wait "${pids[2]}"
