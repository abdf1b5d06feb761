#!/usr/bin/env bash
# The benchmark in one command: builds what is needed, runs every available contender on
# every scenario in alternating rounds (A B C A B C ...), runs the reference floors, and
# prints a table of medians (min-max); results and a PNG chart go to bench/results/<time>/.
#
#   bench/run.sh [--rounds 3] [--duration 10] [--contenders "quorvel node-ws bun quorvel-1cpu"]
#                [--scenarios "fanout-small fanout-small-2srv fanout-small-2srv-cluster fanout-large fanout-xl
#                              rooms rooms-tls idle idle-tls churn churn-tls"]
#                [--no-floor] [--no-setup]
#
# The contender quorvel-base is another build of the server, named by QUORVEL_BASELINE (a
# path to its binary): before/after comparisons of a change run side by side in one run.
# fanout-small-2srv (quorvel only) runs two servers sharing the room through a redis-server;
# fanout-small-2srv-cluster the same through a Redis Cluster of three masters.
set -euo pipefail
bench="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$bench")"
build="$root/build-bench"

rounds=3
duration=10
contenders="quorvel node-ws bun quorvel-1cpu"
scenarios="fanout-small fanout-small-2srv fanout-small-2srv-cluster fanout-large fanout-xl rooms rooms-tls idle idle-tls churn churn-tls"
floor=1
setup=1
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --contenders) contenders=$2; shift 2 ;;
    --scenarios) scenarios=$2; shift 2 ;;
    --no-floor) floor=0; shift ;;
    --no-setup) setup=0; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

[ "$setup" = 1 ] && "$bench/setup.sh"
out="$bench/results/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out/logs"
runs="$out/runs.jsonl"
cert="$bench/results/tls/cert.pem"
key="$bench/results/tls/key.pem"
export XDG_CONFIG_HOME="$out/xdg"   # the relay's self-signed identity for this run
ulimit -n "$(ulimit -Hn)"
bun="$bench/node_modules/bun/bin/bun.exe"

available=""
for c in $contenders; do
  case "$c" in
    quorvel|quorvel-1cpu) [ -x "$build/quorvel-server" ] && available="$available $c" ;;
    quorvel-base) [ -x "${QUORVEL_BASELINE:-}" ] && available="$available $c" ;;
    node-ws) command -v node >/dev/null && [ -d "$bench/node_modules/ws" ] && available="$available $c" ;;
    bun) "$bun" --version >/dev/null 2>&1 && available="$available $c" ;;
    *) echo "run.sh: unknown contender $c" >&2; exit 2 ;;
  esac
  case " $available " in *" $c "*) ;; *) echo "run.sh: skipping $c (not installed)" >&2 ;; esac
done

port=18000
server_pid=""
extra_pids=()     # more processes of the current run (a second server, Redis), stopped with it
server_args=()    # more arguments for a quorvel server

# next_port: moves `port` on to the next port nothing listens on: other programs of this
# machine (another benchmark, a test suite) may hold some of them.
next_port() {
  port=$((port + 1))
  while ss -Htln "sport = :$port" 2>/dev/null | grep -q .; do port=$((port + 1)); done
}

# own_pid PID: sets started_pid to the program started as PID itself: /proc readings need
# it, not the shell that `cmd &` forks (its /proc/PID/exe reads bash until it has exec'd the
# program, which on a loaded machine takes a while) nor a shell some environments wrap it in
# (then the program is its child). Polls up to 5 s; returns 1 if the program never appears
# or PID is gone.
own_pid() {
  local pid=$1 exe child deadline=$((SECONDS + 5))
  started_pid=""
  while [ "$SECONDS" -le "$deadline" ]; do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
    if [ "${exe##*/}" != bash ]; then started_pid=$pid; return 0; fi
    child=$(pgrep -P "$pid" | head -1 || true)
    if [ -n "$child" ]; then started_pid=$child; return 0; fi
    sleep 0.1
  done
  return 1
}

