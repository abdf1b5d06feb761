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

suites='RoomTest|RegistryTest|AddressLimiterTest|TokenBucketTest|ReloadTest|ReloaderGet|Newest|SendBatchTest'
suites+='|LoopCarrierTest|RelayTest|FramesTest|StalledMember|Robustness|TlsRecordsTest|TlsTest|ClusterTest|CountersTest|AdminMetrics|AdminListener'
args=("$@")
((${#args[@]})) || args=(-R "^($suites)\\.")
exec scripts/sanitized-ctest.sh "$build_dir" "ThreadSanitizer" 80 "${args[@]}"
