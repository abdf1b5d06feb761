#!/usr/bin/env bash
# Builds everything under ThreadSanitizer into build-tsan/ (its own build dir;
# QUORVEL_TSAN_BUILD_DIR for another) and runs the tests where threads meet: rooms and
# limits, the certificate reloader, batched sends, the counters, and the end-to-end relay,
# frame, load, TLS record and admin tests against a ThreadSanitizer-built server. Any report
# fails the run.
#   scripts/tsan.sh [ctest arguments, e.g. -R RelayTest to narrow it down]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${QUORVEL_TSAN_BUILD_DIR:-build-tsan}
QUORVEL_BUILD_DIR=$build_dir QUORVEL_CMAKE_ARGS="-DQUORVEL_SANITIZE_THREAD=ON" scripts/setup.sh

reports="$PWD/$build_dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export TSAN_SYMBOLIZER_PATH=$symbolizer
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

suites='RoomTest|RegistryTest|AddressLimiterTest|TokenBucketTest|ReloadTest|ReloaderGet|Newest|SendBatchTest'
suites+='|LoopCarrierTest|RelayTest|FramesTest|StalledMember|Robustness|TlsRecordsTest|TlsTest|ClusterTest|CountersTest|AdminMetrics|AdminListener'
args=("$@")
((${#args[@]})) || args=(-R "^($suites)\\.")
status=0
(cd "$build_dir" && ctest --output-on-failure --timeout 600 -j2 "${args[@]}") || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "ThreadSanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "--- $f" >&2
    head -80 "$f" >&2
  done
  status=1
fi
exit $status