# await_start NAME LOG TEXT PID: waits until the program just started as PID (see own_pid)
# writes TEXT to LOG. Sets started_pid to what the caller must stop, whether it started or not.
await_start() {
  local name=$1 log=$2 text=$3 launched=$4
  if ! own_pid "$launched"; then
    started_pid=$launched
    echo "run.sh: $name did not start (its process did not appear within 5 s); see $log" >&2
    return 1
  fi
  for _ in $(seq 100); do
    grep -q "$text" "$log" 2>/dev/null && return 0
    kill -0 "$started_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "run.sh: $name did not start; see $log" >&2
  return 1
}

# start_server CONTENDER TLS(0|1): starts it on a fresh port, sets server_pid, waits until
# it listens. The PID is the server process itself (no wrapper), for /proc readings.
start_server() {
  local contender=$1 tls=$2 log="$out/logs/$1-$port.log"
  local peer_tls=()
  [ "$tls" = 1 ] && peer_tls=(--tls-cert "$cert" --tls-key "$key")
  case "$contender" in
    quorvel|quorvel-1cpu|quorvel-base)
      local args=(--max-per-ip 0 --addr "127.0.0.1:$port" "${server_args[@]}")
      [ "$tls" = 1 ] || args+=(--no-tls)
      if [ "$contender" = quorvel-1cpu ]; then
        taskset -c 1 "$build/quorvel-server" "${args[@]}" >"$log" 2>&1 &
      elif [ "$contender" = quorvel-base ]; then
        "$QUORVEL_BASELINE" "${args[@]}" >"$log" 2>&1 &
      else
        "$build/quorvel-server" "${args[@]}" >"$log" 2>&1 &
      fi ;;
    node-ws) node "$bench/peers/node-ws.mjs" --port "$port" "${peer_tls[@]}" >"$log" 2>&1 & ;;
    bun) "$bun" "$bench/peers/bun.mjs" --port "$port" "${peer_tls[@]}" >"$log" 2>&1 & ;;
  esac
  local ok=0
  await_start "$contender" "$log" listening $! && ok=1
  server_pid=$started_pid   # what stop_server ends, started or not
  [ "$ok" = 1 ]
}

