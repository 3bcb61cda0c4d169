#!/usr/bin/env bash
# Fan-out: one channel, many subscribers, 64-byte messages. Deliveries per second and the time from
# publish to receipt (p50, p99) through httpd + mod_quenlo + mod_channels (one child, no broker),
# through npm ws with its documented broadcast loop (peers/ws_broadcast.js), and through two httpd
# linked by a Redis broker (subscribers split over both, the publisher on the first), all measured by
# one client (ws_fanout) in the same run, the servers taking turns.
# Usage: bench/websocket/fanout.sh [SECONDS]   (default 3: one server's turn in one round)
#   ROUNDS (3): turns per server and point; each figure is the median of its turns (after a warm-up turn).
#   SUBSCRIBERS ("1000 10000"): the points.
#   WINDOW (2): messages the publisher keeps in flight; a message is done once every subscriber got it.
#   RATE: publish at this many messages per second instead (the window still bounds what is in flight).
#   SERVERS ("quenlo ws redis"): which servers take part.
#   LOCATION_CONF and SERVER_CONF add directives to the httpd's configuration; QUENLO_MODULES loads
#   mod_quenlo.so and mod_channels.so from another build's module directory.
#   PROFILE=N: afterwards, a perf record -g of the broker-less httpd's child while N subscribers get
#   messages (PROFILE_SECONDS, default 5), and where the time goes (PERF_OUT keeps perf.data).
#   NO_BUILD=1 skips the build.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-3}
rounds=${ROUNDS:-3}
window=${WINDOW:-2}
servers=${SERVERS:-quenlo ws redis}
bench/websocket/install-peers
[ -n "${NO_BUILD:-}" ] || ./scripts/build >/dev/null
. scripts/lib/httpd.sh
. bench/websocket/servers.sh
modules=${QUENLO_MODULES:-$build/modules}
[ -x "$build/bin/ws_fanout" ] || { echo "fanout.sh: $build/bin/ws_fanout was not built"; exit 1; }
command -v redis-server >/dev/null || { echo "fanout.sh: redis-server is missing (scripts/install-deps)"; exit 1; }

# Every server and every client process holds one point's subscribers: descriptors up to the hard
# limit (20,000 here), one per parked connection in an httpd child.
hard=$(ulimit -Hn)
fd_limit=${FD_LIMIT:-19000}
[ "$hard" = unlimited ] || [ "$fd_limit" -le "$hard" ] || fd_limit=$hard
ulimit -n "$fd_limit"
somaxconn=$(cat /proc/sys/net/core/somaxconn)
[ "$somaxconn" -ge 4096 ] || sysctl -qw net.core.somaxconn=4096 2>/dev/null || true

# One child per httpd (without a broker a channel reaches the subscribers of one process only), with
# few workers: connections are parked on the child's loops after the handshake. The event MPM admits
# ThreadsPerChild + idle workers x AsyncRequestWorkerFactor connections to a child; the factor lets in
# as many as its descriptors allow, as capacity.sh sizes it.
threads=128
factor=$(((fd_limit - 256) / threads - 1))

