#!/usr/bin/env bash
# Builds everything on Asio's public path (-DQUORVEL_ASIO_INTERNALS=OFF, src/net/asio_public.cpp
# instead of the internals) into build-public/ (its own build dir; QUORVEL_PUBLIC_BUILD_DIR for
# another) and runs the whole test suite there, so that a build with another Boost than the
# one the internals were written for stays green too. Only net/'s one file differs, so the
# compiler cache serves the rest of the build.
#   scripts/public-path.sh [ctest arguments, e.g. -R relay]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${QUORVEL_PUBLIC_BUILD_DIR:-build-public}
QUORVEL_BUILD_DIR=$build_dir QUORVEL_CMAKE_ARGS="-DQUORVEL_ASIO_INTERNALS=OFF" scripts/setup.sh
cd "$build_dir" && ctest --output-on-failure --timeout 300 -j2 "$@"
