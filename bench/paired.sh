#!/usr/bin/env bash
# Two builds of the server under the same load at the same time, each driven by its own
# quorvel-loadgen: a slower moment of the host hits both alike. Run one after the other, the
# same build moves by 10 % and more between rounds on this machine; side by side the two
# results of a round stay within a few per cent of each other, so changes of 2-5 % show.
# Both pairs share the two cores, so the load of each is half of bench/run.sh's (rooms: 1000
# clients in rooms of 10), and absolute numbers are not comparable with run.sh's: compare the
# two columns of a round, and their differences over the rounds.
#
#   bench/paired.sh [--rounds 6] [--tls] OLD_SERVER NEW_SERVER [quorvel-loadgen arguments]
#
# Prints one line per build and round (CPU seconds of the server per million deliveries,
# p50 and p99 in ms, deliveries missing) and the round's difference, then the median of the
# differences. Needs bench/setup.sh's build (build-bench/) and,
# for --tls, its certificate.
set -euo pipefail
bench="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
loadgen="$(dirname "$bench")/build-bench/quorvel-loadgen"

rounds=6
tls=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --tls) tls=1; shift ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || { echo "usage: bench/paired.sh [--rounds N] [--tls] OLD_SERVER NEW_SERVER [loadgen args]" >&2; exit 2; }
old=$1 new=$2
shift 2
load=("$@")
((${#load[@]})) || load=(--scenario fanout --clients 1000 --rooms 100 --rate 4 --size 32 --duration 8)

server_args=(--no-tls)
loadgen_tls=()
if [ "$tls" = 1 ]; then
  server_args=(--tls-cert "$bench/results/tls/cert.pem" --tls-key "$bench/results/tls/key.pem")
  loadgen_tls=(--tls)
fi
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

for round in $(seq "$rounds"); do
  servers=() ports=()
  for binary in "$old" "$new"; do
    port=$(free_port)
    XDG_CONFIG_HOME="$work/xdg" "$binary" "${server_args[@]}" --max-per-ip 0 --addr "127.0.0.1:$port" \
      >"$work/server-$port.log" 2>&1 &
    servers+=("$!") ports+=("$port")
    pids+=("$!")
  done
  sleep 0.6
  generators=()
  for i in 0 1; do
    "$loadgen" "${load[@]}" "${loadgen_tls[@]}" --port "${ports[$i]}" --server-pid "${servers[$i]}" \
      >"$work/result-$i.json" 2>/dev/null &
    generators+=("$!")
  done
  wait "${generators[@]}" || true
  python3 - "$work/result-0.json" "$work/result-1.json" "$work/differences" <<'PY'
import json, sys
results = []
for label, path in (("old", sys.argv[1]), ("new", sys.argv[2])):
    try:
        d = json.load(open(path))
    except (OSError, ValueError):
        print(f"round failed for {label}: no result")
        sys.exit(0)
    results.append(d)
    print(f"{label}  cpu/M {d['server_cpu_per_m']:6.2f}  p50 {d['p50_ms']:5.2f} ms  p99 {d['p99_ms']:6.2f} ms  missing {d['missing']}")
difference = results[1]['server_cpu_per_m'] - results[0]['server_cpu_per_m']
print(f"new - old: {difference:+.2f} CPU s per million deliveries")
with open(sys.argv[3], "a") as f:
    f.write(f"{difference / results[0]['server_cpu_per_m']}\n")
PY
  kill "${servers[@]}" 2>/dev/null || true
  wait "${servers[@]}" 2>/dev/null || true
  pids=()
  sleep 0.5
done

python3 - "$work/differences" <<'PY'
import statistics, sys
try:
    differences = [float(line) for line in open(sys.argv[1])]
except OSError:
    differences = []
if differences:
    print(f"median of new - old over {len(differences)} rounds: {100 * statistics.median(differences):+.1f} % CPU per delivery")
PY
