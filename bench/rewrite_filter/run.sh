#!/usr/bin/env bash
# mod_varnel against httpd's mod_substitute and mod_sed: one httpd on loopback, one run, same bodies.
# Usage: bench/rewrite_filter/run.sh [--quick]   (--quick: smaller bodies, no 1 GB memory run)
# Bodies are generated under $BENCH_DIR (default /tmp/varnel-bench) and removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$(pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1

./scripts/build >/dev/null
. scripts/lib/httpd.sh
port=${PORT:-18090}
runs=${RUNS:-3}

work=${BENCH_DIR:-/tmp/varnel-bench}
fresh_server_root "$work"

# ---- bodies -------------------------------------------------------------------------------
big_mb=64; [ $quick = 1 ] && big_mb=8
# About 1.5 million lines of ~44 bytes for 64 MB, one "foo" in each.
awk -v mb="$big_mb" 'BEGIN {
  limit = mb * 1048576; n = 0; size = 0
  while (size < limit) {
    line = sprintf("line %08d: the quick brown foo jumps over it", n++)
    print line; size += length(line) + 1
  }
}' >"$work/htdocs/body.txt"
# Long lines with a match every 8 bytes: "foo.bar." repeated, one line per file.
long_sizes="51200 102400 204800 512000 1000000"
for size in $long_sizes; do
  awk -v size="$size" 'BEGIN { s = "foo.bar."; while (length(s) < size) s = s s; printf "%s\n", substr(s, 1, size) }' \
    >"$work/htdocs/long-$size.txt"
done
chmod 644 "$work"/htdocs/*.txt

# ---- server -------------------------------------------------------------------------------
{
  conf_head "$work" $port mime alias substitute sed +varnel
  cat <<CONF
# One child, so its peak memory is the server's.
StartServers 1
ServerLimit 1
ThreadsPerChild 8
MinSpareThreads 1
MaxSpareThreads 8
MaxRequestWorkers 8
MaxConnectionsPerChild 0
TypesConfig "$work/mime.types"
AddType text/plain .txt
DocumentRoot "$work/htdocs"
<Directory "$work/htdocs">
  Require all granted
</Directory>
# Every variant serves the same files under its own prefix.
AliasMatch "^/[a-z0-9-]+/(.*)$" "$work/htdocs/\$1"
<Location /plain/>
</Location>
<Location /varnel/>
  SetOutputFilter varnel
  VarnelRewriteRule foo bar
</Location>
<Location /substitute/>
  SetOutputFilter SUBSTITUTE
  Substitute "s/foo/bar/n"
</Location>
<Location /sed/>
  SetOutputFilter Sed
  OutputSed "s/foo/bar/g"
</Location>
<Location /varnel-re/>
  SetOutputFilter varnel
  VarnelRewriteRule "fo+" "bar" R
</Location>
<Location /substitute-re/>
  SetOutputFilter SUBSTITUTE
  Substitute "s/fo+/bar/"
</Location>
<Location /varnel-5/>
  SetOutputFilter varnel
  VarnelRewriteRule foo bar
  VarnelRewriteRule quick slow
  VarnelRewriteRule brown red
  VarnelRewriteRule jumps hops
  VarnelRewriteRule over past
</Location>
<Location /substitute-5/>
  SetOutputFilter SUBSTITUTE
  Substitute "s/foo/bar/n"
  Substitute "s/quick/slow/n"
  Substitute "s/brown/red/n"
  Substitute "s/jumps/hops/n"
  Substitute "s/over/past/n"
</Location>
<Location /sed-5/>
  SetOutputFilter Sed
  OutputSed "s/foo/bar/g"
  OutputSed "s/quick/slow/g"
  OutputSed "s/brown/red/g"
  OutputSed "s/jumps/hops/g"
  OutputSed "s/over/past/g"
</Location>
CONF
} >"$work/httpd.conf"
"$httpd" -f "$work/httpd.conf" -k start
for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$port/plain/long-51200.txt" && break; sleep 0.1; done
parent=$(cat "$work/run/httpd.pid")

# ---- measuring ----------------------------------------------------------------------------
# The first child process of the server's main process (read from /proc, no extra tools needed).
first_child() {
  local status
  for status in /proc/[0-9]*/status; do
    if awk -v parent="$1" '/^PPid:/ { found = ($2 == parent) } END { exit !found }' "$status" 2>/dev/null; then
      basename "$(dirname "$status")"
      return
    fi
  done
}
child=$(first_child "$parent")
old_child=$child
# CPU time (user + system, in clock ticks) the httpd child has used so far.
child_ticks() { awk '{ print $14 + $15 }' "/proc/$child/stat"; }
tick_hz=$(getconf CLK_TCK)
# Runs GETs of a URL ($2 of them, default $runs); sets best_s (fastest wall time, seconds) and
# cpu_ms (child CPU per GET).
measure() {
  local url=$1 n=${2:-$runs} t before after
  best_s=""
  before=$(child_ticks)
  for _ in $(seq 1 "$n"); do
    t=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port$url")
    if [ -z "$best_s" ] || awk -v a="$t" -v b="$best_s" 'BEGIN { exit !(a < b) }'; then best_s=$t; fi
  done
  after=$(child_ticks)
  cpu_ms=$(awk -v d="$((after - before))" -v hz="$tick_hz" -v n="$n" 'BEGIN { printf "%.1f", d * 1000 / hz / n }')
}
mbps() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.0f", bytes / 1048576 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }
body_bytes=$(stat -c %s "$work/htdocs/body.txt")