stop_server() {
  local pid
  for pid in $server_pid "${extra_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in $server_pid "${extra_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  server_pid=""
  extra_pids=()
}

# start_redis LOG ARGS...: a redis-server on loopback without persistence; its PID in
# started_pid once it accepts connections.
start_redis() {
  local log=$1
  shift
  redis-server --bind 127.0.0.1 --save '' --appendonly no "$@" >"$log" 2>&1 &
  await_start redis-server "$log" "Ready to accept connections" $!
}

# start_two_servers REDIS: two plain quorvel servers sharing rooms through --redis REDIS, on
# fresh ports; server_pid is the first (its port in first_port, the second's in
# second_port), and the second joins extra_pids (which holds Redis's processes already).
start_two_servers() {
  server_args=(--redis "$1")
  local redis_pids=("${extra_pids[@]}")
  next_port
  first_port=$port
  start_server quorvel 0 || { server_args=(); return 1; }
  local first_pid=$server_pid
  extra_pids=("$first_pid" "${redis_pids[@]}")
  next_port
  second_port=$port
  start_server quorvel 0 || { server_args=(); return 1; }
  extra_pids=("$server_pid" "${redis_pids[@]}")
  server_pid=$first_pid
  server_args=()
}

# start_pair: a redis-server and two servers sharing rooms through it (start_two_servers).
start_pair() {
  next_port
  start_redis "$out/logs/redis-$port.log" --port "$port" || { extra_pids=("$started_pid"); return 1; }
  extra_pids=("$started_pid")
  start_two_servers "127.0.0.1:$port"
}

# start_cluster_pair: a Redis Cluster of three masters without replicas (ports and cluster
# bus ports from next_port, node files in the run's directory), and two
# servers given two of its nodes as seeds; returns once each server reached every master.
start_cluster_pair() {
  local nodes=() dir i
  dir=$(mktemp -d "$out/cluster-XXXX")
  extra_pids=()
  for i in 1 2 3; do
    next_port
    local node=$port
    next_port  # its cluster bus
    nodes+=("$node")
    start_redis "$out/logs/redis-$node.log" --port "$node" --dir "$dir" --cluster-enabled yes \
      --cluster-config-file "nodes-$node.conf" --cluster-port "$port" --cluster-node-timeout 5000 \
      || { extra_pids+=("$started_pid"); return 1; }
    extra_pids+=("$started_pid")
  done
  # redis-cli waits for the nodes to meet without end: bounded here.
  if ! timeout 30 redis-cli --cluster create "${nodes[@]/#/127.0.0.1:}" --cluster-replicas 0 --cluster-yes \
         >"$out/logs/redis-cluster-create.log" 2>&1; then
    echo "run.sh: redis-cli --cluster create failed; see $out/logs/redis-cluster-create.log" >&2
    return 1
  fi
  local ok=0
  for _ in $(seq 100); do
    ok=1
    for i in "${nodes[@]}"; do
      redis-cli -p "$i" cluster info 2>/dev/null | grep -q "cluster_state:ok" || ok=0
    done
    [ "$ok" = 1 ] && break
    sleep 0.1
  done
  [ "$ok" = 1 ] || { echo "run.sh: the Redis Cluster did not come up" >&2; return 1; }
  start_two_servers "127.0.0.1:${nodes[0]},127.0.0.1:${nodes[1]}" || return 1
  local log
  for log in "$out/logs/quorvel-$first_port.log" "$out/logs/quorvel-$second_port.log"; do
    ok=0
    for _ in $(seq 100); do
      [ "$(grep -c "redis: connected to" "$log" 2>/dev/null)" -ge 3 ] && { ok=1; break; }
      sleep 0.1
    done
    [ "$ok" = 1 ] || { echo "run.sh: a server did not reach every master; see $log" >&2; return 1; }
  done
}
trap 'stop_server' EXIT

# start_failed: a round whose servers did not come up: says so, and stops what did start.
start_failed() {
  echo "  round $round  $scenario  $contender: FAILED (did not start; see $out/logs)" >&2
  stop_server
}

# loadgen_args SCENARIO: the generator's arguments for a scenario.
loadgen_args() {
  case "$1" in
    fanout-small|fanout-small-2srv|fanout-small-2srv-cluster) echo "--scenario fanout --clients 200 --rooms 1 --rate 4 --size 32 --duration $duration" ;;
    fanout-large) echo "--scenario fanout --clients 1000 --rooms 1 --rate 4 --size 64 --duration $duration" ;;
    fanout-xl) echo "--scenario fanout --clients 1500 --rooms 1 --rate 4 --size 64 --duration $duration" ;;
    rooms) echo "--scenario fanout --clients 2000 --rooms 200 --rate 4 --size 32 --duration $duration" ;;
    # Half the clients of rooms: with 2000 TLS clients the generator needs more than a core.
    rooms-tls) echo "--scenario fanout --clients 1000 --rooms 100 --rate 4 --size 32 --duration $duration --tls" ;;
    idle) echo "--scenario idle --clients 10000 --rooms 100 --concurrency 128" ;;
    idle-tls) echo "--scenario idle --clients 10000 --rooms 100 --concurrency 128 --tls" ;;
    churn) echo "--scenario churn --concurrency 64 --size 32 --duration $duration" ;;
    churn-tls) echo "--scenario churn --concurrency 64 --size 32 --duration $duration --tls" ;;
    *) echo "run.sh: unknown scenario $1" >&2; exit 2 ;;
  esac
}

