#!/usr/bin/env bash
# Static files on loopback: Tamsel's HTTP server (embedded tree) against nginx
# (the same bytes from disk), wrk with keep-alive, first pinned (the same
# worker count on the same cores, wrk on others), then unpinned (one worker
# per core each, server and wrk free on every core, as beside a front proxy);
# how often each server's threads slept per answer of the large file, both
# ways; /healthz latency with 2,000 idle keep-alive connections held open, and
# the server's resident memory (pinned).
#
#   bench/static_vs_nginx.sh [BUILD_DIR]      (a release build, see README)
#
# Environment: THREADS (workers on each side when pinned, 4), CONNS (wrk
# connections, 64), DURATION (per wrk run, 5s), RUNS (median of, 3), IDLE
# (idle connections, 2000), UNPINNED (1: also the unpinned runs; 0: pinned
# only). Pinned, servers are on the first THREADS cores and wrk on the next
# ones.
set -euo pipefail

RUNS=${RUNS:-3}
IDLE=${IDLE:-2000}
UNPINNED=${UNPINNED:-1}
SMALL=static/js/toast.js
LARGE=static/htmx.js
FILES="$SMALL $LARGE"

source "$(dirname "$0")/common.sh"
require_tools wrk nginx curl python3 taskset
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
source "$(dirname "$0")/static_servers.sh"
idle_rss=$(rss_kb "$ours_pid")

# One wrk run: prints "requests/s p99_ms".
wrk_once() {
    "${client[@]}" wrk -t"$THREADS" -c"$1" -d"$DURATION" --latency "$2" |
        awk '/Requests\/sec:/ {rps=$2}
             $1=="99%" {v=$2; u=v; sub(/[0-9.]+/,"",u); sub(/[a-z]+$/,"",v);
                        ms = u=="us" ? v/1000 : u=="s" ? v*1000 : v; p99=ms}
             END {printf "%.0f %.3f\n", rps, p99}'
}
median() {
    python3 -c '
import statistics, sys
rows = [tuple(map(float, l.split())) for l in sys.stdin if l.strip()]
print("%.0f %.3f" % (statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows)))'
}

# One row per file: medians of RUNS runs each way; the runs alternate between
# the two servers, so a change in load hits both.
table_rows() {  # PLACEMENT
    local f o_rps o_p99 n_rps n_p99 size
    for f in $SMALL $LARGE; do
        ours=() theirs=()
        for _ in $(seq "$RUNS"); do
            ours+=("$(wrk_once "$CONNS" "http://127.0.0.1:$ours_port/$f")")
            theirs+=("$(wrk_once "$CONNS" "http://127.0.0.1:$nginx_port/$f")")
        done
        read -r o_rps o_p99 < <(printf '%s\n' "${ours[@]}" | median)
        read -r n_rps n_p99 < <(printf '%s\n' "${theirs[@]}" | median)
        size=$(stat -c %s "$work/www/$f")
        python3 -c "
o_rps, n_rps, o_p99, n_p99 = $o_rps, $n_rps, $o_p99, $n_p99
print('%-28s %-9s %11.0f %11.0f %8.3fms %8.3fms %7.2f %7.2f' % ('$f ($size B)', '$1', o_rps, n_rps, o_p99, n_p99, o_rps / n_rps, o_p99 / n_p99))"
    done
}

# How often the servers' threads went to sleep per answer of the large file:
# each sleep is a wake-up that the client's CPU pays for.
sleeps() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ {n += $2} END {print n}'; }
sleeps_per_answer() {  # URL PID...
    local url=$1 before=0 after=0 p answers
    shift
    for p in "$@"; do before=$((before + $(sleeps "$p"))); done
    answers=$("${client[@]}" wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "$url" | awk '/requests in/ {print $1}')
    for p in "$@"; do after=$((after + $(sleeps "$p"))); done
    python3 -c "print('%.3f' % (($after - $before) / $answers))"
}
sleeps_line() {  # PLACEMENT
    local nginx_pids
    read -r -a nginx_pids <<<"$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
    echo "server threads' sleeps per answer of $LARGE, $1: ours $(sleeps_per_answer "http://127.0.0.1:$ours_port/$LARGE" "$ours_pid"), nginx $(sleeps_per_answer "http://127.0.0.1:$nginx_port/$LARGE" "${nginx_pids[@]}")"
}

echo "load average at the start: $(cut -d' ' -f1-4 /proc/loadavg)"
printf '%-28s %-9s %11s %11s %10s %10s %7s %7s\n' file cores "ours req/s" "nginx req/s" "ours p99" "nginx p99" "rps x" "p99 x"
table_rows pinned
later=("$(sleeps_line pinned)")

# Idle keep-alive connections: each asks once, then stays open and silent.
python3 - "$IDLE" "$ours_port" >"$work/idle.out" 2>&1 <<'EOF' &
import socket, sys, time
n, port = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
    held.append(s)
print("ready", flush=True)
time.sleep(3600)
EOF
idle_pid=$!
pids+=($idle_pid)
for _ in $(seq 600); do grep -q ready "$work/idle.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/idle.out" || { echo "idle connections not opened:" >&2; cat "$work/idle.out" >&2; exit 1; }
read -r h_rps h_p99 < <(for _ in $(seq "$RUNS"); do wrk_once 8 "http://127.0.0.1:$ours_port/healthz"; done | median)
held_rss=$(rss_kb "$ours_pid")
open_conns=$(ls /proc/"$ours_pid"/fd | wc -l)

kill "$idle_pid" 2>/dev/null || true
later+=("/healthz with $IDLE idle keep-alive connections held: p99 ${h_p99}ms at ${h_rps} req/s (8 connections); server fds: $open_conns")
later+=("resident memory: idle ${idle_rss} kB; with the idle connections held ${held_rss} kB")

if ((UNPINNED)); then
    start_static_servers unpinned
    table_rows unpinned
    later=("${later[0]}" "$(sleeps_line unpinned)" "${later[@]:1}")
fi
echo "load average at the end: $(cut -d' ' -f1-4 /proc/loadavg)"
echo
printf '%s\n' "${later[@]}"
