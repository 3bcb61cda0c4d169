#!/usr/bin/env bash
# Soak of mod_quenlo (with mod_brisel, mod_pellix and a counting plug-in) and churn of mod_tessik's
# follow mode against one real httpd on loopback, with before/after figures from /proc.
# Usage: bench/soak/run.sh [SECONDS]   (default 60: ROUNDS WebSocket rounds sharing SECONDS,
#                                        then SECONDS/3 of follow churn)
# Environment: CONNECTIONS (default 1000), ROUNDS (default 2), FOLLOWERS (default 300), BUILD_DIR,
#              HTTPD_EXTRA (configuration lines added at the end, e.g. "MaxMemFree 64"),
#              ONLY (one kind of WebSocket life, e.g. counter_close) and HOLD_STUCK (seconds to keep a
#              connection the server failed to close, to look at the server meanwhile), for chasing a fault.
set -euo pipefail
cd "$(dirname "$0")/../.."
# same shape as bench/websocket/capacity.sh: each benchmark takes its own knobs, with its own
# defaults, from its argument and the environment.
seconds=${1:-60}
connections=${CONNECTIONS:-1000}
followers=${FOLLOWERS:-300}
rounds=${ROUNDS:-2}
round_seconds=$(( seconds / rounds > 5 ? seconds / rounds : 5 ))
follow_seconds=$(( seconds / 3 > 5 ? seconds / 3 : 5 ))

./scripts/build >/dev/null
. scripts/lib/httpd.sh
ulimit -n 16384

