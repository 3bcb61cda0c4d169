#!/usr/bin/env bash
# mod_varnel against httpd's mod_substitute and mod_sed (and optionally an earlier mod_varnel): one run,
# servers on loopback, the same bodies.
# Usage: bench/rewrite_filter/run.sh [--quick]   (--quick: smaller bodies, no 1 GB memory run)
# Environment: RUNS (GETs per variant, default 3), PORT (default 18090; a baseline server uses PORT+1),
#   BENCH_DIR (default /tmp/varnel-bench; bodies are generated there and removed at the end),
#   BASELINE=path/to/mod_varnel.so: an earlier build, served by a second httpd and measured right after
#     each variant of this build, so both see the same load; every output is checked against it,
#   PERF=dir: a perf profile of the httpd child per variant (perf record), reports written to dir,
#   GIGA=0: no 1 GB memory run (--quick implies it),
#   ONLY="plain varnel ...": measure only these variants (and skip the long-line table).
set -euo pipefail
cd "$(dirname "$0")/../.."
quick=0
[ "${1:-}" = "--quick" ] && quick=1
giga=${GIGA:-1}
[ $quick = 1 ] && giga=0

# A configured build only needs the module; a fresh checkout gets the whole build (and its dependencies).
if [ -f "${BUILD_DIR:-build}/CMakeCache.txt" ]; then
  cmake --build "${BUILD_DIR:-build}" --target mod_varnel >/dev/null
else
  ./scripts/build >/dev/null
fi
. scripts/lib/httpd.sh
port=${PORT:-18090}
runs=${RUNS:-3}
baseline=${BASELINE:-}
perf_dir=${PERF:-}
[ -z "$baseline" ] || baseline=$(realpath "$baseline")
[ -z "$perf_dir" ] || { mkdir -p "$perf_dir"; perf_dir=$(realpath "$perf_dir"); }

work=${BENCH_DIR:-/tmp/varnel-bench}
fresh_server_root "$work"
make_server_root "$work/baseline"
# Before the clean-up: any child that died, and any error line, from both servers' logs.
report_logs() {
  local log
  for log in "$work/logs/error.log" "$work/baseline/logs/error.log"; do
    [ -s "$log" ] && grep -E ':(error|crit|alert|emerg)\]|exit signal' "$log" >&2 || true
  done
}
trap 'report_logs; stop_and_remove "$work/baseline"; stop_and_remove "$work"' EXIT

# ---- bodies -------------------------------------------------------------------------------
big_mb=64; [ $quick = 1 ] && big_mb=8
# About 1.4 million lines of ~49 bytes for 64 MB, one "foo" in each.
awk -v mb="$big_mb" 'BEGIN {
  limit = mb * 1048576; n = 0; size = 0
  while (size < limit) {
    line = sprintf("line %08d: the quick brown foo jumps over it", n++)
    print line; size += length(line) + 1
  }
}' >"$work/htdocs/body.txt"
# The same lines under the other line-end conventions (any cycles LF, CR, CR LF).
sed 's/$/\r/' "$work/htdocs/body.txt" >"$work/htdocs/body-dos.txt"
tr '\n' '\r' <"$work/htdocs/body.txt" >"$work/htdocs/body-mac.txt"
tr '\n' ';' <"$work/htdocs/body.txt" >"$work/htdocs/body-custom.txt"
awk 'BEGIN { ORS = "" } { e = NR % 3; print $0 (e == 0 ? "\n" : e == 1 ? "\r" : "\r\n") }' \
  "$work/htdocs/body.txt" >"$work/htdocs/body-any.txt"
# Lines of one byte and their line end, a quarter of the size.
{ yes o || true; } | head -c $((big_mb * 262144)) >"$work/htdocs/short.txt"
# Lines of 1 MB with a match every 8 bytes: "foo.bar." repeated.
awk -v n="$big_mb" 'BEGIN { s = "foo.bar."; while (length(s) < 1048575) s = s s; s = substr(s, 1, 1048575)
  for (i = 0; i < n; i++) print s }' >"$work/htdocs/long.txt"
