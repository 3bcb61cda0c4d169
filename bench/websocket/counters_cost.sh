#!/usr/bin/env bash
# What the server-status figures cost per message: echo through two httpds that differ only in whether
# mod_quenlo counts (one built as usual, one with -DQUENLO_TRAFFIC_COUNTERS=OFF into $NOCOUNT_DIR), the
# two taking turns at every point in the same run, reported as a ratio.
# Usage: bench/websocket/counters_cost.sh [SECONDS]   (default 2 per turn)
#   ROUNDS (default 5), CONNECTIONS (default "100 1000"), SIZES (default "30").
#   NOCOUNT_DIR (default build-nocount) is configured and mod_quenlo built there when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-2}
rounds=${ROUNDS:-5}
nocount=${NOCOUNT_DIR:-build-nocount}
. scripts/lib/httpd.sh
[ -x "$build/bin/ws_load" ] || { echo "counters_cost.sh: build ws_load and mod_quenlo first"; exit 1; }
if [ ! -f "$nocount/modules/mod_quenlo.so" ]; then
  cmake -S . -B "$nocount" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENLO_TRAFFIC_COUNTERS=OFF >/dev/null
  cmake --build "$nocount" --target mod_quenlo -j2 >/dev/null
fi
nocount=$(cd "$nocount" && pwd)
ulimit -n 8192

roots=()
cleanup() {
  for root in "${roots[@]}"; do
    [ -f "$root/run/httpd.pid" ] && kill "$(cat "$root/run/httpd.pid")" 2>/dev/null || true
  done
  sleep 1
  for root in "${roots[@]}"; do rm -rf "$root"; done
}
trap cleanup EXIT

# start_server MODULE_DIR: an event-MPM httpd echoing on /echo with that folder's mod_quenlo; prints its port.
start_server() {
  local root port
  root=$(mktemp -d /tmp/ws-cost.XXXXXX)
  roots+=("$root")
  make_server_root "$root"
  port=$(free_port 19390)
  {
    conf_head "$root" "$port"
    cat <<CONF
LoadModule quenlo_module "$1/modules/mod_quenlo.so"
DocumentRoot "$root/htdocs"
ServerLimit 2
StartServers 2
ThreadLimit 512
ThreadsPerChild 512
ListenBacklog 2048
MaxRequestWorkers 1024
<Location /echo>
  Require all granted
  SetHandler websocket-handler
  WebSocketHandler "$build/modules/mod_brisel.so" echo_init
</Location>
CONF
  } >"$root/httpd.conf"
  "$httpd" -f "$root/httpd.conf" -k start
  wait_for_port "$port"
  echo "$port"
}

counted=$(start_server "$build")
uncounted=$(start_server "$nocount")
load() { "$build/bin/ws_load" --seconds "$seconds" --path /echo "$@" | sed -n 's/.*rate=\([0-9]*\).*/\1/p'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)) }'; }
load --port "$counted" --connections 100 --size 30 >/dev/null
load --port "$uncounted" --connections 100 --size 30 >/dev/null
echo "$("$httpd" -v | head -1), event MPM, 2 children; $(nproc) cores; $rounds rounds of $seconds s; $(uptime)"
printf '%5s %5s %10s %10s %8s\n' conns size counted uncounted ratio
for size in ${SIZES:-30}; do
  for conns in ${CONNECTIONS:-100 1000}; do
    with=() without=()
    for round in $(seq "$rounds"); do
      if [ $((round % 2)) -eq 0 ]; then
        with+=("$(load --port "$counted" --connections "$conns" --size "$size")")
        without+=("$(load --port "$uncounted" --connections "$conns" --size "$size")")
      else
        without+=("$(load --port "$uncounted" --connections "$conns" --size "$size")")
        with+=("$(load --port "$counted" --connections "$conns" --size "$size")")
      fi
    done
    a=$(median "${with[@]}")
    b=$(median "${without[@]}")
    printf '%5s %5s %10s %10s %8s\n' "$conns" "$size" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
    echo "  rounds counted: ${with[*]}; uncounted: ${without[*]}"
  done
done
echo "load after the run: $(uptime)"
