#!/usr/bin/env bash
# Capacity: many idle WebSocket connections (50,000 by default) held by one httpd (mod_quenlo +
# mod_brisel) while 100 other connections echo, measured by ws_capacity: memory, threads and descriptors
# per idle connection over the server's baseline (summed over its children), the busy echo rate against
# the plain TCP echo floor (epoll_echo) in the same run, and every 20th idle connection echoing at the end.
# Usage: bench/websocket/capacity.sh [SECONDS]   (default 10: each busy run)
#   IDLE (50000), BUSY (100), SIZE (30), PROTOCOL (rfc6455 | draft76), STACK (ThreadStackSize, 262144),
#   ECHO_EVERY (20), HOLD (seconds to keep the idle connections open after measuring), END (graceful,
#   graceful-stop or stop: then signal the server and time how the idle connections hear their end).
#   Server sizing: no child holds more than FD_LIMIT (19000) descriptors at FDS_PER_CONNECTION (4: the
#   thread per connection) each. THREADS per child defaults to one worker per connection a child may hold;
#   a module that parks idle connections needs few (THREADS=64), and AsyncRequestWorkerFactor (FACTOR)
#   is then set so that the event MPM admits no more connections to a child than its descriptors allow.
#   CHILDREN is derived from those; SOURCES (client addresses 127.0.0.2...) and CLIENTS (client
#   processes) from IDLE.
#   LOCATION_CONF and SERVER_CONF add directives to httpd's configuration (servers.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-10}
idle=${IDLE:-50000}
busy=${BUSY:-100}
stack=${STACK:-262144}
./scripts/build >/dev/null
. scripts/lib/httpd.sh
. bench/websocket/servers.sh

# One process may hold at most the hard limit of descriptors (20,000 here): the server's children and
# the client's processes each stay below it.
hard=$(ulimit -Hn)
fd_limit=${FD_LIMIT:-19000}
[ "$hard" = unlimited ] || [ "$fd_limit" -le "$hard" ] || fd_limit=$hard
ulimit -n "$fd_limit"
per_child=$(((fd_limit - 256) / ${FDS_PER_CONNECTION:-4}))
# What the children hold together: the idle and busy connections, and the handshakes in flight.
total=$((idle + busy + 512))
threads=${THREADS:-$per_child}
[ "$threads" -le "$per_child" ] || threads=$per_child
# The event MPM admits connections to a child while it holds fewer than ThreadsPerChild + idle workers x
# AsyncRequestWorkerFactor: with every worker idle, threads x (1 + factor) connections.
factor=${FACTOR:-$((per_child / threads - 1))}
[ "$factor" -ge 1 ] || factor=1
admitted=$((threads * (1 + factor)))
[ "$admitted" -le "$per_child" ] || admitted=$per_child
children=${CHILDREN:-$(((total + admitted - 1) / admitted))}
workers=$((children * threads))
if [ -z "${THREADS:-}" ] && [ "$workers" -lt "$total" ]; then
  echo "capacity: $workers workers cannot hold $idle idle and $busy busy connections"; exit 1
fi
# The listen queue takes the bursts of connections the client opens (512 in flight at a time).
somaxconn=$(cat /proc/sys/net/core/somaxconn)
[ "$somaxconn" -ge 4096 ] || sysctl -qw net.core.somaxconn=4096 || echo "capacity: net.core.somaxconn is $somaxconn"

ws_server_root ws-capacity
echo_port=$(free_port 19390)
ws_port=$(free_port 19391)
# Every child started at once with all its threads, none reaped while the connections are idle, so
# that the baseline already holds every thread. Fewer spare threads than workers, or httpd warns of
# running out of them as soon as a few are busy.
min_spare=$((workers / 4 < 64 ? workers / 4 : 64))
ws_echo_conf "$ws_port" <<CONF
ServerLimit $children
ThreadLimit $threads
ThreadsPerChild $threads
MaxRequestWorkers $workers
AsyncRequestWorkerFactor $factor
StartServers $children
MinSpareThreads $min_spare
MaxSpareThreads $workers
ThreadStackSize $stack
ListenBacklog 4096
CONF
ws_start_servers "$echo_port" "$ws_port"
# Wait until every child runs all its threads.
expected=$((workers + children))
for _ in $(seq 240); do
  have=$(ps -L --ppid "$server" --no-headers 2>/dev/null | wc -l)
  [ "$have" -ge "$expected" ] && break
  sleep 0.5
done
sleep 2
echo "$("$httpd" -v | head -1), event MPM, $children children x $threads threads (configured workers $workers)," \
  "AsyncRequestWorkerFactor $factor, ThreadStackSize $stack, descriptors per process at most $fd_limit"
echo "$idle idle + $busy busy connections, ${SIZE:-30}-byte messages, $seconds s per busy run; $(uptime)"
sources=()
[ -z "${SOURCES:-}" ] || sources=(--sources "$SOURCES")
clients=()
[ -z "${CLIENTS:-}" ] || clients=(--processes "$CLIENTS")
"$build/bin/ws_capacity" --port "$ws_port" --raw-port "$echo_port" --server-pid "$server" --path /echo \
  --protocol "${PROTOCOL:-rfc6455}" --idle "$idle" --busy "$busy" --size "${SIZE:-30}" --seconds "$seconds" \
  --echo-every "${ECHO_EVERY:-20}" --hold "${HOLD:-0}" ${END:+--end "$END"} "${sources[@]}" "${clients[@]}" && status=0 || status=$?
echo "load after the run: $(uptime)"
ws_log_errors
exit $status
