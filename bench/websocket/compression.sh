#!/usr/bin/env bash
# permessage-deflate: mod_quenlo (WebSocketCompression On, event MPM, connections parked) against npm ws with
# perMessageDeflate, in the same run, with the same npm ws client (peers/deflate_load.js):
#   echo of a 64 KiB JSON-like text: round trips per second and bytes on the wire per round trip;
#   memory per idle compressed connection: 1,000 connections that each echoed one 1 KiB message, then idle
#   (the servers' resident memory before and after, divided by 1,000).
# Usage: bench/websocket/compression.sh [SECONDS]   (default 5 per rate measurement)
#   CONNECTIONS (default 10) for the rate; IDLE (default 1000) for the memory.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-5}
connections=${CONNECTIONS:-10}
idle=${IDLE:-1000}
bench/websocket/install-peers
[ -n "${NO_BUILD:-}" ] || ./scripts/build >/dev/null  # NO_BUILD=1: the build dir is up to date
. scripts/lib/httpd.sh
ulimit -n 8192

# same shape as bench/websocket/counters_cost.sh: each benchmark writes its server's whole configuration
# itself, so the setup that a figure was taken with reads in one place.
root=$(mktemp -d /tmp/ws-deflate-bench.XXXXXX)
make_server_root "$root"
ws_port=$(free_port 19391)
node_port=$(free_port 19392)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

{
  conf_head "$root" "$ws_port" +quenlo
  cat <<CONF
DocumentRoot "$root/htdocs"
# One child, so that its memory is the connections' memory; the event MPM counts parked connections
# against its workers, so there is a thread for each (all started before the baseline is taken).
ServerLimit 1
StartServers 1
ThreadLimit $((idle + 100))
ThreadsPerChild $((idle + 100))
MaxRequestWorkers $((idle + 100))
MinSpareThreads 64
MaxSpareThreads $((idle + 100))
ListenBacklog 2048
<Location /echo>
  Require all granted
  SetHandler websocket-handler
  WebSocketHandler "$build/modules/mod_brisel.so" echo_init
  WebSocketCompression On
</Location>
<Location /plain>
  Require all granted
  SetHandler websocket-handler
  WebSocketHandler "$build/modules/mod_brisel.so" echo_init
</Location>
CONF
} >"$root/httpd.conf"

"$httpd" -f "$root/httpd.conf" -DFOREGROUND & pids+=($!)
node bench/websocket/peers/ws_deflate_echo.js "$node_port" & node_pid=$!; pids+=($node_pid)
node bench/websocket/peers/ws_echo.js "$((node_port + 1))" & plain_pid=$!; pids+=($plain_pid)
for port in "$ws_port" "$node_port" "$((node_port + 1))"; do wait_for_port "$port"; done
sleep 1
load() { node bench/websocket/peers/deflate_load.js "$@"; }

echo "$("$httpd" -v | head -1), event MPM (1 child); npm ws $(node -p 'require("./bench/websocket/peers/node_modules/ws/package.json").version'); $(nproc) cores; $(uptime)"
echo "--- echo of a 64 KiB JSON-like text, $connections connections, ${seconds} s each, taking turns (2 rounds)"
for round in 1 2; do
  echo "quenlo  $(load rate "ws://127.0.0.1:$ws_port/echo" "$seconds" "$connections" 65536)"
  echo "npm ws  $(load rate "ws://127.0.0.1:$node_port/" "$seconds" "$connections" 65536)"
done
echo "quenlo, uncompressed  $(load rate "ws://127.0.0.1:$ws_port/plain" "$seconds" "$connections" 65536)"

# Resident kilobytes of a server: httpd's children, or the Node process.
rss_kb() {
  local total=0 pid
  for pid in "$@"; do total=$((total + $(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status"))); done
  echo "$total"
}
httpd_children() { pgrep -P "$(cat "$root/run/httpd.pid")" | tr '\n' ' '; }
idle_memory() {  # NAME URL PID...
  local name=$1 url=$2
  shift 2
  local before after out=$root/idle.out
  before=$(rss_kb "$@")
  load idle "$url" "$idle" < <(sleep 3600) >"$out" & local client=$!
  for _ in $(seq 600); do grep -q ready "$out" && break; sleep 0.1; done
  sleep 2
  after=$(rss_kb "$@")
  printf '%-22s %s  before %d KiB, after %d KiB: %d bytes per connection\n' "$name" "$(cat "$out")" "$before" "$after" \
    $(( (after - before) * 1024 / idle ))
  kill "$client"; wait "$client" 2>/dev/null || true
  sleep 2
}
echo "--- memory per idle connection, $idle connections (resident memory of the server's processes)"
idle_memory "quenlo, compressed" "ws://127.0.0.1:$ws_port/echo" $(httpd_children)
idle_memory "quenlo, uncompressed" "ws://127.0.0.1:$ws_port/plain" $(httpd_children)
idle_memory "npm ws, compressed" "ws://127.0.0.1:$node_port/" "$node_pid"
idle_memory "npm ws, uncompressed" "ws://127.0.0.1:$((node_port + 1))/" "$plain_pid"
if grep -E '\[(error|crit|alert|emerg)\]|exit signal' "$root/logs/error.log"; then
  echo "errors in the httpd error log (above)"; exit 1
fi
