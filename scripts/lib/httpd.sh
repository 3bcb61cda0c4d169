# Sourced (never run) by scripts/demo and the bench scripts, from the top of the checkout, after
# ./scripts/build: where the stock httpd and our build are, and the pieces every generated server
# configuration starts with.

build=$(cd "${BUILD_DIR:-build}" && pwd)
httpd=$(apxs -q SBINDIR)/$(apxs -q TARGET)
stock=$(apxs -q LIBEXECDIR)

# make_server_root DIR: creates DIR with logs/, run/ and htdocs/, readable by the server user (the
# children of a server started as root run as www-data, so DIR belongs under /tmp, not in the checkout).
make_server_root() {
  mkdir -p "$1/htdocs" "$1/logs" "$1/run"
  chmod 755 "$1" "$1/htdocs"
}

# fresh_server_root DIR: DIR made afresh as a server root (make_server_root, plus an empty mime.types),
# and, when the script exits, the server that `-k start` ran from it stopped and DIR removed.
fresh_server_root() {
  server_root=$1
  rm -rf "$server_root"
  make_server_root "$server_root"
  : >"$server_root/mime.types"
  trap 'stop_and_remove "$server_root"' EXIT
}
stop_and_remove() {
  [ -f "$1/run/httpd.pid" ] && kill "$(cat "$1/run/httpd.pid")" 2>/dev/null && sleep 1
  rm -rf "$1"
}

# conf_head ROOT PORT [MODULE...]: prints the first lines of a configuration for a server rooted at ROOT
# and listening on 127.0.0.1:PORT: its pid file, runtime directory and error log (level warn) under ROOT,
# the event MPM, mod_authz_core, then each MODULE in order: a short name loads the stock module
# ("mime" -> mod_mime.so), a name with a leading + loads ours from the build ("+varnel" -> mod_varnel.so).
# Started as root, the children run as www-data.
conf_head() {
  local root=$1 port=$2 module
  shift 2
  cat <<CONF
ServerRoot "$root"
Listen 127.0.0.1:$port
ServerName 127.0.0.1:$port
PidFile "$root/run/httpd.pid"
DefaultRuntimeDir "$root/run"
ErrorLog "$root/logs/error.log"
LogLevel warn
LoadModule mpm_event_module "$stock/mod_mpm_event.so"
LoadModule authz_core_module "$stock/mod_authz_core.so"
CONF
  for module in "$@"; do
    case $module in
      +*) echo "LoadModule ${module#+}_module \"$build/modules/mod_${module#+}.so\"" ;;
      *) echo "LoadModule ${module}_module \"$stock/mod_$module.so\"" ;;
    esac
  done
  if [ "$(id -u)" -eq 0 ]; then printf 'User www-data\nGroup www-data\n'; fi
}

# conf_one_child THREADS: the MPM lines of a server with one child of THREADS worker threads that is
# never replaced, for benchmarks whose figures must come from one process.
conf_one_child() {
  cat <<CONF
StartServers 1
ServerLimit 1
ThreadsPerChild $1
MinSpareThreads 1
MaxSpareThreads $1
MaxRequestWorkers $1
MaxConnectionsPerChild 0
CONF
}

# conf_text_files ROOT: ROOT/htdocs as the document root, open to all, its .txt files served as
# text/plain (ROOT/mime.types, as fresh_server_root makes it, types nothing else).
conf_text_files() {
  cat <<CONF
TypesConfig "$1/mime.types"
AddType text/plain .txt
DocumentRoot "$1/htdocs"
<Directory "$1/htdocs">
  Require all granted
</Directory>
CONF
}

# conf_thread_per_connection: the MPM lines of a server in which every WebSocket connection (or follow
# request) keeps one worker thread: room for 2048 of them in four children, all started at once, so that
# the thread count does not move with the load, and a listen queue for bursts of connections.
conf_thread_per_connection() {
  cat <<CONF
ServerLimit 4
ThreadLimit 512
ThreadsPerChild 512
MaxRequestWorkers 2048
StartServers 4
MinSpareThreads 64
MaxSpareThreads 2048
ListenBacklog 2048
CONF
}

# free_port FALLBACK: a loopback port that is free now (FALLBACK when Python is not there to ask).
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' \
    2>/dev/null || echo "$1"
}

# wait_for_port PORT: waits (at most 10 s) until something accepts connections on 127.0.0.1:PORT.
wait_for_port() {
  local _
  for _ in $(seq 100); do
    "$build/bin/Tavrin" -s 127.0.0.1 -p "$1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