# One long line per file for the growth table.
long_sizes="51200 102400 204800 512000 1000000"
for size in $long_sizes; do
  awk -v size="$size" 'BEGIN { s = "foo.bar."; while (length(s) < size) s = s s; printf "%s\n", substr(s, 1, size) }' \
    >"$work/htdocs/long-$size.txt"
done
chmod 644 "$work"/htdocs/*.txt

# ---- variants -----------------------------------------------------------------------------
# name, body file, location configuration. The peers first, then the cases that must not slow down.
variants=()
declare -A body conf
variant() { variants+=("$1"); body[$1]=$2; conf[$1]=$3; }
five() {
  local v=$1 f
  for f in "foo bar" "quick slow" "brown red" "jumps hops" "over past"; do
    set -- $f
    case $v in
      varnel) echo "VarnelRewriteRule $1 $2" ;;
      substitute) echo "Substitute \"s/$1/$2/n\"" ;;
      sed) echo "OutputSed \"s/$1/$2/g\"" ;;
    esac
  done
}
variant plain body.txt ""
variant varnel body.txt "SetOutputFilter varnel
VarnelRewriteRule foo bar"
variant substitute body.txt "SetOutputFilter SUBSTITUTE
Substitute \"s/foo/bar/n\""
variant sed body.txt "SetOutputFilter Sed
OutputSed \"s/foo/bar/g\""
variant varnel-re body.txt "SetOutputFilter varnel
VarnelRewriteRule \"fo+\" \"bar\" R"
variant substitute-re body.txt "SetOutputFilter SUBSTITUTE
Substitute \"s/fo+/bar/\""
variant varnel-5 body.txt "SetOutputFilter varnel
$(five varnel)"
variant substitute-5 body.txt "SetOutputFilter SUBSTITUTE
$(five substitute)"
variant sed-5 body.txt "SetOutputFilter Sed
$(five sed)"
variant nomatch body.txt "SetOutputFilter varnel
VarnelRewriteRule zzz bar"
variant nomatch-re body.txt "SetOutputFilter varnel
VarnelRewriteRule \"z+y\" \"bar\" R"
# Every shape of regular-expression rule, each with mod_substitute on the same rule as its peer.
# regex_shape NAME PATTERN TO FLAGS [PEER_PATTERN]: varnel's "re-NAME" (flags R plus FLAGS) and
# "substitute-re-NAME" (PATTERN, or PEER_PATTERN where mod_substitute needs another spelling).
regex_shape() {
  local sub_flags=""
  [[ $4 == *i* ]] && sub_flags=i
  variant "re-$1" body.txt "SetOutputFilter varnel
VarnelRewriteRule \"$2\" \"$3\" R$4"
  variant "substitute-re-$1" body.txt "SetOutputFilter SUBSTITUTE
Substitute \"s/${5:-$2}/$3/$sub_flags\""
  regex_pairs+=("re-$1 substitute-re-$1")
}
regex_pairs=("varnel-re substitute-re")
regex_shape groups '(b[a-z]+)n (f)' '$2 $1' ""
regex_shape alternation '(quick|jumps)' '[$1]' ""
regex_shape class '[0-9]+' '<$0>' ""
regex_shape anchored '^line 0*' 'L' ""
regex_shape icase 'FO+' 'bar' i
# mod_substitute has no multi-line flag: the pattern sets it itself (httpd's default DOLLAR_ENDONLY
# would keep "$" from matching before the line's LF otherwise).
regex_shape m 'it$' 'IT' m '(?m)it$'
variant icase body.txt "SetOutputFilter varnel
VarnelRewriteRule FOO bar i"
variant env-v body.txt "SetOutputFilter varnel
SetEnv TO bar
VarnelRewriteRule foo \"\${TO}\" V"
variant short short.txt "SetOutputFilter varnel
VarnelRewriteRule o x"
variant long long.txt "SetOutputFilter varnel
VarnelRewriteRule foo bar"
variant long-re long.txt "SetOutputFilter varnel
VarnelRewriteRule \"fo+\" \"bar\" R"
for scheme in any dos mac custom none; do
  arg=$scheme; [ $scheme = custom ] && arg="custom ;"
  file=body-$scheme.txt; [ $scheme = none ] && file=body.txt
  # Under none the whole 64 MB body is one line, past the default VarnelMaxLineLength.
  limit=""; [ $scheme = none ] && limit="VarnelMaxLineLength 128M"
  variant "le-$scheme" "$file" "SetOutputFilter varnel
VarnelLineEnd $arg
$limit
VarnelRewriteRule foo bar"
done

# ---- servers ------------------------------------------------------------------------------
# server_conf ROOT PORT VARNEL_MODULE: one child, so its CPU time and peak memory are the server's.
server_conf() {
  local root=$1 server_port=$2 module=$3 v
  conf_head "$root" "$server_port" mime alias substitute sed env
  echo "LoadModule varnel_module \"$module\""
  conf_one_child 8
  conf_text_files "$work"
  cat <<CONF
# Every variant serves the same files under its own prefix.
AliasMatch "^/[a-z0-9-]+/(.*)$" "$work/htdocs/\$1"
CONF
  for v in "${variants[@]}"; do
    printf '<Location /%s/>\n%s\n</Location>\n' "$v" "${conf[$v]}"
  done | if [ "$module" = "$build/modules/mod_varnel.so" ]; then cat; else
    # An earlier build may not know the line-length directive (and holds any line whole).
    grep -v '^VarnelMaxLineLength'
  fi
}
server_conf "$work" "$port" "$build/modules/mod_varnel.so" >"$work/httpd.conf"
"$httpd" -f "$work/httpd.conf" -k start
base_port=$((port + 1))
if [ -n "$baseline" ]; then
  server_conf "$work/baseline" "$base_port" "$baseline" >"$work/baseline/httpd.conf"
  "$httpd" -f "$work/baseline/httpd.conf" -k start
fi
for p in $port ${baseline:+$base_port}; do
  for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$p/plain/long-51200.txt" && break; sleep 0.1; done
done

# ---- measuring ----------------------------------------------------------------------------
# The first child process of a server's main process (read from /proc, no extra tools needed).
first_child() {
  local status
  for status in /proc/[0-9]*/status; do
    if awk -v parent="$1" '/^PPid:/ { found = ($2 == parent) } END { exit !found }' "$status" 2>/dev/null; then
      basename "$(dirname "$status")"
      return
    fi
  done
}
child=$(first_child "$(cat "$work/run/httpd.pid")")
old_child=$child
base_child=""
[ -z "$baseline" ] || base_child=$(first_child "$(cat "$work/baseline/run/httpd.pid")")
tick_hz=$(getconf CLK_TCK)
# measure PORT CHILD URL [N] [PROFILE]: N GETs (default $runs); sets best_s (fastest wall time, seconds)
# and cpu_ms (CPU time, user + system, of the httpd child per GET). With PROFILE, perf records the
# child meanwhile and its report goes to that file.
measure() {
  local url_port=$1 pid=$2 url=$3 n=${4:-$runs} profile=${5:-} t before after perf_pid=""
  best_s=""
  if [ -n "$profile" ]; then
    perf record -q -o "$profile.data" -p "$pid" 2>/dev/null &
    perf_pid=$!
    sleep 0.5
  fi
  [ -e "/proc/$pid/stat" ] || { echo "the httpd child $pid is gone (before $url)" >&2; exit 1; }
  before=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  for _ in $(seq 1 "$n"); do
    t=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$url_port$url") ||
      { echo "GET $url on port $url_port failed" >&2; exit 1; }
    if [ -z "$best_s" ] || awk -v a="$t" -v b="$best_s" 'BEGIN { exit !(a < b) }'; then best_s=$t; fi
  done
  after=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  cpu_ms=$(awk -v d="$((after - before))" -v hz="$tick_hz" -v n="$n" 'BEGIN { printf "%.1f", d * 1000 / hz / n }')
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    perf report -i "$profile.data" --stdio --no-children --sort dso,symbol --percent-limit 0.7 2>/dev/null |
      grep -v '^#' | grep -v '^$' | head -40 >"$profile"
    rm -f "$profile.data"
  fi
}
mbps() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.0f", bytes / 1048576 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }
md5_of() { curl -s "http://127.0.0.1:$1/$2/${body[$2]}" | md5sum | cut -d' ' -f1; }

