#!/usr/bin/env bash
# Runs every fuzz target (or those named) for SECONDS each (default 60), one after the other.
#   scripts/fuzz.sh [seconds-per-target] [target...]
# Builds the libFuzzer targets with clang into build-fuzz/ (its own build dir; set
# QUORVEL_FUZZ_BUILD_DIR for another). Each target starts from its committed seeds in
# fuzz/corpus/<target>/ and keeps what it finds in <build dir>/corpus/<target>/, so later runs
# go on from there; crashing inputs land in <build dir>/crashes/. Fails when a target fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
all_targets=(ws_frame_fuzz server_reply_fuzz request_head_fuzz target_fuzz tls_records_fuzz pem_fuzz key_pair_fuzz options_fuzz
             proxy_header_fuzz redis_reply_fuzz)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

build_dir=${QUORVEL_FUZZ_BUILD_DIR:-build-fuzz}
# setup.sh installs what is missing (clang-14 included) before it configures.
QUORVEL_BUILD_DIR=$build_dir \
  QUORVEL_CMAKE_ARGS="-DCMAKE_CXX_COMPILER=clang++-14 -DQUORVEL_FUZZ=ON -DQUORVEL_TESTS=OFF" \
  scripts/setup.sh --target "${targets[@]}"

# Longest input per target: enough for its structure, small enough to keep runs fast.
declare -A max_len=([ws_frame_fuzz]=4096 [server_reply_fuzz]=4096 [request_head_fuzz]=8192 [target_fuzz]=1024 [tls_records_fuzz]=4096
                    [pem_fuzz]=8192 [key_pair_fuzz]=4096 [options_fuzz]=1024
                    [proxy_header_fuzz]=1024 [redis_reply_fuzz]=2048)
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

mkdir -p "$build_dir/crashes"
failed=()
summary=()
for t in "${targets[@]}"; do
  work="$build_dir/corpus/$t"
  mkdir -p "$work"
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=("-dict=fuzz/dict/$t.dict")
  log="$build_dir/$t.log"
  echo "== $t: ${seconds}s" >&2
  status=0
  "$build_dir/fuzz/$t" -max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build_dir/crashes/$t-" "${dict[@]}" "$work" "fuzz/corpus/$t" \
    >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  summary+=("$(printf '%-18s %10s executions  %-10s corpus %s  %s' "$t" "${execs:-?}" "$cov" \
    "$(find "$work" -type f | wc -l)" "$([ $status -eq 0 ] && echo ok || echo "FAILED (see $log)")")")
  if [ $status -ne 0 ]; then
    failed+=("$t")
    grep -E 'ERROR|runtime error|_fuzz: |Test unit written' "$log" | head -5 >&2 || true
  fi
done
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