root=$(mktemp -d /tmp/soak.XXXXXX)
make_server_root "$root"
mkdir -p "$root/htdocs/logs" "$root/probe"
chmod 777 "$root/probe"
echo "soak server root" >"$root/htdocs/index.html"
: >"$root/htdocs/logs/follow.log"
chmod -R a+rX "$root/htdocs"
port=$(free_port 19481)
httpd_pid=""
sampler_pid=""
cleanup() {
  if [ -n "$sampler_pid" ]; then kill "$sampler_pid" 2>/dev/null || true; fi
  if [ -n "$httpd_pid" ]; then kill "$httpd_pid" 2>/dev/null || true; wait "$httpd_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

{
  conf_head "$root" $port mime +quenlo +tessik
  conf_thread_per_connection
  cat <<CONF
TypesConfig /dev/null
AddType text/plain .log
AddType text/html .html
DocumentRoot "$root/htdocs"
CustomLog "$root/logs/access.log" "%r %>s %D"
<Directory "$root/htdocs">
  Require all granted
</Directory>
<Location /echo>
  SetHandler websocket-handler
  WebSocketHandler "$build/modules/mod_brisel.so" echo_init
</Location>
<Location /counter>
  SetHandler websocket-handler
  WebSocketHandler "$build/modules/mod_pellix.so" dumb_increment_init
</Location>
<Location /counting>
  SetHandler websocket-handler
  WebSocketHandler "$build/modules/quenlo_probe.so" probe_init
</Location>
<Directory "$root/htdocs/logs">
  ViewEnable On
</Directory>
${HTTPD_EXTRA:-}
CONF
} >"$root/httpd.conf"

"$httpd" -f "$root/httpd.conf" -DFOREGROUND &
httpd_pid=$!
wait_for_port $port || true
kill -0 "$httpd_pid" 2>/dev/null || { echo "httpd did not start"; exit 1; }
sleep 2

children() { ps --ppid "$httpd_pid" -o pid= | tr -d ' '; }
# Threads, resident KiB, open descriptors and inotify instances over httpd's children.
measure() {
  local threads=0 rss=0 fds=0 inotify=0 followed=0 c
  for c in $(children); do
    threads=$(( threads + $(awk '/^Threads:/ { print $2 }' "/proc/$c/status") ))
    rss=$(( rss + $(awk '/^VmRSS:/ { print $2 }' "/proc/$c/status") ))
    fds=$(( fds + $(ls "/proc/$c/fd" | wc -l) ))
    inotify=$(( inotify + $(find "/proc/$c/fd" -lname 'anon_inode:inotify' 2>/dev/null | wc -l) ))
    followed=$(( followed + $(find "/proc/$c/fd" -lname "$root/htdocs/logs/follow.log" 2>/dev/null | wc -l) ))
  done
  echo "$threads $rss $fds $inotify $followed"
}
report() {  # label, figures
  read -r threads rss fds inotify followed <<<"$2"
  printf '%-28s children %s  threads %5s  RSS %7.1f MiB  fds %5s  inotify %3s  follow.log open %3s\n' \
    "$1" "$(children | wc -l)" "$threads" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$fds" "$inotify" "$followed"
}
# Waits (at most 30 s) until the thread count is back to the baseline.
settle() {
  for _ in $(seq 60); do
    read -r threads _ <<<"$(measure)"
    [ "$threads" -le "$base_threads" ] && return 0
    sleep 0.5
  done
  return 0
}

baseline=$(measure)
read -r base_threads base_rss base_fds base_inotify _ <<<"$baseline"
base_children=$(children | sort | tr '\n' ' ')
echo "httpd $("$httpd" -v | sed -n 's/^Server version: //p'), event MPM, $(nproc) cores, port $port"
report "baseline" "$baseline"

peak_file="$root/peak"
( peak_threads=0; peak_rss=0
  while true; do
    read -r t r _ <<<"$(measure)"
    [ "$t" -gt "$peak_threads" ] && peak_threads=$t
    [ "$r" -gt "$peak_rss" ] && peak_rss=$r
    echo "$peak_threads $peak_rss" >"$peak_file.tmp" && mv "$peak_file.tmp" "$peak_file"
    sleep 1
  done ) &
sampler_pid=$!

status=0
for round in $(seq "$rounds"); do
  echo "--- WebSocket round $round: $connections connections for $round_seconds s"
  "$build/bin/ws_soak" --port $port --connections "$connections" --seconds "$round_seconds" \
    --probe-log "$root/probe/events.log" --tag "round$round" --seed "$round" ${ONLY:+--only "$ONLY"} \
    ${HOLD_STUCK:+--hold-stuck "$HOLD_STUCK"} || status=1
  settle
  report "after WebSocket round $round" "$(measure)"
done

echo "--- viewer follow churn: $followers at a time for $follow_seconds s"
churn_out=$("$build/bin/follow_churn" --port $port --target '/logs/follow.log?tail=0&stream=on' \
  --file "$root/htdocs/logs/follow.log" --concurrency "$followers" --seconds "$follow_seconds" --seed 7) || status=1
echo "$churn_out" | grep -v '^requests='
requests=$(echo "$churn_out" | sed -n 's/^requests=//p')
logged=0
for _ in $(seq 60); do
  logged=$(grep -c '^GET /logs/follow.log?' "$root/logs/access.log" || true)
  [ "$logged" -ge "$requests" ] && break
  sleep 0.5
done
echo "follow requests sent $requests, ended (access log lines) $logged"
[ "$logged" -eq "$requests" ] || { echo "FAIL: not every follow request ended"; status=1; }
settle
after=$(measure)
report "after follow churn" "$after"
read -r _ _ _ after_inotify after_followed <<<"$after"
[ "$after_followed" -eq 0 ] || { echo "FAIL: the followed file is still open"; status=1; }
[ "$after_inotify" -le "$base_inotify" ] || { echo "FAIL: inotify instances left open"; status=1; }

kill "$sampler_pid" 2>/dev/null || true; wait "$sampler_pid" 2>/dev/null || true; sampler_pid=""
read -r peak_threads peak_rss <"$peak_file"
printf '%-28s threads %5s  RSS %7.1f MiB\n' "peak during the run" "$peak_threads" \
  "$(awk -v k="$peak_rss" 'BEGIN { print k / 1024 }')"

read -r end_threads end_rss _ <<<"$after"
[ "$end_threads" -le "$base_threads" ] || { echo "FAIL: $((end_threads - base_threads)) threads more than at the start"; status=1; }
end_children=$(children | sort | tr '\n' ' ')
[ "$end_children" = "$base_children" ] || { echo "FAIL: children replaced ($base_children -> $end_children)"; status=1; }
if grep -E ':(error|crit|alert|emerg)\]' "$root/logs/error.log"; then
  echo "FAIL: error lines in the httpd error log (above)"; status=1
else
  echo "error log: no line at level error or worse; its lines by level:"
  sed -n 's/^\[[^]]*\] \[[^:]*:\([a-z]*\)\].*/\1/p' "$root/logs/error.log" | sort | uniq -c
fi
echo "soak: $([ $status -eq 0 ] && echo PASS || echo FAIL)"
exit $status
