#!/usr/bin/env bash
# Stalled request bodies against the real executable: STALLED connections send
# their header and a few bytes of the body and then wait (anonymous form posts,
# bearer-less API uploads and oversized declared bodies alike), while /healthz
# is timed. Prints the server's threads, descriptors and resident memory before
# and during the stall, and the /healthz latency percentiles.
#
#   bench/stalled_bodies.sh [BUILD_DIR]
#
# Environment: STALLED (connections, 1000), PROBES (healthz requests, 500).
set -euo pipefail

BUILD=${1:-build}
BIN=$BUILD/tamsel
STALLED=${STALLED:-1000}
PROBES=${PROBES:-500}
[[ -x $BIN ]] || { echo "build it first: cmake --build $BUILD" >&2; exit 1; }
for tool in curl python3; do command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }; done

source "$(dirname "$0")/common.sh"
# The client holds as many descriptors as the server.
ulimit -n "$(ulimit -Hn)"

port=$(free_port)
mkdir -p "$work/data"
TAMSEL_DATA_DIR=$work/data TAMSEL_AUTH_MODE=mock TAMSEL_MOCK_AUTH_FILE=$(dirname "$0")/../dev/users.json \
    TAMSEL_LISTEN_ADDR=127.0.0.1:$port "$BIN" serve >"$work/log" 2>&1 &
pids+=($!)
server=$!
wait_up "http://127.0.0.1:$port/healthz"

python3 - "$port" "$server" "$STALLED" "$PROBES" <<'PY'
import os, socket, sys, time
port, pid, stalled, probes = (int(a) for a in sys.argv[1:])

def status():
    fields = {}
    for line in open(f"/proc/{pid}/status"):
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return f"threads {fields['Threads']:>4}  descriptors {fds:>5}  rss {fields['VmRSS']}"

form = b"Content-Type: application/x-www-form-urlencoded\r\n"
heads = [
    b"POST /vouchers/redeem HTTP/1.1\r\nHost: b\r\n" + form + b"Content-Length: 100\r\n\r\ncode=",
    b"POST /login/mock HTTP/1.1\r\nHost: b\r\n" + form + b"Content-Length: 100\r\n\r\nsub=",
    b"POST /api/lessons HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer none\r\nContent-Type: application/json\r\n"
    b"Content-Length: 100\r\n\r\n{\"ti",
    b"POST /vouchers/redeem HTTP/1.1\r\nHost: b\r\n" + form + b"Transfer-Encoding: chunked\r\n\r\n64\r\ncode=",
]

def probe(n):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n")
        answer = s.recv(4096)
        s.close()
        times.append((time.perf_counter() - start) * 1000)
        assert answer.startswith(b"HTTP/1.1 200"), answer[:40]
    times.sort()
    return f"healthz p50 {times[len(times) // 2]:.2f} ms  p99 {times[int(len(times) * 0.99) - 1]:.2f} ms  max {times[-1]:.2f} ms"

print(f"idle       {status()}")
print(f"idle       {probe(probes)}")
conns = []
for i in range(stalled):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(heads[i % len(heads)])
    conns.append(s)
time.sleep(1)
print(f"{stalled} stalled {status()}")
print(f"{stalled} stalled {probe(probes)}")
for s in conns:
    s.close()
time.sleep(1)
print(f"after      {status()}")
PY
kill -0 "$server" || { echo "the server died" >&2; tail -5 "$work/log" >&2; exit 1; }
