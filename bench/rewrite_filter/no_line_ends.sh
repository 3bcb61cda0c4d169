#!/usr/bin/env bash
# Load and fault run of mod_varnel for every line-end scheme: one httpd on loopback (one child), one
# literal rule, and per scheme
#   (a) a 64 MB body (fetched three times) without a single line end (held whole until the end of the response, by design),
#   (b) a 1 GB body cut by that scheme's line ends (skipped for `none`, which holds every body whole).
# For each: the response's MD5 against a streaming reference rewrite of the same file, httpd still up,
# no error lines in the error log, and the peak memory (VmHWM) and resident memory (VmRSS) of a fresh
# child that served only that request.
# Usage: bench/rewrite_filter/no_line_ends.sh    (NLE_DIR=/tmp/varnel-nle PORT=18091 GIGA_UNITS=16)
set -euo pipefail
cd "$(dirname "$0")/../.."

./scripts/build >/dev/null
. scripts/lib/httpd.sh
port=${PORT:-18091}
units=${GIGA_UNITS:-16}   # the big body is this many 64 MB units
work=${NLE_DIR:-/tmp/varnel-nle}
from=foo
to=FOO-bar

fresh_server_root "$work"

# ---- helpers in Python (generator and the reference rewrite) --------------------------------
cat >"$work/gen.py" <<'PY'
# gen.py KIND OUT [UNITS]: writes a body. KIND is noend or a scheme (any unix mac dos custom).
import sys
kind, out = sys.argv[1], sys.argv[2]
units = int(sys.argv[3]) if len(sys.argv) > 3 else 1
unit_bytes = 64 * 1048576
ends = {"unix": [b"\n"], "mac": [b"\r"], "dos": [b"\r\n"], "custom": [b";"],
        "any": [b"\n", b"\r", b"\r\n"]}
parts, size, n = [], 0, 0
if kind == "noend":
    # Words and spaces only: no LF, CR or ';' anywhere. The counter varies where "foo" falls.
    while size < unit_bytes:
        s = b"word %d the quick brown foo jumps over it%s " % (n, b"o" * (n % 7))
        parts.append(s); size += len(s); n += 1
else:
    e = ends[kind]
    while size < unit_bytes:
        s = b"line %08d: the quick brown foo jumps over it%s" % (n, b"f" * (n % 5)) + e[n % len(e)]
        parts.append(s); size += len(s); n += 1
unit = b"".join(parts)
with open(out, "wb") as f:
    for _ in range(units):
        f.write(unit)
PY
cat >"$work/ref.py" <<'PY'
# ref.py FILE FROM TO: MD5 of FILE with every FROM replaced by TO, left to right, read in 1 MB chunks.
import hashlib, sys
path, old, new = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
k = len(old)
digest, carry = hashlib.md5(), b""
with open(path, "rb") as f:
    while True:
        chunk = f.read(1 << 20)
        data = carry + chunk
        if not chunk:
            digest.update(data.replace(old, new)); break
        # Keep back the last k-1 bytes, or from the start of a match that straddles the cut.
        cut = len(data) - (k - 1)
        start = data.rfind(old, 0, cut + k - 1)
        if start != -1 and start < cut < start + k:
            cut = start
        digest.update(data[:cut].replace(old, new)); carry = data[cut:]
print(digest.hexdigest())
PY

# ---- server -------------------------------------------------------------------------------
locations=""
for s in any unix mac dos custom none; do
  arg=$s; [ $s = custom ] && arg="custom ;"
  # The 64 MB bodies without line ends are one line each: held whole only with a limit above them
  # (the default, 4 MB, cuts them).
  locations+="<Location /$s/>
  SetOutputFilter varnel
  VarnelLineEnd $arg
  VarnelMaxLineLength 128M
  VarnelRewriteRule $from $to
</Location>
"
done
{
  conf_head "$work" $port mime alias +varnel
  conf_one_child 4
  conf_text_files "$work"
  cat <<CONF
Timeout 600
AliasMatch "^/[a-z]+/(.*)$" "$work/htdocs/\$1"
$locations
CONF
} >"$work/httpd.conf"
echo ping >"$work/htdocs/ping.txt"
chmod 644 "$work/htdocs/ping.txt"
"$httpd" -f "$work/httpd.conf" -k start
for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$port/ping.txt" && break; sleep 0.1; done
parent=$(cat "$work/run/httpd.pid")