# The outputs must agree before their speed is compared: with the peers, and with the baseline build.
for pair in "varnel substitute" "varnel sed" "varnel-5 substitute-5" "varnel-5 sed-5" "varnel env-v" "varnel icase" \
  "${regex_pairs[@]}"; do
  set -- $pair
  [ "$(md5_of $port "$1")" = "$(md5_of $port "$2")" ] || {
    echo "outputs of /$1/ and /$2/ differ:" >&2
    cmp <(curl -s "http://127.0.0.1:$port/$1/${body[$1]}") <(curl -s "http://127.0.0.1:$port/$2/${body[$2]}") |
      head -1 >&2 || true
    for v in "$1" "$2"; do curl -s "http://127.0.0.1:$port/$v/${body[$v]}" | head -c 200 | od -c | head -4 >&2; done
    exit 1
  }
done
if [ -n "$baseline" ]; then
  for v in "${variants[@]}"; do
    [ "$(md5_of $port "$v")" = "$(md5_of $base_port "$v")" ] ||
      { echo "/$v/: this build and the baseline give different bytes" >&2; exit 1; }
  done
  echo "# every variant's output is byte for byte the baseline's"
fi

echo "# mod_varnel benchmark, $(date -u +%Y-%m-%dT%H:%MZ), $("$httpd" -v | sed -n 's/Server version: //p'), $(nproc) cores"
echo "# uptime at start: $(uptime)"
echo "# body: $(($(stat -c %s "$work/htdocs/body.txt") / 1048576)) MB, $(wc -l <"$work/htdocs/body.txt") lines; $runs GETs each with curl over loopback"
echo "# wall: fastest GET; cpu: CPU time of the httpd child per GET (steadier on a shared machine);"
echo "# the GETs go round the variants one at a time${perf_dir:+ (not with PERF: one variant after the other)}"
[ -z "$baseline" ] || echo "# before: $baseline, measured right after each variant on port $base_port"
echo
only=${ONLY:-}
if [ -n "$only" ]; then
  read -r -a variants <<<"$only"
