#!/usr/bin/env bash
# What one static-file request costs, Tamsel's HTTP server (embedded tree)
# against nginx (the same bytes from disk, sendfile): CPU time per request of
# the server processes alone, user and kernel apart, and system calls per
# request; then Tamsel's user-space instructions per request, counted by
# callgrind. These move far less with the machine's load than requests per
# second do (where the CPU has no performance counters to offer, as in many
# virtual machines, CPU time stands in for cycles). System calls are counted
# by perf through tracepoints, which needs root or kernel.perf_event_paranoid <= 1.
#
#   bench/static_cpu_per_request.sh [BUILD_DIR]      (a release build, see README)
#
# Environment: THREADS (workers on each side, 4), CONNS (wrk connections, 64),
# DURATION (per measured wrk run, 5s), FILES (static/js/toast.js static/htmx.js),
# FEW and MANY (keep-alive requests of the two callgrind runs, 100 and 1100).
set -euo pipefail

FEW=${FEW:-100}
MANY=${MANY:-1100}
FILES=${FILES:-static/js/toast.js static/htmx.js}

source "$(dirname "$0")/common.sh"
require_tools wrk nginx curl perf taskset python3 valgrind callgrind_annotate
source "$(dirname "$0")/static_servers.sh"
nginx_pids=$(pgrep -d, -P "$nginx_pid")

# CPU time of the processes $1 (comma-separated): "user_ticks sys_ticks".
cpu_ticks() {
    local u=0 s=0 p
    for p in ${1//,/ }; do
        read -r pu ps < <(awk '{print $14, $15}' "/proc/$p/stat")
        u=$((u + pu)) s=$((s + ps))
    done
    echo "$u $s"
}

# One measured run against the processes $1 at URL $2: prints
# "requests/s user-us/req sys-us/req syscalls/req context-switches/req".
measure() {
    taskset -c "$CLIENT_CPUS" wrk -t"$THREADS" -c"$CONNS" -d1s "$2" >/dev/null  # warm-up
    perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "$1" -o "$work/perf.out" &
    local perf_pid=$!
    sleep 0.2
    read -r u0 s0 < <(cpu_ticks "$1")
    taskset -c "$CLIENT_CPUS" wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "$2" >"$work/wrk.out"
    read -r u1 s1 < <(cpu_ticks "$1")
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    python3 - "$work/wrk.out" "$work/perf.out" "$((u1 - u0))" "$((s1 - s0))" "$(getconf CLK_TCK)" <<'PY'
import re, sys
wrk = open(sys.argv[1]).read()
n = int(re.search(r"(\d+) requests in", wrk).group(1))
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", wrk).group(1))
user, sys_, hz = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
counts = {}
for line in open(sys.argv[2]):
    f = line.strip().split(",")
    if len(f) > 2 and f[0].isdigit():
        counts[f[2]] = int(f[0])
print("%.0f %.2f %.2f %.2f %.3f" % (rps, user / hz * 1e6 / n, sys_ / hz * 1e6 / n,
      counts["raw_syscalls:sys_enter"] / n, counts["context-switches"] / n))
PY
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-30s %-6s %10s %10s %10s %10s %10s\n' file server "req/s" "user us/req" "sys us/req" "syscalls/req" "csw/req"
for f in $FILES; do
    size=$(stat -c %s "$work/www/$f")
    for side in ours nginx; do
        if [[ $side == ours ]]; then m=$(measure "$ours_pid" "http://127.0.0.1:$ours_port/$f")
        else m=$(measure "$nginx_pids" "http://127.0.0.1:$nginx_port/$f"); fi
        read -r rps us ss sc cs <<<"$m"
        printf '%-30s %-6s %10s %10s %10s %10s %10s\n' "$f ($size B)" "$side" "$rps" "$us" "$ss" "$sc" "$cs"
    done
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

# User-space instructions per request of Tamsel's server alone (one loop):
# two runs with FEW and MANY keep-alive requests, the difference divided by
# the extra requests, which leaves start-up out.
instructions() {  # file requests -> total instructions
    local port out=$work/callgrind.$2
    port=$(free_port)
    valgrind --tool=callgrind --callgrind-out-file="$out" --dump-instr=no "$BIN" "127.0.0.1:$port" 1 >/dev/null 2>&1 &
    local pid=$!
    pids+=($pid)
    wait_up "http://127.0.0.1:$port/healthz"
    python3 - "$port" "/$1" "$2" <<'PY'
import http.client, sys
port, path, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
for _ in range(n):
    c.request("GET", path)
    r = c.getresponse()
    r.read()
    if r.status != 200:
        sys.exit(f"unexpected answer {r.status}")
PY
    kill -TERM "$pid"
    wait "$pid" || true
    # Read to the end: an early exit would fail the pipe (pipefail).
    callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(/,/,"",$1); t = $1} END {print t}'
}
for f in $FILES; do
    few=$(instructions "$f" "$FEW")
    many=$(instructions "$f" "$MANY")
    echo "$f: $(( (many - few) / (MANY - FEW) )) user-space instructions per request (callgrind, ours)"
done