ws_server_root ws-fanout
# channels_conf DIR PORT [BROKER_PORT]: an httpd rooted at DIR with mod_channels on /channels.
channels_conf() {
  local dir=$1 port=$2 broker=${3:-}
  make_server_root "$dir"
  {
    conf_head "$dir" "$port"
    echo "LoadModule quenlo_module \"$modules/mod_quenlo.so\""
    echo "DocumentRoot \"$dir/htdocs\""
    conf_one_child "$threads"
    cat <<CONF
ThreadLimit $threads
AsyncRequestWorkerFactor $factor
ListenBacklog 4096
${broker:+WebSocketChannelBroker redis://127.0.0.1:$broker}
${SERVER_CONF:-}
<Location /channels>
  Require all granted
  SetHandler websocket-handler
  WebSocketHandler "$modules/mod_channels.so" channels_init
  WebSocketSendLimit 4194304
${LOCATION_CONF:-}
</Location>
CONF
  } >"$dir/httpd.conf"
}
start_httpd() {
  "$httpd" -f "$1/httpd.conf" -DFOREGROUND & pids+=($!)
}
# child_of DIR: the pid of the one child of the httpd rooted at DIR, once it runs.
child_of() {
  local child="" _
  for _ in $(seq 100); do
    child=$(pgrep -P "$(cat "$1/run/httpd.pid" 2>/dev/null || echo 1)" | head -1) && [ -n "$child" ] && break
    sleep 0.1
  done
  echo "$child"
}

targets=()
httpd_dirs=()
for name in $servers; do
  case $name in
    quenlo)
      quenlo_port=$(free_port 19480)
      channels_conf "$root/quenlo" "$quenlo_port"
      start_httpd "$root/quenlo"
      httpd_dirs+=("$root/quenlo")
      wait_for_port "$quenlo_port"
      targets+=(--server "quenlo:channels:$quenlo_port:/channels:$(child_of "$root/quenlo")")
      ;;
    ws)
      node_port=$(free_port 19481)
      node bench/websocket/peers/ws_broadcast.js "$node_port" & pids+=($!)
      node_pid=$!
      wait_for_port "$node_port"
      targets+=(--server "ws:broadcast:$node_port:/:$node_pid")
      ;;
    redis)
      redis_port=$(free_port 19482)
      mkdir -p "$root/redis"
      # As the tests start it: nothing stored, pub/sub needs nothing kept.
      redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --daemonize no \
        --dir "$root/redis" --logfile "" >"$root/redis/output.log" 2>&1 & pids+=($!)
      linked_pids=$!
      wait_for_port "$redis_port"
      linked=()
      for side in a b; do
        port=$(free_port 19483)
        channels_conf "$root/redis-$side" "$port" "$redis_port"
        start_httpd "$root/redis-$side"
        httpd_dirs+=("$root/redis-$side")
        wait_for_port "$port"
        linked+=("$port")
        linked_pids+=",$(child_of "$root/redis-$side")"
      done
      targets+=(--server "redis:channels:${linked[0]},${linked[1]}:/channels:$linked_pids")
      ;;
    *) echo "fanout.sh: unknown server $name"; exit 2 ;;
  esac
done
sleep 1

load=(--window "$window")
[ -z "${RATE:-}" ] || load+=(--rate "$RATE")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
label() { case $1 in quenlo) echo quenlo ;; ws) echo "npm ws" ;; redis) echo "2x quenlo+redis" ;; esac; }
shape="window of $window messages"
[ -z "${RATE:-}" ] || shape="$RATE messages/s (window $window)"
echo "$("$httpd" -v | head -1), event MPM, 1 child x $threads threads per httpd; $(node --version) ws" \
  "$(node -p 'require("./bench/websocket/peers/node_modules/ws/package.json").version'); $(redis-server --version | awk '{ print $3 }')"
echo "one channel, 64-byte text messages, $shape; $rounds rounds of $seconds s per point and server; $(nproc) cores; $(uptime)"
# CPU: per cent of one core during the turns (the client's process for that server; the server's
# processes: httpd's child, node, or both httpd children and redis-server). On a shared machine the
# rates follow the share of the cores each process gets; deliveries per second of the server's CPU
# time ("per cpu-s") does not.
printf '%6s | %-16s %12s %7s %9s %9s %7s %7s %10s | %5s %5s %5s\n' subs server "deliveries/s" "msgs/s" "p50 us" \
  "p99 us" "cpu cl" "cpu sv" "per cpu-s" lost disord ended
