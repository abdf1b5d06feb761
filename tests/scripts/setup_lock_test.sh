#!/usr/bin/env bash
# scripts/setup.sh takes a build directory for itself: a set-up started while another holds
# it says so and waits, and two started together on a built tree both succeed (as
# scripts/run-server.sh and scripts/run-client.sh started at once do).
#   setup_lock_test.sh BUILD-DIR
set -euo pipefail
build_dir=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# A small target that no test runs: a no-op on a built tree.
setup() { QUORVEL_BUILD_DIR="$build_dir" "$top/scripts/setup.sh" --target quorvel_version; }
fail() {
  echo "FAIL: $1" >&2
  shift
  for f in "$@"; do cat "$f" >&2; done
  exit 1
}

# The lock held here, as by a set-up that is running.
exec 8>"$build_dir/.setup.lock"
flock 8
setup 2>"$out/held" &
waiter=$!
for _ in $(seq 300); do
  grep -q "waiting for the set-up already running in $build_dir/" "$out/held" && break
  kill -0 "$waiter" 2>/dev/null || break
  sleep 0.1
done
grep -q "waiting for the set-up already running" "$out/held" || fail "setup.sh did not say it waits" "$out/held"
sleep 0.5
kill -0 "$waiter" 2>/dev/null || fail "setup.sh went on while the lock was held" "$out/held"
flock -u 8
exec 8>&-
wait "$waiter" || fail "setup.sh failed once the lock was free" "$out/held"

setup 2>"$out/first" &
first=$!
setup 2>"$out/second" &
second=$!
wait "$first" || fail "the first of two set-ups at once failed" "$out/first"
wait "$second" || fail "the second of two set-ups at once failed" "$out/second"
echo "ok: one set-up at a time, two at once both succeed"
