#!/usr/bin/env bash
# HTTP API throughput over loopback, the node side by side with a bare server.
#
# Starts the node (kelto of a Release build) in a temporary folder with a
# settings.ini that enables HTTP on a free loopback port, and the bare
# cpp-httplib server (bare_http_server, from bench/bare_http_server.cpp) that
# answers the same "/version" body with one request per connection and nothing
# else, on a pool of as many threads as there are connections: the node serves
# each connection on a thread of its own, so the bare server gets the threads
# the node runs under this load. With BASELINE set, a second node (the kelto
# of that build folder, e.g. the build before a change) runs beside them in a
# folder of its own. All run
# for the whole benchmark. Then, in ROUNDS rounds, wrk drives "/version" of
# each in turn (the order rotates from round to round), so that a change in
# the machine's load falls on every side alike, once per client mode:
#   keepalive  wrk's own requests, which ask to keep the connection; both
#              servers answer one request per connection and close it, and
#              wrk connects again
#   close      every request says "Connection: close"
# For each run it prints requests per second, latency percentiles, failures,
# the server's CPU time per request (user + system, from /proc) and its
# threads halfway through the run; at the
# end, per mode and per node, the medians of the per-round ratios to the bare
# server (rate and CPU time per request), the median p99 and CPU time per
# request of each side, and whether the node meets the targets (at least 0.8
# of the bare server's rate, at most 1.5 times its CPU time per request).
# Then one wrk run of "/keys/recover", and a memory probe: 32 clients at once
# each post 1 MiB of "[" to "/keys/recover", with the node's peak resident
# memory (VmHWM) before and after.
#
# Usage: bench/http_bench.sh [build-folder] [duration]
#   build-folder  a build made with -DCMAKE_BUILD_TYPE=Release -DKELTO_BUILD_BENCH=ON
#                 (default: build)
#   duration      wrk duration per run (default: 10s)
# Environment: ROUNDS (default 5), THREADS (wrk threads, default 4),
#   CONNECTIONS (default 32), BARE_THREADS (the bare server's pool, default
#   CONNECTIONS), MODES (default "keepalive close"), BASELINE (a
#   second build folder with a kelto, default none). The nodes log every
#   request, as in service, and their logs grow across the runs. Needs wrk
#   (apt-get install wrk), curl, python3.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
DURATION=${2:-10s}
ROUNDS=${ROUNDS:-5}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-32}
BARE_THREADS=${BARE_THREADS:-$CONNECTIONS}
MODES=${MODES:-keepalive close}
KELTO="$BUILD/kelto"
BARE="$BUILD/bare_http_server"
BASE_KELTO=""
if [[ -n "${BASELINE:-}" ]]; then BASE_KELTO="$(cd "$BASELINE" && pwd)/kelto"; fi

for tool in wrk curl python3; do
  command -v "$tool" > /dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
for program in "$KELTO" "$BARE" $BASE_KELTO; do
  [[ -x "$program" ]] || { echo "missing program: $program (build with -DKELTO_BUILD_BENCH=ON)" >&2; exit 1; }
done
for mode in $MODES; do
  [[ $mode == keepalive || $mode == close ]] || { echo "unknown mode: $mode" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/kelto-http-bench-XXXXXX)
PIDS=()

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2> /dev/null && wait "$pid" 2> /dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until GET $1 answers; $2 is the pid that must stay alive meanwhile.
wait_ready() {
  local url=$1 pid=$2
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "$url" && return 0
    kill -0 "$pid" 2> /dev/null || return 1
    sleep 0.1
  done
  return 1
}

# CPU time of a process so far, in clock ticks (user + system, all threads).
cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

status_kb() {
  sed -n "s/^$2:[[:space:]]*\([0-9]*\).*/\1/p" "/proc/$1/status"
}

# Runs wrk as run $1 against the server of pid $2 (more wrk arguments after
# it); the output goes to $WORK/$1.txt, the server's CPU ticks to $WORK/$1.cpu
# and its threads halfway through to $WORK/$1.threads.
run_wrk() {
  local label=$1 pid=$2
  shift 2
  local before half
  before=$(cpu_ticks "$pid")
  half=$(python3 -c 'import re, sys; m = re.fullmatch(r"([\d.]+)([smh]?)", sys.argv[1]); '\
'print(float(m.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600}[m.group(2)] / 2 if m else 1)' "$DURATION")
  (sleep "$half"; status_kb "$pid" Threads > "$WORK/$label.threads") &
  local sampler=$!
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@" > "$WORK/$label.txt" 2>&1
  echo $(($(cpu_ticks "$pid") - before)) > "$WORK/$label.cpu"
  wait "$sampler" || true
}