# record LABEL ROUND JSON: appends one result line with the contender and round.
record() {
  python3 -c 'import json,sys; d=json.loads(sys.argv[3]); d["contender"]=sys.argv[1]; d["round"]=int(sys.argv[2]); print(json.dumps(d))' \
    "$1" "$2" "$3" >>"$runs"
}

echo "bench: results in $out; contenders:$available; $rounds round(s) of $duration s; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  for scenario in $scenarios; do
    for contender in $available; do
      # The one-core variant and fanout-xl are only for the two-cores-versus-one comparison.
      [ "$contender" = quorvel-1cpu ] && [ "$scenario" != fanout-large ] && [ "$scenario" != fanout-xl ] && continue
      [ "$scenario" = fanout-xl ] && [ "${contender#quorvel}" = "$contender" ] && continue
      tls=0
      case "$scenario" in *-tls) tls=1 ;; esac
      more=()
      if [ "${scenario#fanout-small-2srv}" != "$scenario" ]; then
        [ "$contender" = quorvel ] || continue
        if ! command -v redis-server >/dev/null; then
          echo "run.sh: skipping $scenario (no redis-server)" >&2
          continue
        fi
        if [ "$scenario" = fanout-small-2srv-cluster ]; then
          start_cluster_pair || { start_failed; continue; }
        else
          start_pair || { start_failed; continue; }
        fi
        # Client i goes to server i mod 2; the CPU figures add up both servers and Redis.
        more=(--also-port "$second_port")
        for pid in "${extra_pids[@]}"; do more+=(--also-pid "$pid"); done
        target_port=$first_port
      else
        next_port
        start_server "$contender" "$tls" || { start_failed; continue; }
        target_port=$port
      fi
      sleep 0.5
      # shellcheck disable=SC2046
      if result=$("$build/quorvel-loadgen" $(loadgen_args "$scenario") --port "$target_port" "${more[@]}" \
                    --server-pid "$server_pid" --label "$scenario" 2>"$out/logs/loadgen-$scenario-$contender-$round.txt"); then
        record "$contender" "$round" "$result"
        echo "  round $round  $scenario  $contender: done"
      else
        echo "  round $round  $scenario  $contender: FAILED (see logs/loadgen-$scenario-$contender-$round.txt)" >&2
      fi
      stop_server
    done
  done
  if [ "$floor" = 1 ]; then
    for args in "--connections 1000 --batch 1" "--connections 1000 --batch 16" "--connections 200 --batch 1"; do
      # shellcheck disable=SC2086
      record floor "$round" "$("$build/quorvel-floor-write" $args --duration 3)"
    done
    for threads in 1 2; do
      record floor "$round" "$("$build/quorvel-floor-tls" --inproc --threads "$threads" --duration 3 --cert "$cert" --key "$key")"
    done
    next_port
    "$build/quorvel-floor-tls" --serve "$port" --threads 2 --duration $((duration + 30)) --cert "$cert" --key "$key" \
      >"$out/logs/floor-tls.log" 2>&1 &
    server_pid=$!
    own_pid "$server_pid" && server_pid=$started_pid
    sleep 0.5
    if [ -n "$started_pid" ] && result=$("$build/quorvel-loadgen" --scenario churn --raw-tls --concurrency 64 --duration "$duration" \
                  --port "$port" --server-pid "$server_pid" --label churn-tls 2>/dev/null); then
      record floor "$round" "$result"
    fi
    stop_server
    echo "  round $round  floors: done"
  fi
done

if [ ! -s "$runs" ]; then
  echo "bench: no round produced a result; see $out/logs" >&2
  exit 1
fi
python3 "$bench/summarize.py" "$runs" "$out"
if command -v gnuplot >/dev/null; then
  gnuplot "$out/chart.gp" && echo "bench: chart $out/chart.png"
fi
ln -sfn "$(basename "$out")" "$bench/results/latest"