fi
declare -A wall cpu base_wall base_cpu
has_baseline() { [ -n "$baseline" ] && [[ $1 != plain && $1 != substitute* && $1 != sed* ]]; }
if [ -n "$perf_dir" ]; then
  # Profiles: each variant's GETs in one go, under its own perf record.
  for v in "${variants[@]}"; do
    measure "$port" "$child" "/$v/${body[$v]}" "$runs" "$perf_dir/$v.txt"
    wall[$v]=$best_s
    cpu[$v]=$cpu_ms
    if has_baseline "$v"; then
      measure "$base_port" "$base_child" "/$v/${body[$v]}" "$runs" "$perf_dir/$v.before.txt"
      base_wall[$v]=$best_s
      base_cpu[$v]=$cpu_ms
    fi
  done
else
  # Rounds of one GET per variant (and its baseline right after it), so that a slow spell of a shared
  # machine falls on every variant alike instead of on the few measured during it. Per variant: the
  # fastest GET and the mean CPU time.
  declare -A cpu_sum base_cpu_sum
  # fold NAME: adds the last measure's figures to variant NAME's (wall, cpu_sum, or with "base" the baseline's).
  fold() {
    local -n best=$1 sum=$2
    if [ -z "${best[$3]:-}" ] || awk -v a="$best_s" -v b="${best[$3]}" 'BEGIN { exit !(a < b) }'; then best[$3]=$best_s; fi
    sum[$3]=$(awk -v a="${sum[$3]:-0}" -v b="$cpu_ms" 'BEGIN { print a + b }')
  }
  for _ in $(seq 1 "$runs"); do
    for v in "${variants[@]}"; do
      measure "$port" "$child" "/$v/${body[$v]}" 1
      fold wall cpu_sum "$v"
      if has_baseline "$v"; then
        measure "$base_port" "$base_child" "/$v/${body[$v]}" 1
        fold base_wall base_cpu_sum "$v"
      fi
    done
  done
  for v in "${variants[@]}"; do
    cpu[$v]=$(awk -v s="${cpu_sum[$v]}" -v n="$runs" 'BEGIN { printf "%.1f", s / n }')
    if has_baseline "$v"; then
      base_cpu[$v]=$(awk -v s="${base_cpu_sum[$v]}" -v n="$runs" 'BEGIN { printf "%.1f", s / n }')
    fi
  done
