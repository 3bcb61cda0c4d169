#!/usr/bin/env bash
# WebSocket echo through httpd + mod_quenlo + mod_brisel, against the plain TCP echo floor (epoll_echo)
# and the echo servers a user would pick instead (npm ws, Boost.Beast, websocketpp), all measured by the
# same load client in one run, the servers taking turns at every point.
# Usage: bench/websocket/run.sh [SECONDS]   (default 2: one server's turn in one round)
#   ROUNDS (default 5): turns per server and point; each figure is the median of its turns.
#   PROTOCOL=draft76 measures mod_quenlo on draft 76 (the peers always speak RFC 6455).
#   CONNECTIONS="1 100 1000" and SIZES="30 4096" choose the points.
#   LOCATION_CONF and SERVER_CONF add directives to httpd's configuration (servers.sh).
#   PROFILE="100 30" then records a profile (perf record -g) of httpd's children during one more
#   mod_quenlo point (100 connections, 30 bytes; PROFILE_SECONDS, default 5) and prints where the time
#   goes (PERF_OUT keeps perf.data).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-2}
rounds=${ROUNDS:-5}
protocol=${PROTOCOL:-rfc6455}
bench/websocket/install-peers
./scripts/build >/dev/null
. scripts/lib/httpd.sh
ulimit -n 8192
for peer in beast_echo websocketpp_echo; do
  [ -x "$build/bin/$peer" ] || { echo "run.sh: $build/bin/$peer was not built"; exit 1; }
done

. bench/websocket/servers.sh
ws_server_root ws-bench
echo_port=$(free_port 19380)
ws_port=$(free_port 19381)
node_port=$(free_port 19382)
beast_port=$(free_port 19383)
wspp_port=$(free_port 19384)
# Room for 1000 connections and more, all workers started at once (the event MPM: the module parks the
# connections on its own loops between messages).
conf_thread_per_connection | ws_echo_conf "$ws_port"
ws_start_servers "$echo_port" "$ws_port"
node bench/websocket/peers/ws_echo.js "$node_port" & pids+=($!)
"$build/bin/beast_echo" "$beast_port" & pids+=($!)
"$build/bin/websocketpp_echo" "$wspp_port" & pids+=($!)
for port in "$node_port" "$beast_port" "$wspp_port"; do wait_for_port "$port"; done
sleep 1

load() { "$build/bin/ws_load" --seconds "$seconds" "$@" | sed -n 's/.*rate=\([0-9]*\).*/\1/p'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
# A warm-up round first: Node's JIT compiles ws's paths during its first seconds (its first 1-connection
# point ran at a sixth of its later rate without this), and httpd's children fill their allocators.
load --protocol raw --port "$echo_port" --connections 100 --size 4096 >/dev/null
load --protocol "$protocol" --port "$ws_port" --path /echo --connections 100 --size 4096 >/dev/null
for port in "$node_port" "$beast_port" "$wspp_port"; do
  load --port "$port" --path / --connections 100 --size 4096 >/dev/null
done
echo "$("$httpd" -v | head -1), event MPM; mod_quenlo on $protocol; $(nproc) cores; $rounds rounds of $seconds s per point and server; $(uptime)"
printf '%5s %5s %9s %9s %9s %9s %9s | %6s %6s %6s %6s %6s %6s\n' conns size "tcp echo" quenlo "npm ws" beast wspp \
  q/raw ws/raw bst/raw wpp/raw q/ws q/best
names=(raw quenlo node beast wspp)
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)) }'; }
for size in ${SIZES:-30 4096}; do
  for conns in ${CONNECTIONS:-1 100 1000}; do
    common=(--connections "$conns" --size "$size")
    declare -A rates=()
    # The machine is shared: the servers take turns in every round, starting with a different one each
    # time, so that a burst of other work does not land on one server's figure; each figure is the
    # median of its rounds.
    for round in $(seq "$rounds"); do
      for k in 0 1 2 3 4; do
        name=${names[$(((k + round) % 5))]}
        case $name in
          raw) rate=$(load --protocol raw --port "$echo_port" "${common[@]}") ;;
          quenlo) rate=$(load --protocol "$protocol" --port "$ws_port" --path /echo "${common[@]}") ;;
          node) rate=$(load --port "$node_port" --path / "${common[@]}") ;;
          beast) rate=$(load --port "$beast_port" --path / "${common[@]}") ;;
          wspp) rate=$(load --port "$wspp_port" --path / "${common[@]}") ;;
        esac
        rates[$name]="${rates[$name]:-} $rate"
      done
    done
    for name in "${names[@]}"; do
      # shellcheck disable=SC2086
      declare "m_$name=$(median ${rates[$name]})"
    done
    best=$(printf '%s\n' "$m_node" "$m_beast" "$m_wspp" | sort -n | tail -1)
    printf '%5s %5s %9s %9s %9s %9s %9s | %6s %6s %6s %6s %6s %6s\n' "$conns" "$size" "$m_raw" "$m_quenlo" "$m_node" \
      "$m_beast" "$m_wspp" "$(ratio "$m_quenlo" "$m_raw")" "$(ratio "$m_node" "$m_raw")" "$(ratio "$m_beast" "$m_raw")" \
      "$(ratio "$m_wspp" "$m_raw")" "$(ratio "$m_quenlo" "$m_node")" "$(ratio "$m_quenlo" "$best")"
    unset rates
  done
done
if [ -n "${PROFILE:-}" ]; then
  read -r conns size <<<"$PROFILE"
  profile_seconds=${PROFILE_SECONDS:-5}
  children=$(pgrep -d, -P "$(cat "$root/run/httpd.pid")")
  out=${PERF_OUT:-$root/perf.data}
  "$build/bin/ws_load" --seconds "$profile_seconds" --protocol "$protocol" --port "$ws_port" --path /echo \
    --connections "$conns" --size "${size:-30}" &
  load_pid=$!
  sleep 0.5
  perf record -q -g -o "$out" -p "$children" -- sleep "$(awk -v s="$profile_seconds" 'BEGIN { print s - 1 }')" 2>/dev/null
  wait "$load_pid"
  # head ends the reports early; their broken pipes are not failures.
  set +o pipefail
  echo "--- profile of httpd's children, $conns connections, ${size:-30}-byte messages (self time)"
  perf report -i "$out" --no-children -g none --sort dso,symbol --stdio 2>/dev/null | grep '%' | grep -v '^#' | head -30
  echo "--- by shared object"
  perf report -i "$out" --no-children -g none --sort dso --stdio 2>/dev/null | grep '%' | grep -v '^#' | head -10
  echo "--- system calls and the module's functions, with what they call (children included)"
  perf report -i "$out" --children -g none --sort symbol --stdio 2>/dev/null | grep '%' | grep -v '^#' |
    grep -E 'read_input|websocket_handler|send_message|feed|deliver|on_data|poll|read$|writev|apr_brigade|ap_pass|ap_get_brigade|mutex|futex' | head -25
  set -o pipefail
fi
echo "load after the run: $(uptime)"
ws_log_errors
