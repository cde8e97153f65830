#!/usr/bin/env bash
# HTTP API throughput over loopback.
#
# Starts the node (kelto of a Release build) in a temporary folder with a
# settings.ini that enables HTTP on a free loopback port, drives "/version"
# (three runs, to see that memory stays flat) and "/keys/recover" with wrk,
# then measures a bare cpp-httplib server (bare_http_server, built from
# bench/bare_http_server.cpp) answering the same "/version" body with one
# request per connection, and prints requests per second, latency
# percentiles, failed requests, the node's memory and the ratio of the node's
# "/version" rate to the bare server's.
#
# Usage: bench/http_bench.sh [build-folder] [duration]
#   build-folder  a build made with -DCMAKE_BUILD_TYPE=Release -DKELTO_BUILD_BENCH=ON
#                 (default: build)
#   duration      wrk duration per run (default: 10s)
# Environment: THREADS (wrk threads, default 4), CONNECTIONS (default 32),
#   FRESH_LOGS=1 to move the node's log files aside before each run; by
#   default the log grows across the runs, as it does in service.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
DURATION=${2:-10s}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-32}
KELTO="$BUILD/kelto"
BARE="$BUILD/bare_http_server"

for tool in wrk curl python3 /usr/bin/time; do
  command -v "$tool" > /dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
for program in "$KELTO" "$BARE"; do
  [[ -x "$program" ]] || { echo "missing program: $program (build with -DKELTO_BUILD_BENCH=ON)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/kelto-http-bench-XXXXXX)
TIME_PID=""
NODE_PID=""
BARE_PID=""

cleanup() {
  [[ -n "$BARE_PID" ]] && kill "$BARE_PID" 2> /dev/null || true
  [[ -n "$NODE_PID" ]] && kill "$NODE_PID" 2> /dev/null || true
  [[ -n "$TIME_PID" ]] && wait "$TIME_PID" 2> /dev/null || true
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

# Runs wrk against $2 (more wrk arguments after it); the output goes to $WORK/$1.txt.
run_wrk() {
  local label=$1
  shift
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@" > "$WORK/$label.txt" 2>&1
}

# One summary line of a wrk output file.
summary() {
  python3 - "$WORK/$1.txt" "$1" << 'EOF'
import re, sys
text = open(sys.argv[1]).read()
def find(pattern, default="0"):
    m = re.search(pattern, text)
    return m.group(1) if m else default
rps = find(r"Requests/sec:\s+([\d.]+)")
total = find(r"(\d+) requests in")
pct = {p: find(r"\s%s%%\s+([\d.]+\w+)" % p, "?") for p in ("50", "75", "90", "99")}
non2xx = find(r"Non-2xx or 3xx responses:\s+(\d+)")
sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
errors = sum(int(x) for x in sock.groups()) if sock else 0
print(f"{sys.argv[2]:<16} {float(rps):>10.0f} req/s  requests {total:>8}  "
      f"p50 {pct['50']:>8}  p75 {pct['75']:>8}  p90 {pct['90']:>8}  p99 {pct['99']:>8}  "
      f"non-2xx {non2xx}  socket errors {errors}")
EOF
}

rps_of() {
  sed -n 's/^Requests\/sec:[[:space:]]*\([0-9.]*\).*/\1/p' "$WORK/$1.txt"
}

rss_kb() {
  sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$NODE_PID/status"
}

# --- The node -----------------------------------------------------------------
HTTP_PORT=$(free_port)
PEER_PORT=$(free_port)
cp "$KELTO" "$WORK/kelto"
cat > "$WORK/settings.ini" << EOF
[connections]
listen_to=127.0.0.1:$PEER_PORT
nodes=[]

[http]
enabled=True
port=$HTTP_PORT
EOF

(cd "$WORK" && exec /usr/bin/time -v -o "$WORK/time.txt" "$WORK/kelto" < /dev/null > "$WORK/console.txt" 2>&1) &
TIME_PID=$!
NODE_URL="http://127.0.0.1:$HTTP_PORT"
if ! wait_ready "$NODE_URL/version" "$TIME_PID"; then
  echo "the node did not start; its console:" >&2
  cat "$WORK/console.txt" >&2
  exit 1
fi
NODE_PID=$(pgrep -P "$TIME_PID")

SEED=$(curl -s "$NODE_URL/keys/new" | python3 -c 'import json, sys; print(json.load(sys.stdin)["seed_phrase"])')
cat > "$WORK/recover.lua" << EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"seed_phrase":"$SEED"}'
EOF

echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency, loopback, one request per connection"
echo "node: $KELTO (HTTP port $HTTP_PORT)"
echo "node RSS before load: $(rss_kb) kB"
# Moves the node's log files aside when FRESH_LOGS is set.
fresh_log() {
  [[ "${FRESH_LOGS:-0}" == 1 ]] || return 0
  mkdir -p "$WORK/old-logs"
  find "$WORK/logs" -maxdepth 1 -type f -exec mv -t "$WORK/old-logs" --backup=numbered {} + 2> /dev/null || true
}

echo "log files between runs: $([[ "${FRESH_LOGS:-0}" == 1 ]] && echo moved aside || echo kept)"
for run in 1 2 3; do
  fresh_log
  run_wrk "version-$run" "$NODE_URL/version"
  summary "version-$run"
  echo "node RSS after /version run $run: $(rss_kb) kB"
done
fresh_log
run_wrk "recover" -s "$WORK/recover.lua" "$NODE_URL/keys/recover"
summary "recover"
echo "node RSS after /keys/recover: $(rss_kb) kB"
echo "node RSS high-water mark: $(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$NODE_PID/status") kB"

kill -TERM "$NODE_PID"
wait "$TIME_PID" || true
NODE_PID=""
TIME_PID=""
echo "node peak RSS (/usr/bin/time -v): $(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$WORK/time.txt") kB"
echo "node log lines written: $(find "$WORK/logs" "$WORK/old-logs" -type f -exec cat {} + 2> /dev/null | wc -l)"

# --- The bare server ----------------------------------------------------------
BARE_PORT=$(free_port)
"$BARE" "$BARE_PORT" > /dev/null 2>&1 &
BARE_PID=$!
wait_ready "http://127.0.0.1:$BARE_PORT/version" "$BARE_PID" || { echo "the bare server did not start" >&2; exit 1; }
run_wrk "bare" "http://127.0.0.1:$BARE_PORT/version"
summary "bare"
kill "$BARE_PID" 2> /dev/null || true
wait "$BARE_PID" 2> /dev/null || true
BARE_PID=""

# --- Ratio --------------------------------------------------------------------
python3 - "$(rps_of version-1)" "$(rps_of version-2)" "$(rps_of version-3)" "$(rps_of bare)" << 'EOF'
import sys
node = max(float(x) for x in sys.argv[1:4])
bare = float(sys.argv[4])
ratio = node / bare if bare else 0.0
print(f"node /version (best of 3) / bare server: {node:.0f} / {bare:.0f} = {ratio:.2f} "
      f"({'meets' if ratio >= 0.5 else 'BELOW'} the 0.5 floor)")
EOF
