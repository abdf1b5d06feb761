#!/usr/bin/env bash
# Builds everything under AddressSanitizer + UndefinedBehaviorSanitizer into build-asan/ (its
# own build dir; QUORVEL_ASAN_BUILD_DIR for another) and runs the whole test suite there, the
# servers the end-to-end tests start included. Any report stops the program that hit it and
# fails the run, also when it came from a server process whose exit no test looked at.
#   scripts/sanitize.sh [ctest arguments, e.g. -R relay]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${QUORVEL_ASAN_BUILD_DIR:-build-asan}
QUORVEL_BUILD_DIR=$build_dir QUORVEL_CMAKE_ARGS="-DQUORVEL_SANITIZE=ON" scripts/setup.sh

exec scripts/sanitized-ctest.sh "$build_dir" "sanitizer" 60 "$@"
