#!/usr/bin/env bash
# Installs what the benchmark needs beyond the project's own build: the peers (npm, into
# bench/node_modules), gnuplot for the chart, and a self-signed ECDSA P-256 certificate
# for the peers' TLS mode. Safe to run again; does only what is missing.
set -euo pipefail
bench="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$bench")"

sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for pkg in cmake ninja-build g++ libboost1.81-dev libssl-dev liburing-dev openssl gnuplot-nox python3 nodejs npm redis-server; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
# A Node.js that came from elsewhere (nvm, a tarball) serves as well as Debian's.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for pkg in "${missing[@]}"; do [ "$pkg" = nodejs ] || [ "$pkg" = npm ] || filtered+=("$pkg"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_ apt-get update -qq
  sudo_ env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -x "$bench/node_modules/bun/bin/bun.exe" ] || [ ! -d "$bench/node_modules/ws" ]; then
  echo "setup: installing the peers with npm"
  (cd "$bench" && npm install --no-audit --no-fund --loglevel=error)
fi
# npm may skip bun's install script; its binary comes from the platform package then.
if ! "$bench/node_modules/bun/bin/bun.exe" --version >/dev/null 2>&1; then
  (cd "$bench/node_modules/bun" && node install.js) || echo "setup: bun is not usable here; it will be skipped"
fi

tls="$bench/results/tls"
if [ ! -s "$tls/cert.pem" ]; then
  mkdir -p "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout "$tls/key.pem" -out "$tls/cert.pem" 2>/dev/null
  echo "setup: made $tls/cert.pem (ECDSA P-256)"
fi

cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON \
  -DQUORVEL_TESTS=OFF >/dev/null
ninja -C "$root/build-bench" quorvel-server quorvel-loadgen quorvel-floor-write quorvel-floor-tls
