#!/usr/bin/env bash
# Builds everything and runs the whole test suite; fails when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cd "${QUORVEL_BUILD_DIR:-build}"
ctest --output-on-failure --timeout 300 -j2 "$@"