# One summary line of a run; it also keeps the rate, the CPU time per request
# and the p99 in milliseconds in $WORK/$1.sum.
summary() {
  python3 - "$WORK" "$1" "$(getconf CLK_TCK)" << 'EOF'
import re, sys
work, label, tck = sys.argv[1], sys.argv[2], int(sys.argv[3])
text = open(f"{work}/{label}.txt").read()
def find(pattern, default="0"):
    m = re.search(pattern, text)
    return m.group(1) if m else default
def ms(value):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", value)
    return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)] if m else float("nan")
rps = float(find(r"Requests/sec:\s+([\d.]+)"))
total = int(find(r"(\d+) requests in"))
pct = {p: find(r"\s%s%%\s+([\d.]+\w+)" % p, "?") for p in ("50", "90", "99")}
non2xx = find(r"Non-2xx or 3xx responses:\s+(\d+)")
sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
errors = sum(int(x) for x in sock.groups()) if sock else 0
cpu_us = int(open(f"{work}/{label}.cpu").read()) * 1e6 / tck / total if total else 0.0
try:
    threads = open(f"{work}/{label}.threads").read().strip() or "?"
except OSError:
    threads = "?"
open(f"{work}/{label}.sum", "w").write(f"{rps} {cpu_us} {ms(pct['99'])}\n")
print(f"{label:<18} {rps:>9.0f} req/s  p50 {pct['50']:>8}  p90 {pct['90']:>8}  p99 {pct['99']:>8}  "
      f"CPU {cpu_us:>6.1f} us/req  threads {threads:>3}  non-2xx {non2xx}  socket errors {errors}")
EOF
}

# Starts the node $1 in the folder $2 with HTTP on port $3 and its peer port
# $4; sets STARTED to its pid.
start_node() {
  local program=$1 folder=$2 http_port=$3 peer_port=$4
  mkdir -p "$folder"
  cp "$program" "$folder/kelto"
  cat > "$folder/settings.ini" << EOF
[connections]
listen_to=127.0.0.1:$peer_port
nodes=[]

[http]
enabled=True
port=$http_port
EOF
  (cd "$folder" && exec "$folder/kelto" < /dev/null > "$folder/console.txt" 2>&1) &
  STARTED=$!
  PIDS+=("$STARTED")
  if ! wait_ready "http://127.0.0.1:$http_port/version" "$STARTED"; then
    echo "the node $program did not start; its console:" >&2
    cat "$folder/console.txt" >&2
    exit 1
  fi
}

# --- The servers ------------------------------------------------------------------
declare -A PID_OF URL_OF
SIDES=(node bare)
HTTP_PORT=$(free_port)
start_node "$KELTO" "$WORK/node" "$HTTP_PORT" "$(free_port)"
NODE_PID=$STARTED
NODE_URL="http://127.0.0.1:$HTTP_PORT"
PID_OF[node]=$NODE_PID
URL_OF[node]=$NODE_URL
if [[ -n "$BASE_KELTO" ]]; then
  BASE_PORT=$(free_port)
  start_node "$BASE_KELTO" "$WORK/base" "$BASE_PORT" "$(free_port)"
  PID_OF[base]=$STARTED
  URL_OF[base]="http://127.0.0.1:$BASE_PORT"
  SIDES+=(base)
fi
BARE_PORT=$(free_port)
"$BARE" "$BARE_PORT" "$BARE_THREADS" > /dev/null 2>&1 &
PID_OF[bare]=$!
PIDS+=("${PID_OF[bare]}")
URL_OF[bare]="http://127.0.0.1:$BARE_PORT"
wait_ready "${URL_OF[bare]}/version" "${PID_OF[bare]}" || { echo "the bare server did not start" >&2; exit 1; }

echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency, loopback, one request per connection," \
  "modes: $MODES, $ROUNDS rounds"
