#!/usr/bin/env bash
# HTTP API throughput over loopback, the node side by side with a bare server.
#
# Starts the node (kelto of a Release build) in a temporary folder with a
# settings.ini that enables HTTP on a free loopback port, and the bare
# cpp-httplib server (bare_http_server, from bench/bare_http_server.cpp) that
# answers the same "/version" body with one request per connection and nothing
# else. Both run for the whole benchmark. Then, in ROUNDS rounds, wrk drives
# "/version" of each in turn (which goes first alternates from round to
# round), so that a change in the machine's load falls on both sides alike.
# For each run it prints requests per second, latency percentiles, failures
# and the server's CPU time per request (user + system, from /proc); at the
# end the median of the per-round ratios node / bare and the median CPU time
# per request of each. Then one wrk run of "/keys/recover", and a memory
# probe: 32 clients at once each post 1 MiB of "[" to "/keys/recover", with the
# node's peak resident memory (VmHWM) before and after.
#
# Usage: bench/http_bench.sh [build-folder] [duration]
#   build-folder  a build made with -DCMAKE_BUILD_TYPE=Release -DKELTO_BUILD_BENCH=ON
#                 (default: build)
#   duration      wrk duration per run (default: 10s)
# Environment: ROUNDS (default 5), THREADS (wrk threads, default 4),
#   CONNECTIONS (default 32). The node logs every request, as in service, and
#   its log grows across the runs. Needs wrk (apt-get install wrk), curl, python3.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
DURATION=${2:-10s}
ROUNDS=${ROUNDS:-5}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-32}
KELTO="$BUILD/kelto"
BARE="$BUILD/bare_http_server"

for tool in wrk curl python3; do
  command -v "$tool" > /dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
for program in "$KELTO" "$BARE"; do
  [[ -x "$program" ]] || { echo "missing program: $program (build with -DKELTO_BUILD_BENCH=ON)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/kelto-http-bench-XXXXXX)
NODE_PID=""
BARE_PID=""

cleanup() {
  [[ -n "$BARE_PID" ]] && kill "$BARE_PID" 2> /dev/null && wait "$BARE_PID" 2> /dev/null || true
  [[ -n "$NODE_PID" ]] && kill "$NODE_PID" 2> /dev/null && wait "$NODE_PID" 2> /dev/null || true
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

# Runs wrk as run $1 against the server of pid $2 at $3 (more wrk arguments
# after it); the output goes to $WORK/$1.txt, the server's CPU ticks to $WORK/$1.cpu.
run_wrk() {
  local label=$1 pid=$2
  shift 2
  local before
  before=$(cpu_ticks "$pid")
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@" > "$WORK/$label.txt" 2>&1
  echo $(($(cpu_ticks "$pid") - before)) > "$WORK/$label.cpu"
}

# One summary line of a run; with a second argument, also the ratio of its
# rate to that run's.
summary() {
  python3 - "$WORK" "$1" "$(getconf CLK_TCK)" << 'EOF'
import re, sys
work, label, tck = sys.argv[1], sys.argv[2], int(sys.argv[3])
text = open(f"{work}/{label}.txt").read()
def find(pattern, default="0"):
    m = re.search(pattern, text)
    return m.group(1) if m else default
rps = float(find(r"Requests/sec:\s+([\d.]+)"))
total = int(find(r"(\d+) requests in"))
pct = {p: find(r"\s%s%%\s+([\d.]+\w+)" % p, "?") for p in ("50", "90", "99")}
non2xx = find(r"Non-2xx or 3xx responses:\s+(\d+)")
sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
errors = sum(int(x) for x in sock.groups()) if sock else 0
cpu_us = int(open(f"{work}/{label}.cpu").read()) * 1e6 / tck / total if total else 0.0
open(f"{work}/{label}.sum", "w").write(f"{rps} {cpu_us}\n")
print(f"{label:<12} {rps:>9.0f} req/s  p50 {pct['50']:>8}  p90 {pct['90']:>8}  p99 {pct['99']:>8}  "
      f"CPU {cpu_us:>6.1f} us/req  non-2xx {non2xx}  socket errors {errors}")
EOF
}

# --- Both servers ---------------------------------------------------------------
HTTP_PORT=$(free_port)
PEER_PORT=$(free_port)
BARE_PORT=$(free_port)
cp "$KELTO" "$WORK/kelto"
cat > "$WORK/settings.ini" << EOF
[connections]
listen_to=127.0.0.1:$PEER_PORT
nodes=[]

[http]
enabled=True
port=$HTTP_PORT
EOF

(cd "$WORK" && exec "$WORK/kelto" < /dev/null > "$WORK/console.txt" 2>&1) &
NODE_PID=$!
NODE_URL="http://127.0.0.1:$HTTP_PORT"
if ! wait_ready "$NODE_URL/version" "$NODE_PID"; then
  echo "the node did not start; its console:" >&2
  cat "$WORK/console.txt" >&2
  exit 1
fi
"$BARE" "$BARE_PORT" > /dev/null 2>&1 &
BARE_PID=$!
BARE_URL="http://127.0.0.1:$BARE_PORT"
wait_ready "$BARE_URL/version" "$BARE_PID" || { echo "the bare server did not start" >&2; exit 1; }

echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency, loopback, one request per connection, $ROUNDS rounds"
echo "node: $KELTO (HTTP port $HTTP_PORT), log on; bare server: $BARE"
echo "node RSS before load: $(status_kb "$NODE_PID" VmRSS) kB"

for round in $(seq 1 "$ROUNDS"); do
  if ((round % 2)); then order="node bare"; else order="bare node"; fi
  for side in $order; do
    if [[ $side == node ]]; then
      run_wrk "node-$round" "$NODE_PID" "$NODE_URL/version"
    else
      run_wrk "bare-$round" "$BARE_PID" "$BARE_URL/version"
    fi
    summary "$side-$round"
  done
done
echo "node RSS after the /version rounds: $(status_kb "$NODE_PID" VmRSS) kB"

python3 - "$WORK" "$ROUNDS" << 'EOF'
import statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
def read(label):
    rps, cpu = open(f"{work}/{label}.sum").read().split()
    return float(rps), float(cpu)
node = [read(f"node-{r}") for r in range(1, rounds + 1)]
bare = [read(f"bare-{r}") for r in range(1, rounds + 1)]
ratios = [n[0] / b[0] for n, b in zip(node, bare) if b[0]]
print("ratios node / bare per round: " + " ".join(f"{r:.2f}" for r in ratios))
median = statistics.median(ratios)
print(f"median ratio node /version / bare server: {median:.2f} "
      f"({'meets' if median >= 0.75 else 'BELOW'} the 0.75 target)")
print(f"median CPU per request: node {statistics.median(n[1] for n in node):.1f} us, "
      f"bare server {statistics.median(b[1] for b in bare):.1f} us")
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
echo "node log lines written: $(find "$WORK/logs" -type f -exec cat {} + 2> /dev/null | wc -l)"
