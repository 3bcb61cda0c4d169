# Sourced (never run) by run.sh and capacity.sh, after scripts/lib/httpd.sh: the server root, an httpd
# with mod_quenlo + mod_brisel echoing on /echo, the epoll_echo floor beside it, and the clean-up.
#   LOCATION_CONF: more directives for the /echo location (e.g. a WebSocketSendLimit to try).
#   SERVER_CONF: more server-wide directives.
#   QUENLO_MODULES: the directory to load mod_quenlo.so and mod_brisel.so from instead of this build's
#   (another branch's build, to compare two in the same way).

# ws_server_root PREFIX: makes $root (/tmp/PREFIX.XXXXXX) a server root; at exit every process in
# $pids is stopped and $root removed.
ws_server_root() {
  root=$(mktemp -d "/tmp/$1.XXXXXX")
  make_server_root "$root"
  pids=()
  trap ws_servers_stop EXIT
}

ws_servers_stop() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}

# ws_echo_conf PORT: writes $root/httpd.conf for a server on 127.0.0.1:PORT: the common head, the MPM
# settings read from stdin, and the /echo location.
ws_echo_conf() {
  local modules=${QUENLO_MODULES:-$build/modules}
  {
    conf_head "$root" "$1"
    echo "LoadModule quenlo_module \"$modules/mod_quenlo.so\""
    echo "DocumentRoot \"$root/htdocs\""
    cat
    cat <<CONF
${SERVER_CONF:-}
<Location /echo>
  Require all granted
  SetHandler websocket-handler
  WebSocketHandler "$modules/mod_brisel.so" echo_init
${LOCATION_CONF:-}
</Location>
CONF
  } >"$root/httpd.conf"
}

# ws_start_servers ECHO_PORT WS_PORT: starts epoll_echo and the configured httpd ($server: its pid) and
# waits until both accept connections.
ws_start_servers() {
  "$build/bin/epoll_echo" "$1" & pids+=($!)
  "$httpd" -f "$root/httpd.conf" -DFOREGROUND & server=$!
  pids+=("$server")
  wait_for_port "$1" && wait_for_port "$2"
}

# ws_log_errors: prints the error log's error lines (and fails) when there are any.
ws_log_errors() {
  if grep -E ':(error|crit|alert|emerg)\]' "$root/logs/error.log"; then
    echo "errors in the httpd error log (above)"
    return 1
  fi
}