# The outputs must agree before their speed is compared.
for pair in "varnel substitute" "varnel sed" "varnel-re substitute-re" "varnel-5 substitute-5" "varnel-5 sed-5"; do
  set -- $pair
  a=$(curl -s "http://127.0.0.1:$port/$1/body.txt" | md5sum)
  b=$(curl -s "http://127.0.0.1:$port/$2/body.txt" | md5sum)
  [ "$a" = "$b" ] || { echo "outputs of /$1/ and /$2/ differ" >&2; exit 1; }
done

echo "# mod_varnel benchmark, $(date -u +%Y-%m-%dT%H:%MZ), $("$httpd" -v | sed -n 's/Server version: //p'), $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
echo "# body: $((body_bytes / 1048576)) MB, $(wc -l <"$work/htdocs/body.txt") lines; $runs GETs each with curl over loopback"
echo "# wall: fastest GET; cpu: CPU time of the httpd child per GET (steadier on a shared machine)"
echo
printf '%-14s %9s %7s %8s  %s\n' "variant" "wall s" "MB/s" "cpu ms" "varnel speed-up (wall, cpu)"
declare -A wall cpu
for v in plain varnel substitute sed varnel-re substitute-re varnel-5 substitute-5 sed-5; do
  measure "/$v/body.txt"
  wall[$v]=$best_s
  cpu[$v]=$cpu_ms
done
row() {
  local v=$1 against=${2:-}
  local note=""
  if [ -n "$against" ]; then
    note="$(ratio "${wall[$against]}" "${wall[$v]}")x, $(ratio "${cpu[$against]}" "${cpu[$v]}")x vs $v"
  fi
  printf '%-14s %9s %7s %8s  %s\n' "$v" "${wall[$v]}" "$(mbps "$body_bytes" "${wall[$v]}")" "${cpu[$v]}" "$note"
}
row plain
row varnel
row substitute varnel
row sed varnel
row varnel-re
row substitute-re varnel-re
row varnel-5
row substitute-5 varnel-5
row sed-5 varnel-5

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
    if [ "$v" = sed ]; then measure "/$v/long-$size.txt" 2; else measure "/$v/long-$size.txt" 40; fi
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
  new=$(first_child "$parent")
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
if [ $quick = 0 ]; then
  for _ in $(seq 1 16); do cat "$work/htdocs/body.txt"; done >"$work/htdocs/giga.txt"
  chmod 644 "$work/htdocs/giga.txt"
  t=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/varnel/giga.txt")
  echo "after a 1 GB body:   $(hwm) kB  ($(mbps "$(stat -c %s "$work/htdocs/giga.txt")" "$t") MB/s)"
  rm -f "$work/htdocs/giga.txt"
fi
[ -s "$work/logs/error.log" ] && grep -E ':(error|crit|alert|emerg)\]' "$work/logs/error.log" >&2 || true
