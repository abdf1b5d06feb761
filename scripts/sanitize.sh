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

reports="$PWD/$build_dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:log_path=$reports/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

status=0
(cd "$build_dir" && ctest --output-on-failure --timeout 600 -j2 "$@") || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "--- $f" >&2
    head -60 "$f" >&2
  done
  status=1
fi
exit $status
