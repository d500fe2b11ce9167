#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need, and changes nothing
# else on the machine: when every package is present it calls no package manager, and it never
# starts, stops or reconfigures a service. The receivers' packages install their own services;
# those are kept from starting during the install (the tests and the demo start their own
# receivers, in their own folders, on their own ports).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git curl
  clang clang-14 clang-format clang-tidy libclang-rt-14-dev
  libcurl4-openssl-dev libcpp-httplib-dev libmicrohttpd-dev libgnutls28-dev libcrypt-dev
  libyaml-cpp-dev libsimdjson-dev nlohmann-json3-dev libpugixml-dev
  libprotobuf-dev protobuf-compiler libsnappy-dev
  libssl-dev libspdlog-dev libfmt-dev libabsl-dev libxxhash-dev
  libgoogle-perftools-dev google-perftools
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus victoria-metrics chromium
  python3 python3-yaml systemd
)

# One query for all of them: a warm run spends no time here.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${PACKAGES[@]}" 2>/dev/null |
  awk '$2 == "ii" {print $1}' || true)
missing=()
for p in "${PACKAGES[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# policy-rc.d refuses every service start for the length of this install only; a policy the
# machine already has is put back as it was.
policy=/usr/sbin/policy-rc.d
saved="$policy.obv-setup-saved"
restore_policy() {
  if [ -e "$saved" ]; then $SUDO mv -f "$saved" "$policy"; else $SUDO rm -f "$policy"; fi
}
[ -e "$policy" ] && $SUDO mv -f "$policy" "$saved"
trap restore_policy EXIT
trap 'exit 130' INT TERM
printf '#!/bin/sh\n# obv-exporter setup: no service starts while packages install\nexit 101\n' |
  $SUDO tee "$policy" >/dev/null
$SUDO chmod 755 "$policy"

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
