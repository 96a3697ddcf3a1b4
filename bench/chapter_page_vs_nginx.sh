#!/usr/bin/env bash
# A chapter page of a 40-chapter lesson for a signed-in reader, with
# keep-alive: Tamsel against nginx serving the same page's bytes as a static
# file, on the same cores, wrk with 64 connections on the next ones. The two
# sides take turns, RUNS times each; prints every run, then the median and
# spread (lowest to highest) of requests per second and of the p99 latency,
# and the ratio Tamsel / nginx (median, and the lowest of the runs).
#
#   bench/chapter_page_vs_nginx.sh [BUILD_DIR]      (a release build, see README)
#
# Environment: THREADS (server cores, and the workers on each side, 4),
# CONNS (64), DURATION (per wrk run, 5s), RUNS (3), COLD=1 for the cold
# variant: every request a chapter not in the render cache (12 lessons whose
# 480 chapters of about 65 KB of Markdown each outgrow the cache, read in
# turn), so each request also converts its chapter's Markdown.
set -euo pipefail

BUILD=${1:-build-release}
BIN=$BUILD/tamsel
THREADS=${THREADS:-4}
CONNS=${CONNS:-64}
DURATION=${DURATION:-5s}
RUNS=${RUNS:-3}
COLD=${COLD:-0}
SERVER_CPUS=0-$((THREADS - 1))
CLIENT_CPUS=$THREADS-$((2 * THREADS - 1))

source "$(dirname "$0")/common.sh"
require_tools wrk nginx curl python3 sqlite3 taskset
[[ -x $BIN ]] || { echo "build it first: cmake --build $BUILD --target tamsel" >&2; exit 1; }

if ((COLD)); then
    export SEED_LESSONS=12 BODY_SECTIONS=100
fi
seeded_tamsel taskset -c "$SERVER_CPUS"
page=/lessons/1/chapters/1020
mkdir -p "$work/www"
curl -fsS -H "Cookie: tamsel_session=$cookie" "http://127.0.0.1:$port$page" -o "$work/www/page.html"
grep -q 'Chapter 20' "$work/www/page.html" || { echo "the chapter page did not render" >&2; exit 1; }
chmod a+x "$work"; chmod -R a+rX "$work/www"

# The cold variant walks every chapter of every lesson, each wrk thread from
# its own starting point.
cat >"$work/cold.lua" <<LUA
local n, lessons = 0, ${SEED_LESSONS:-1}
function setup(thread) thread:set("start", math.random(0, 479)) end
function init() n = start end
function request()
  n = n + 1
  local lesson = (math.floor(n / 40) % lessons) + 1
  local path = string.format("/lessons/%d/chapters/%d", lesson, lesson * 1000 + (n % 40) + 1)
  return wrk.format("GET", path)
end
LUA

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<NGINX
worker_processes $THREADS;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8192; }
http {
    access_log off;
    sendfile on;
    keepalive_requests 1000000;
    types { text/html html; }
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
NGINX
taskset -c "$SERVER_CPUS" nginx -p "$work/nginx" -c "$work/nginx.conf" 2>>"$work/nginx/error.log" &
pids+=($!)
wait_up "http://127.0.0.1:$nginx_port/page.html"

# One wrk run: "requests/s p99-ms errors" (socket errors plus non-2xx answers).
wrk_once() {
    taskset -c "$CLIENT_CPUS" wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$@" |
        awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
             /Requests\/sec:/ {rps=$2}
             $1 == "99%" {p99=ms($2)}
             /Socket errors:/ {gsub(/[^0-9 ]/," "); n=split($0,a," "); for(i=1;i<=n;i++) err+=a[i]}
             /Non-2xx/ {err+=$NF}
             END {printf "%.0f %.2f %d\n", rps, p99, err}'
}

ours_args=(-H "Cookie: tamsel_session=$cookie")
((COLD)) && ours_args+=(-s "$work/cold.lua")
ours=() theirs=()
for i in $(seq "$RUNS"); do
    # Who goes first alternates, so a drift in the machine's load falls on both.
    if ((i % 2)); then
        ours+=("$(wrk_once "${ours_args[@]}" "http://127.0.0.1:$port$page")")
        theirs+=("$(wrk_once "http://127.0.0.1:$nginx_port/page.html")")
    else
        theirs+=("$(wrk_once "http://127.0.0.1:$nginx_port/page.html")")
        ours+=("$(wrk_once "${ours_args[@]}" "http://127.0.0.1:$port$page")")
    fi
    echo "run $i: tamsel ${ours[-1]}   nginx ${theirs[-1]}   (req/s p99-ms errors)"
done
python3 - "$COLD" "$(stat -c %s "$work/www/page.html")" "${ours[@]}" -- "${theirs[@]}" <<'PY'
import statistics, sys
cold, size, args = sys.argv[1] == "1", int(sys.argv[2]), sys.argv[3:]
cut = args.index("--")
ours = [list(map(float, a.split())) for a in args[:cut]]
theirs = [list(map(float, a.split())) for a in args[cut + 1:]]
def line(name, runs, col, unit):
    xs = [r[col] for r in runs]
    return f"{statistics.median(xs):.0f} {unit} ({min(xs):.0f}-{max(xs):.0f})" if col == 0 else \
           f"{statistics.median(xs):.2f} {unit} ({min(xs):.2f}-{max(xs):.2f})"
ratios = [o[0] / n[0] for o, n in zip(ours, theirs)]
o, n = statistics.median(r[0] for r in ours), statistics.median(r[0] for r in theirs)
print(f"chapter page{' (cold: render cache missed)' if cold else ''}, {size} bytes, median (spread) of {len(ours)} runs:")
print(f"  tamsel {line('t', ours, 0, 'req/s')}, p99 {line('t', ours, 1, 'ms')}")
print(f"  nginx  {line('n', theirs, 0, 'req/s')}, p99 {line('n', theirs, 1, 'ms')} (same bytes)")
print(f"  ratio {o / n:.3f} of medians, {min(ratios):.3f} in the worst run (goal: >= 0.35, no run < 0.30, warm)")
print(f"  tamsel errors {int(sum(r[2] for r in ours))}")
PY