children() {
  local status
  for status in /proc/[0-9]*/status; do
    awk -v parent="$1" '/^PPid:/ { found = ($2 == parent) } END { exit !found }' "$status" 2>/dev/null &&
      basename "$(dirname "$status")"
  done
  return 0
}
child=""
# A graceful restart, then waits until the one child is new and answers: a fresh VmHWM per request.
fresh_child() {
  local old new
  old=$(children "$parent" | tr '\n' ' ')
  "$httpd" -f "$work/httpd.conf" -k graceful
  for _ in $(seq 1 200); do
    sleep 0.1
    new=$(children "$parent")
    if [ "$(echo "$new" | wc -w)" = 1 ] && ! [[ " $old " == *" $new "* ]] &&
      curl -s -o /dev/null "http://127.0.0.1:$port/ping.txt"; then
      child=$new
      return
    fi
  done
  echo "no fresh child after a graceful restart" >&2
  exit 1
}
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
status_kb() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$child/status"; }
failures=0
errors_seen=0
# Checks the log for error lines that appeared since the last call.
new_errors() {
  local now
  now=$(grep -cE ':(error|crit|alert|emerg)\]|exit signal|Segmentation' "$work/logs/error.log" || true)
  if [ "$now" != "$errors_seen" ]; then
    grep -E ':(error|crit|alert|emerg)\]|exit signal|Segmentation' "$work/logs/error.log" | tail -n +"$((errors_seen + 1))" >&2
    errors_seen=$now
    echo yes
  else
    echo no
  fi
}

# serve SCHEME FILE CASE: one GET in a fresh child (twice for held bodies) and one table row.
serve() {
  local scheme=$1 file=$2 label=$3 repeat=${4:-1}
  local want got code t start hwm1 hwm2 hwm3 rss bytes out_bytes up ok errs
  bytes=$(stat -c %s "$work/htdocs/$file")
  want=$(python3 "$work/ref.py" "$work/htdocs/$file" "$from" "$to")
  fresh_child
  start=$(status_kb VmHWM)
  out=$(curl -s -o >(md5sum | cut -d' ' -f1 >"$work/got") -w '%{http_code} %{time_total} %{size_download}' \
    "http://127.0.0.1:$port/$scheme/$file")
  read -r code t out_bytes <<<"$out"
  sleep 0.5  # the process substitution finishes
  got=$(cat "$work/got")
  hwm1=$(status_kb VmHWM)
  hwm2=- hwm3=-
  if [ "$repeat" = 3 ]; then
    curl -s -o /dev/null "http://127.0.0.1:$port/$scheme/$file"
    hwm2=$(mb "$(status_kb VmHWM)")
    curl -s -o /dev/null "http://127.0.0.1:$port/$scheme/$file"
    hwm3=$(mb "$(status_kb VmHWM)")
  fi
  rss=$(status_kb VmRSS)
  up=yes
  { kill -0 "$parent" 2>/dev/null && kill -0 "$child" 2>/dev/null &&
    curl -s -o /dev/null "http://127.0.0.1:$port/ping.txt"; } || up=no
  errs=$(new_errors)
  ok=yes
  [ "$code" = 200 ] && [ "$got" = "$want" ] || ok=no
  [ $ok = yes ] && [ $up = yes ] && [ "$errs" = no ] || failures=$((failures + 1))
  printf '| %-6s | %-12s | %6d | %6d | %-3s | %-3s | %-3s | %6s | %6s | %6s | %6s | %6s | %4.0f |\n' \
    "$scheme" "$label" "$((bytes / 1048576))" "$((out_bytes / 1048576))" "$ok" "$up" "$errs" \
    "$(mb "$start")" "$(mb "$hwm1")" "$hwm2" "$hwm3" "$(mb "$rss")" \
    "$(awk -v b="$bytes" -v t="$t" 'BEGIN { print b / 1048576 / t }')"
}

echo "# mod_varnel, bodies without line ends and 1 GB bodies per scheme: $(date -u +%Y-%m-%dT%H:%MZ)," \
  "$("$httpd" -v | sed -n 's/Server version: //p'), $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
echo "# rule: VarnelRewriteRule $from $to; memory in MB of a fresh child (VmHWM before, after one GET," \
  "after a second and third GET of held bodies; VmRSS at the end; MB/s of the first GET)"
echo
echo "| scheme | body | MB in | MB out | md5 ok | up | errors | HWM start | HWM 1st | HWM 2nd | HWM 3rd | RSS end | MB/s |"
echo "|---|---|---:|---:|---|---|---|---:|---:|---:|---:|---:|---:|"
python3 "$work/gen.py" noend "$work/htdocs/noend.txt"
chmod 644 "$work/htdocs/noend.txt"
for s in any unix mac dos custom none; do
  serve "$s" noend.txt "64 MB no end" 3
done
rm -f "$work/htdocs/noend.txt"
for s in any unix mac dos custom; do
  python3 "$work/gen.py" "$s" "$work/htdocs/giga.txt" "$units"
  chmod 644 "$work/htdocs/giga.txt"
  serve "$s" giga.txt "$((units * 64)) MB lines"
  rm -f "$work/htdocs/giga.txt"
done
echo
echo "# none: the 1 GB run is skipped, a body under none is one line held whole by design."
if [ "$failures" -gt 0 ]; then
  echo "FAILED: $failures rows" >&2
  exit 1
fi
echo "all rows passed"
