#!/usr/bin/env bash
# Other requests' latency while readers wait for renders, read from outside
# the real executable: WAITERS connections ask for one chapter whose render
# takes seconds (a HEAVY_KIB chapter of highlighted JavaScript) and
# DISTINCT more ask for as many other heavy chapters, all first views; while
# they wait, /healthz, a static file and a small cached chapter are asked for
# one after another, from SETTLE_SECONDS after the waiters came (when their
# texts have been read and they wait). Prints, for each, p50 and p99 idle (the reference) and
# under that load, loaded p99 / idle p99, and any answer other than 200.
#
#   bench/waiting_latency.sh [BUILD_DIR]
#
# Environment: WAITERS (200), DISTINCT (8), HEAVY_KIB (8192), PROBES (200),
# SETTLE_SECONDS (1).
set -euo pipefail

BUILD=${1:-build}
BIN=${BIN:-$BUILD/tamsel}
WAITERS=${WAITERS:-200}
DISTINCT=${DISTINCT:-8}
HEAVY_KIB=${HEAVY_KIB:-8192}
PROBES=${PROBES:-200}
SETTLE_SECONDS=${SETTLE_SECONDS:-1}
[[ -x $BIN ]] || { echo "build it first: cmake --build $BUILD --target tamsel" >&2; exit 1; }

source "$(dirname "$0")/common.sh"
require_tools curl python3 sqlite3

api_tamsel
PYTHONPATH=$ROOT/bench python3 - "$port" "$token" "$WAITERS" "$DISTINCT" "$HEAVY_KIB" "$PROBES" "$SETTLE_SECONDS" <<'PY'
import http.client, sys, time
import chapter_texts as ct

port, token = int(sys.argv[1]), sys.argv[2]
waiters, distinct, heavy, probes = (int(a) for a in sys.argv[3:7])
settle = float(sys.argv[7])
small = ct.create(port, token, ct.text("prose", 4096, 0), "Small")
ct.view(port, small)
heavy_ids = [ct.create(port, token, ct.text("js", heavy << 10, i), f"Heavy {i}") for i in range(1, distinct + 2)]
targets = {"/healthz": "/healthz", "static file": "/static/css/app.css", "cached chapter": f"/lessons/1/chapters/{small}"}

failures = {}

def probe():
    out = {}
    for name, path in targets.items():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        out[name] = [ct.timed_get(port, path, conn, failures) for _ in range(probes)]
        conn.close()
    return out

idle = probe()
sockets = [ct.send_and_leave(port, f"/lessons/1/chapters/{heavy_ids[0]}") for _ in range(waiters)]
sockets += [ct.send_and_leave(port, f"/lessons/1/chapters/{c}") for c in heavy_ids[1:]]
time.sleep(settle)
start = time.monotonic()
loaded = probe()
probed = time.monotonic() - start
for s in sockets:
    s.close()
print(f"{waiters} readers waiting for one render, {distinct} distinct renders under way "
      f"(probed for {probed:.1f} s); ms")
print(f"{'request':<15} {'idle p50':>9} {'idle p99':>9} {'load p50':>9} {'load p99':>9} {'p99/idle':>9}")
for name in targets:
    i50, i99 = ct.percentile(idle[name], 50) * 1e3, ct.percentile(idle[name], 99) * 1e3
    l50, l99 = ct.percentile(loaded[name], 50) * 1e3, ct.percentile(loaded[name], 99) * 1e3
    print(f"{name:<15} {i50:>9.2f} {i99:>9.2f} {l50:>9.2f} {l99:>9.2f} {l99 / i99:>9.1f}", flush=True)
for path, n in failures.items():
    print(f"{path}: {n} answers other than 200")
print("goal: load p99 within a few ms")
PY
