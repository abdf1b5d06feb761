#!/usr/bin/env bash
# One room of MEMBERS members over many servers sharing it through one redis-server, on this
# machine: bench/million.sh MEMBERS [options] (--help lists them; bench/README.md, "A million
# members", says what it measures). Builds build-bench/ (Release) unless --build names a
# build that has quorvel-server and quorvel-loadgen; needs redis-server (scripts/setup.sh).
set -euo pipefail
bench="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$bench")"
given_build=0
for arg in "$@"; do
  case "$arg" in --build|--build=*) given_build=1 ;; -h|--help) exec python3 "$bench/million.py" --help ;; esac
done
if [ "$given_build" = 0 ]; then
  build="$root/build-bench"
  if [ ! -f "$build/build.ninja" ]; then
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DQUORVEL_TESTS=OFF "${launcher[@]}" >/dev/null
  fi
  ninja -C "$build" quorvel-server quorvel-loadgen >/dev/null
fi
command -v redis-server >/dev/null || { echo "million.sh: redis-server is missing (scripts/setup.sh installs it)" >&2; exit 2; }
exec python3 "$bench/million.py" "$@"
