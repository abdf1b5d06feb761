#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12 packages), then configures
# and builds into build/. Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

# One set-up at a time per build directory: scripts/run-server.sh and scripts/run-client.sh
# started together would otherwise install, configure and build into it at once. The lock
# is the open descriptor 9; it goes when this script ends.
build_dir=${QUORVEL_BUILD_DIR:-build}
mkdir -p "$build_dir"
exec 9>"$build_dir/.setup.lock"
if ! flock -n 9; then
  echo "waiting for the set-up already running in $build_dir/" >&2
  flock 9
fi

# clang-14 and its runtimes build the fuzz targets (libFuzzer) and llvm-14 symbolizes
# sanitizer reports (scripts/fuzz.sh, scripts/sanitize.sh, scripts/tsan.sh). hiredis encodes
# and reads what goes to and comes from Redis (--redis); the tests start redis-server
# processes of their own. prometheus brings promtool, which the tests run on the server's
# /metrics output (its own service is not needed; without a running systemd its installation
# just leaves it stopped).
packages=(g++ cmake ninja-build pkg-config libboost1.81-dev libssl-dev liburing-dev libsystemd-dev libedit-dev openssl
          libgtest-dev libgmock-dev ca-certificates tzdata systemd clang-14 libclang-rt-14-dev llvm-14
          libhiredis-dev redis-server prometheus)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# QUORVEL_BUILD_DIR (above) and QUORVEL_CMAKE_ARGS (extra configure arguments, split at
# spaces) let the sanitizer and fuzzing scripts keep builds of their own next to build/.
cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=${QUORVEL_BUILD_TYPE:-RelWithDebInfo})
[ "${CI:-}" = "true" ] && cmake_args+=(-DQUORVEL_WERROR=ON)
command -v ccache >/dev/null && cmake_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
read -r -a extra_args <<<"${QUORVEL_CMAKE_ARGS:-}"
cmake_args+=("${extra_args[@]}")
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" "${cmake_args[@]}" >&2
fi
cmake --build "$build_dir" "$@" >&2
