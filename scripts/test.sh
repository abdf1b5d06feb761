#!/usr/bin/env bash
# Builds everything and runs the whole test suite; fails when a test fails. Then, unless
# QUORVEL_QUICK=1 asks to skip them (CI=true never skips), the checks that take longer: the
# whole suite again on Asio's public path (scripts/public-path.sh), every fuzz target for
# QUORVEL_FUZZ_SECONDS (20) seconds with clang (scripts/fuzz.sh), and the whole suite again
# under AddressSanitizer + UBSan (scripts/sanitize.sh). Arguments go to ctest, in every suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
(cd "${QUORVEL_BUILD_DIR:-build}" && ctest --output-on-failure --timeout 300 -j2 "$@")

if [ "${QUORVEL_QUICK:-}" = "1" ] && [ "${CI:-}" != "true" ]; then
  echo "QUORVEL_QUICK=1: the public-path suite, fuzzing and the sanitizer suite skipped" >&2
  exit 0
fi
scripts/public-path.sh "$@"
scripts/fuzz.sh "${QUORVEL_FUZZ_SECONDS:-20}"
scripts/sanitize.sh "$@"
