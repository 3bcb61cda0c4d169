#!/usr/bin/env bash
# Capacity: 10,000 idle WebSocket connections held by one httpd (mod_quenlo + mod_brisel) while 100 other
# connections echo, measured by ws_capacity: memory per idle connection over the server's baseline, the
# busy echo rate against the plain TCP echo floor (epoll_echo) in the same run, and a sample of the idle
# connections echoing at the end.
# Usage: bench/websocket/capacity.sh [SECONDS]   (default 10: each busy run)
#   IDLE (10000), BUSY (100), SIZE (30), PROTOCOL (rfc6455 | draft76), STACK (ThreadStackSize, 262144),
#   CHILDREN (11) x THREADS (1000 per child) workers in all, SOURCES (4 client addresses 127.0.0.2...),
#   HOLD (seconds to keep the idle connections open after measuring, for a look at the server).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-10}
idle=${IDLE:-10000}
busy=${BUSY:-100}
children=${CHILDREN:-11}
threads=${THREADS:-1000}
stack=${STACK:-262144}
./scripts/build >/dev/null
. scripts/lib/httpd.sh

# Every connection is one descriptor in the client, and two in its httpd child (the socket and the
# eventfd that wakes its loop); the limit is per process, so the larger of the two needs counts.
client_need=$((idle + 3 * busy + 256))
child_need=$((2 * threads + 256))
need=$((client_need > child_need ? client_need : child_need))
ulimit -n "$need" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt "$need" ]; then
  echo "capacity: need $need open files, the hard limit is $(ulimit -Hn) (raise it in limits.conf or systemd)"; exit 1
fi
workers=$((children * threads))
if [ "$workers" -lt $((idle + 2 * busy)) ]; then
  echo "capacity: $workers workers cannot hold $idle idle and $busy busy connections"; exit 1
fi
# The listen queue takes the bursts of connections the client opens (256 in flight at a time).
somaxconn=$(cat /proc/sys/net/core/somaxconn)
[ "$somaxconn" -ge 4096 ] || sysctl -qw net.core.somaxconn=4096 || echo "capacity: net.core.somaxconn is $somaxconn"

root=$(mktemp -d /tmp/ws-capacity.XXXXXX)
make_server_root "$root"
echo_port=$(free_port 19390)
ws_port=$(free_port 19391)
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
# One worker thread per WebSocket connection: every child started at once with all its threads, none
# reaped while the connections are idle, so that the baseline already holds every thread.
ServerLimit $children
ThreadLimit $threads
ThreadsPerChild $threads
MaxRequestWorkers $workers
StartServers $children
MinSpareThreads 64
MaxSpareThreads $workers
ThreadStackSize $stack
ListenBacklog 4096
<Location /echo>
  Require all granted
  SetHandler websocket-handler
  WebSocketHandler "$build/modules/mod_brisel.so" echo_init
</Location>
CONF
} >"$root/httpd.conf"

"$build/bin/epoll_echo" "$echo_port" & pids+=($!)
"$httpd" -f "$root/httpd.conf" -DFOREGROUND & server=$!
pids+=("$server")
wait_for_port "$ws_port" && wait_for_port "$echo_port"
# Wait until every child runs all its threads.
expected=$((workers + children))
for _ in $(seq 120); do
  have=$(ps -L --ppid "$server" --no-headers 2>/dev/null | wc -l)
  [ "$have" -ge "$expected" ] && break
  sleep 0.5
done
sleep 2
echo "$("$httpd" -v | head -1), event MPM, $children children x $threads threads, ThreadStackSize $stack"
echo "$idle idle + $busy busy connections, ${SIZE:-30}-byte messages, $seconds s per busy run; $(uptime)"
"$build/bin/ws_capacity" --port "$ws_port" --raw-port "$echo_port" --server-pid "$server" --path /echo \
  --protocol "${PROTOCOL:-rfc6455}" --idle "$idle" --busy "$busy" --size "${SIZE:-30}" --seconds "$seconds" \
  --sources "${SOURCES:-4}" --hold "${HOLD:-0}" && status=0 || status=$?
echo "load after the run: $(uptime)"
if grep -E ':(error|crit|alert|emerg)\]' "$root/logs/error.log"; then
  echo "errors in the httpd error log (above)"; exit 1
fi
exit $status