echo "node: $KELTO (HTTP port $HTTP_PORT), log on; bare server: $BARE, $BARE_THREADS threads"
if [[ -n "$BASE_KELTO" ]]; then echo "base: $BASE_KELTO (HTTP port $BASE_PORT), log on"; fi
echo "node RSS before load: $(status_kb "$NODE_PID" VmRSS) kB"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

for round in $(seq 1 "$ROUNDS"); do
  # The order rotates, so that each side goes first in turn.
  first=$(((round - 1) % ${#SIDES[@]}))
  for side in "${SIDES[@]:$first}" "${SIDES[@]:0:$first}"; do
    for mode in $MODES; do
      if [[ $mode == close ]]; then
        run_wrk "$side-$mode-$round" "${PID_OF[$side]}" -H "Connection: close" "${URL_OF[$side]}/version"
      else
        run_wrk "$side-$mode-$round" "${PID_OF[$side]}" "${URL_OF[$side]}/version"
      fi
      summary "$side-$mode-$round"
    done
  done
done
echo "node RSS after the /version rounds: $(status_kb "$NODE_PID" VmRSS) kB"

python3 - "$WORK" "$ROUNDS" "${SIDES[*]}" "$MODES" << 'EOF'
import statistics, sys
work, rounds, sides, modes = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(), sys.argv[4].split()
def read(label):
    rps, cpu, p99 = open(f"{work}/{label}.sum").read().split()
    return float(rps), float(cpu), float(p99)
for mode in modes:
    runs = {side: [read(f"{side}-{mode}-{r}") for r in range(1, rounds + 1)] for side in sides}
    print(f"--- {mode}: medians over {rounds} rounds")
    for side in sides:
        print(f"{side:<5} {statistics.median(x[0] for x in runs[side]):>8.0f} req/s  "
              f"CPU {statistics.median(x[1] for x in runs[side]):>6.1f} us/req  "
              f"p99 {statistics.median(x[2] for x in runs[side]):>6.2f} ms")
    for side in sides:
        if side == "bare":
            continue
        pairs = [(n, b) for n, b in zip(runs[side], runs["bare"]) if b[0] and b[1]]
        rate = [n[0] / b[0] for n, b in pairs]
        cpu = [n[1] / b[1] for n, b in pairs]
        print(f"{side} / bare per round: rate " + " ".join(f"{x:.2f}" for x in rate) +
              ", CPU per request " + " ".join(f"{x:.2f}" for x in cpu))
        r, c = statistics.median(rate), statistics.median(cpu)
        print(f"{side} / bare median: rate {r:.2f} ({'meets' if r >= 0.8 else 'BELOW'} the 0.8 target), "
              f"CPU per request {c:.2f} ({'meets' if c <= 1.5 else 'ABOVE'} the 1.5 target)")
EOF

SEED=$(curl -s "$NODE_URL/keys/new" | python3 -c 'import json, sys; print(json.load(sys.stdin)["seed_phrase"])')
cat > "$WORK/recover.lua" << EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"seed_phrase":"$SEED"}'
EOF
run_wrk "recover" "$NODE_PID" -s "$WORK/recover.lua" "$NODE_URL/keys/recover"
summary "recover"
echo "node RSS after /keys/recover: $(status_kb "$NODE_PID" VmRSS) kB"

# --- Memory under deeply nested bodies --------------------------------------------
echo "node peak RSS before the nesting probe: $(status_kb "$NODE_PID" VmHWM) kB"
python3 - "$HTTP_PORT" << 'EOF'
import socket, sys, threading
port = int(sys.argv[1])
body = b"[" * (1 << 20)
statuses = []
def post():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /keys/recover HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    s.close()
    statuses.append(answer.split(b" ", 2)[1].decode())
threads = [threading.Thread(target=post) for _ in range(32)]
for t in threads: t.start()
for t in threads: t.join()
print("32 parallel 1 MiB bodies of '[': statuses " + ", ".join(sorted(set(statuses))))
EOF
echo "node peak RSS after the nesting probe: $(status_kb "$NODE_PID" VmHWM) kB"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "node log lines written: $(find "$WORK/node/logs" -type f -exec cat {} + 2> /dev/null | wc -l)"
