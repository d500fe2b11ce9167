#!/usr/bin/env bash
# The exporter on its embedded default: the cloud simulator (configs/demo-world.yml), a local
# Prometheus with the remote-write receiver, and obv-exporter (configs/demo.yml) writing into it.
# Each takes its usual port (18080, 9090, 9123) or, when something else listens there, the next
# free one, and says which. Ctrl-C stops all three.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
source scripts/trees.sh
build_tree build obv-exporter obv-cloudsim

# free_port PORT: PORT when nothing listens there on 127.0.0.1, else the next free one.
free_port() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  echo "$port"
}
sim_port=$(free_port 18080)
prom_port=$(free_port 9090)
exporter_port=$(free_port 9123)
for p in "18080 $sim_port simulator" "9090 $prom_port Prometheus" "9123 $exporter_port exporter"; do
  read -r usual got what <<<"$p"
  [ "$usual" = "$got" ] || echo "port $usual is in use: the $what takes $got"
done

run="$root/build/demo"
mkdir -p "$run/configs" "$run/prometheus"
sed -e "s#port: 9123#port: $exporter_port#" \
  -e "s#127.0.0.1:9090/#127.0.0.1:$prom_port/#" \
  -e "s#127.0.0.1:18080#127.0.0.1:$sim_port#" configs/demo.yml >"$run/configs/product.yml"
cat > "$run/prometheus/prometheus.yml" <<'YML'
global: {scrape_interval: 1h}
YML

pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "demo stopped; logs in $run"
}
trap cleanup INT TERM EXIT

"$root/build/obv-cloudsim" --world configs/demo-world.yml --port "$sim_port" >"$run/cloudsim.log" 2>&1 &
pids+=($!)
prometheus --config.file="$run/prometheus/prometheus.yml" --storage.tsdb.path="$run/prometheus/data" \
  --web.listen-address="127.0.0.1:$prom_port" --web.enable-remote-write-receiver --log.level=warn \
  >"$run/prometheus.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$prom_port/-/ready" >/dev/null 2>&1 && curl -sf "http://127.0.0.1:$sim_port/_sim/health" >/dev/null 2>&1 && break
  sleep 0.2
done

(cd "$run" && exec "$root/build/obv-exporter") &
pids+=($!)

cat <<MSG

obv-exporter is running against the cloud simulator and writing into Prometheus.
  Prometheus:   http://127.0.0.1:$prom_port/graph
  try:          NimbexVmk_cpu_total
                count by (__name__) ({__name__=~"Nimbex.+"})
  exporter:     http://127.0.0.1:$exporter_port/status   (its metrics: /metrics, profiling: /debug/pprof/)
  simulator:    http://127.0.0.1:$sim_port/_sim/stats
Logs: the exporter below; simulator and Prometheus in $run. Ctrl-C stops everything.

MSG
wait "${pids[2]}"
