#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Idempotent.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git curl
  clang clang-14 clang-format clang-tidy libclang-rt-14-dev
  libcurl4-openssl-dev libcpp-httplib-dev libyaml-cpp-dev
  libsimdjson-dev nlohmann-json3-dev libpugixml-dev
  libprotobuf-dev protobuf-compiler libsnappy-dev
  libssl-dev libspdlog-dev libfmt-dev libabsl-dev libxxhash-dev
  libgoogle-perftools-dev google-perftools
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus victoria-metrics chromium
  python3 python3-yaml systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The receivers are started by the tests and the demo, never as system services.
for svc in prometheus victoria-metrics; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" || true
  fi
done
exit 0