status=0
declare -A rate p99 per_cpu
for subscribers in ${SUBSCRIBERS:-1000 10000}; do
  out=$("$build/bin/ws_fanout" --subscribers "$subscribers" --seconds "$seconds" --rounds "$rounds" \
    "${load[@]}" "${targets[@]}") || { code=$?; [ "$code" -eq 3 ] || exit "$code"; status=1; }
  while read -r name deliveries p50 p99_us client_cpu server_cpu _ lost disordered ended; do
    [ -n "$name" ] || continue
    rate[$name]=$deliveries
    p99[$name]=$p99_us
    per_cpu[$name]=$(awk -v d="$deliveries" -v c="$server_cpu" 'BEGIN { printf "%.0f", (c > 0 ? d * 100 / c : 0) }')
    printf '%6s | %-16s %12s %7s %9s %9s %6s%% %6s%% %10s | %5s %5s %5s\n' "$subscribers" "$(label "$name")" \
      "$deliveries" "$(awk -v d="$deliveries" -v n="$subscribers" 'BEGIN { printf "%.0f", d / n }')" "$p50" "$p99_us" \
      "$client_cpu" "$server_cpu" "${per_cpu[$name]}" "$lost" "$disordered" "$ended"
  done <<<"$out"
  if [ -n "${rate[quenlo]:-}" ] && [ -n "${rate[ws]:-}" ]; then
    echo "       | quenlo/ws: deliveries/s $(ratio "${rate[quenlo]}" "${rate[ws]}"), per cpu-s" \
      "$(ratio "${per_cpu[quenlo]}" "${per_cpu[ws]}"), p99 $(ratio "${p99[quenlo]}" "${p99[ws]}")"
    [ -z "${rate[redis]:-}" ] || echo "       | redis/ws: deliveries/s $(ratio "${rate[redis]}" "${rate[ws]}"), per cpu-s" \
      "$(ratio "${per_cpu[redis]}" "${per_cpu[ws]}"), p99 $(ratio "${p99[redis]}" "${p99[ws]}")"
  fi
  unset rate p99 per_cpu
  declare -A rate p99 per_cpu
done

if [ -n "${PROFILE:-}" ] && [ -n "${quenlo_port:-}" ]; then
  profile_seconds=${PROFILE_SECONDS:-5}
  children=$(pgrep -d, -P "$(cat "$root/quenlo/run/httpd.pid")")
  out=${PERF_OUT:-$root/perf.data}
  ready="$root/profile.ready"
  "$build/bin/ws_fanout" --subscribers "$PROFILE" --seconds "$((profile_seconds + 2))" --rounds 1 "${load[@]}" \
    --ready-file "$ready" --server "quenlo:channels:$quenlo_port:/channels" >/dev/null &
  client=$!
  for _ in $(seq 600); do [ -e "$ready" ] && break; sleep 0.2; done
  sleep 2  # past the warm-up turn
  perf record -q -g -o "$out" -p "$children" -- sleep "$profile_seconds" 2>/dev/null
  wait "$client" || true
  set +o pipefail
  echo "--- profile of the httpd child, $PROFILE subscribers (self time)"
  perf report -i "$out" --no-children -g none --sort dso,symbol --stdio 2>/dev/null | grep '%' | grep -v '^#' | head -30
  echo "--- by shared object"
  perf report -i "$out" --no-children -g none --sort dso --stdio 2>/dev/null | grep '%' | grep -v '^#' | head -10
  echo "--- with what they call (children included)"
  perf report -i "$out" --children -g none --sort symbol --stdio 2>/dev/null | grep '%' | grep -v '^#' |
    grep -E 'fan_out|publish|deliver|send_shared|enqueue|wake|writev|write$|epoll|mutex|futex|serve_turn|turn|malloc|free' | head -25
  set -o pipefail
fi
echo "load after the run: $(uptime)"
for dir in "${httpd_dirs[@]}"; do
  if grep -E ':(error|crit|alert|emerg)\]' "$dir/logs/error.log"; then
    echo "errors in $dir/logs/error.log (above)"
    status=1
  fi
done
exit $status
