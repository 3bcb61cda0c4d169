#!/usr/bin/env bash
# WebSocket echo through httpd + mod_quenlo + mod_brisel, against a minimal epoll TCP echo server,
# both measured by the same draft-76 load client in the same run.
# Usage: bench/websocket/run.sh [SECONDS_PER_POINT]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-5}
./scripts/build >/dev/null
build=$(cd "${BUILD_DIR:-build}" && pwd)
httpd=$(apxs -q SBINDIR)/$(apxs -q TARGET)
stock=$(apxs -q LIBEXECDIR)
ulimit -n 8192

root=$(mktemp -d /tmp/ws-bench.XXXXXX)
chmod 755 "$root"
mkdir -p "$root/logs" "$root/run" "$root/htdocs"
echo_port=19380
ws_port=19381
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

user_lines=""
if [ "$(id -u)" -eq 0 ]; then user_lines=$'User www-data\nGroup www-data'; fi
cat >"$root/httpd.conf" <<CONF
ServerRoot "$root"
Listen 127.0.0.1:$ws_port
ServerName 127.0.0.1
PidFile "$root/run/httpd.pid"
DefaultRuntimeDir "$root/run"
ErrorLog "$root/logs/error.log"
LogLevel warn
LoadModule mpm_event_module "$stock/mod_mpm_event.so"
LoadModule authz_core_module "$stock/mod_authz_core.so"
LoadModule quenlo_module "$build/modules/mod_quenlo.so"
$user_lines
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

"$build/bin/epoll_echo" $echo_port & pids+=($!)
"$httpd" -f "$root/httpd.conf" -DFOREGROUND & pids+=($!)
for _ in $(seq 100); do
  "$build/bin/Tavrin" -s 127.0.0.1 -p $ws_port >/dev/null 2>&1 && "$build/bin/Tavrin" -s 127.0.0.1 -p $echo_port >/dev/null 2>&1 && break
  sleep 0.1
done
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