fi
printf '%-25s %-15s %8s %6s %8s' "variant" "body" "wall s" "MB/s" "cpu ms"
[ -z "$baseline" ] || printf ' %9s %8s %14s' "before s" "cpu ms" "speed-up w, c"
echo
for v in "${variants[@]}"; do
  bytes=$(stat -c %s "$work/htdocs/${body[$v]}")
  printf '%-25s %-15s %8s %6s %8s' "$v" "${body[$v]}" "${wall[$v]}" "$(mbps "$bytes" "${wall[$v]}")" "${cpu[$v]}"
  if [ -n "${base_wall[$v]:-}" ]; then
    printf ' %9s %8s %14s' "${base_wall[$v]}" "${base_cpu[$v]}" \
      "$(ratio "${wall[$v]}" "${base_wall[$v]}")x $(ratio "${cpu[$v]}" "${base_cpu[$v]}")x"
  fi
  echo
done
echo
echo "# mod_varnel against its peers (peer time / varnel time, wall and cpu), with the targets"
for pair in "varnel sed 3" "varnel substitute 7" "varnel-5 substitute-5 10" "varnel-5 sed-5 -" \
  $(printf '%s 4\n' "${regex_pairs[@]}" | tr ' ' '/'); do
  pair=${pair//\// }
  set -- $pair
  [ -n "${wall[$1]:-}" ] && [ -n "${wall[$2]:-}" ] || continue
  printf '%-14s vs %-25s %6sx wall %6sx cpu   (target %s)\n' "$1" "$2" "$(ratio "${wall[$1]}" "${wall[$2]}")" \
    "$(ratio "${cpu[$1]}" "${cpu[$2]}")" "$3"
done

[ -z "$only" ] || exit 0
echo
echo "# one long line per request, a match every 8 bytes: child CPU ms per GET (ms per MB)."
echo "# Linear growth keeps ms per MB flat from 50 KB to 1 MB."
printf '%-8s' "line"
for v in varnel varnel-re substitute sed; do printf ' %16s' "$v"; done
echo
for size in $long_sizes; do
  printf '%-8s' "$((size / 1024)) KB"
  for v in varnel varnel-re substitute sed; do
    # Enough GETs for the 10 ms tick of the CPU clock, except for the one peer that is slow here.
    if [ "$v" = sed ]; then measure "$port" "$child" "/$v/long-$size.txt" 2; else measure "$port" "$child" "/$v/long-$size.txt" 40; fi
    printf ' %16s' "$(awk -v t="$cpu_ms" -v n="$size" 'BEGIN { printf "%.1f (%.0f)", t, t / (n / 1048576) }')"
  done
  echo
done

echo
echo "# peak memory (VmHWM) of a fresh httpd child that rewrites only these bodies with /varnel/"
"$httpd" -f "$work/httpd.conf" -k restart
child=""
for _ in $(seq 1 100); do
  sleep 0.1
  new=$(first_child "$(cat "$work/run/httpd.pid")")
  if [ -n "$new" ] && [ "$new" != "$old_child" ] && curl -s -o /dev/null "http://127.0.0.1:$port/plain/long-51200.txt"; then
    child=$new
    break
  fi
done
[ -n "$child" ] || { echo "no fresh child after restart" >&2; exit 1; }
hwm() { awk '/VmHWM/ { print $2 }' "/proc/$child/status"; }
echo "after start:         $(hwm) kB"
head -c $((10 * 1048576)) "$work/htdocs/body.txt" >"$work/htdocs/ten.txt"
chmod 644 "$work/htdocs/ten.txt"
curl -s -o /dev/null "http://127.0.0.1:$port/varnel/ten.txt"
echo "after a 10 MB body:  $(hwm) kB"
if [ "$giga" != 0 ]; then
  for _ in $(seq 1 16); do cat "$work/htdocs/body.txt"; done >"$work/htdocs/giga.txt"
  chmod 644 "$work/htdocs/giga.txt"
  t=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/varnel/giga.txt")
  echo "after a 1 GB body:   $(hwm) kB  ($(mbps "$(stat -c %s "$work/htdocs/giga.txt")" "$t") MB/s)"
  rm -f "$work/htdocs/giga.txt"
fi
