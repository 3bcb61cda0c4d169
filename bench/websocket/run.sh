#!/usr/bin/env bash
# WebSocket echo through httpd + mod_quenlo + mod_brisel, against a minimal epoll TCP echo server,
# both measured by the same draft-76 load client in the same run.
# Usage: bench/websocket/run.sh [SECONDS_PER_POINT]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-5}
./scripts/build >/dev/null
. scripts/lib/httpd.sh
ulimit -n 8192

root=$(mktemp -d /tmp/ws-bench.XXXXXX)
make_server_root "$root"
echo_port=19380
ws_port=19381
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

{
  conf_head "$root" $ws_port +quenlo
  cat <<CONF
DocumentRoot "$root/htdocs"
# Every WebSocket connection keeps one worker thread: room for 1000 of them and more.
ServerLimit 4
ThreadLimit 512
ThreadsPerChild 512
MaxRequestWorkers 2048
StartServers 3
MinSpareThreads 64
MaxSpareThreads 2048
ListenBacklog 2048
<Location /echo>
  Require all granted
  SetHandler websocket-handler
  WebSocketHandler "$build/modules/mod_brisel.so" echo_init
</Location>
CONF
} >"$root/httpd.conf"

"$build/bin/epoll_echo" $echo_port & pids+=($!)
"$httpd" -f "$root/httpd.conf" -DFOREGROUND & pids+=($!)
wait_for_port $ws_port && wait_for_port $echo_port
sleep 1

rate() { sed -n 's/.*rate=\([0-9]*\).*/\1/p'; }
printf '%-12s %-8s %14s %14s %8s\n' connections size "tcp echo/s" "websocket/s" ratio
for size in 30 4096; do
  for conns in 1 100 1000; do
    raw=$("$build/bin/ws_load" --raw --port $echo_port --connections $conns --size $size --seconds "$seconds" | rate)
    ws=$("$build/bin/ws_load" --port $ws_port --path /echo --connections $conns --size $size --seconds "$seconds" | rate)
    ratio=$(awk -v a="$ws" -v b="$raw" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    printf '%-12s %-8s %14s %14s %8s\n' "$conns" "$size" "$raw" "$ws" "$ratio"
  done
done
if grep -E ':(error|crit|alert|emerg)\]' "$root/logs/error.log"; then
  echo "errors in the httpd error log (above)"; exit 1
fi
