#!/usr/bin/env bash
# Runs ctest in a sanitizer build and fails on any report the sanitizer wrote, also one from a
# server process whose exit no test looked at: reports go to files, not to a test's output.
# Called by scripts/sanitize.sh and scripts/tsan.sh, which build the directory first.
#   scripts/sanitized-ctest.sh BUILD_DIR NAME LINES [ctest arguments]
# NAME is the sanitizer (asan, ubsan, tsan are its report files' prefixes); LINES how much of
# each report to print.
set -euo pipefail
build_dir=$1 name=$2 lines=$3
shift 3

reports="$PWD/$build_dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
if [ -n "$symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH=$symbolizer TSAN_SYMBOLIZER_PATH=$symbolizer
fi
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:log_path=$reports/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

status=0
(cd "$build_dir" && ctest --output-on-failure --timeout 600 -j2 "$@") || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "$name reports:" >&2
  for f in "$reports"/*; do
    echo "--- $f" >&2
    head -"$lines" "$f" >&2
  done
  status=1
fi
exit $status
