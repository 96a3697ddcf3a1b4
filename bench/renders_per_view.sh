#!/usr/bin/env bash
# Renders per view over a working set larger than the memory cache, and after
# a restart, read from outside the real executable by the server's CPU time:
# CHAPTERS chapters of SIZE_KIB of highlighted JavaScript (about 80 MiB of
# pages against the 32 MiB cache by default) are each viewed once (their
# first views: the CPU of a render, the reference), then VIEWS views of them
# at random, then the server restarts and each is viewed once more. A view's
# CPU against a first view's is about the renders it cost. Then a chapter of
# random printable text in ```js lines (a page that stays over the memory
# cache's share deflated) is viewed BLOB_VIEWS times. Last, the resident
# memory AFTER_SECONDS after the churn, over what it was idle before it.
#
#   bench/renders_per_view.sh [BUILD_DIR]
#
# Environment: CHAPTERS (40), SIZE_KIB (230), VIEWS (200), BLOB_KIB (15976),
# BLOB_VIEWS (3), AFTER_SECONDS (120).
set -euo pipefail

BUILD=${1:-build}
BIN=${BIN:-$BUILD/tamsel}
CHAPTERS=${CHAPTERS:-40}
SIZE_KIB=${SIZE_KIB:-230}
VIEWS=${VIEWS:-200}
BLOB_KIB=${BLOB_KIB:-15976}
BLOB_VIEWS=${BLOB_VIEWS:-3}
AFTER_SECONDS=${AFTER_SECONDS:-120}
[[ -x $BIN ]] || { echo "build it first: cmake --build $BUILD --target tamsel" >&2; exit 1; }

source "$(dirname "$0")/common.sh"
require_tools curl python3 sqlite3

api_tamsel
phase() { # the Python below, for phase $1
    PYTHONPATH=$ROOT/bench python3 - "$1" "$port" "$tamsel_pid" "$token" "$work/state.json" \
        "$CHAPTERS" "$SIZE_KIB" "$VIEWS" "$BLOB_KIB" "$BLOB_VIEWS" "$AFTER_SECONDS" <<'PY'
import json, random, sys, time
import chapter_texts as ct

phase, port, pid, token, state_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
chapters, size, views, blob_kib, blob_views, after = (int(a) for a in sys.argv[6:12])

def cpu_of(chapter):
    before = ct.cpu_seconds(pid)
    ct.view(port, chapter)
    return ct.cpu_seconds(pid) - before

if phase == "first":
    time.sleep(1)
    idle = ct.memory_mib(pid)["VmRSS"]
    ids = [ct.create(port, token, ct.text("js", size << 10, i), f"Chapter {i}") for i in range(chapters)]
    first = sum(cpu_of(c) for c in ids) / len(ids)
    rnd = random.Random(50)
    churn = sum(cpu_of(rnd.choice(ids)) for _ in range(views)) / views
    print(f"{'views':<28} {'cpu ms/view':>11} {'renders/view':>12}")
    print(f"{'first views (reference)':<28} {first * 1e3:>11.1f} {1:>12.2f}")
    print(f"{f'{views} at random':<28} {churn * 1e3:>11.1f} {churn / first:>12.2f}", flush=True)
    time.sleep(after)
    rss = ct.memory_mib(pid)["VmRSS"]
    json.dump({"ids": ids, "first": first, "idle": idle, "rss": rss}, open(state_file, "w"))
else:
    s = json.load(open(state_file))
    again = sum(cpu_of(c) for c in s["ids"]) / len(s["ids"])
    print(f"{'each once after a restart':<28} {again * 1e3:>11.1f} {again / s['first']:>12.2f}")
    blob = ct.create(port, token, ct.noise_js(blob_kib << 10, 7), "Blob")
    costs = [cpu_of(blob) for _ in range(blob_views)]
    print(f"{'blob: first view':<28} {costs[0] * 1e3:>11.1f} {1:>12.2f}")
    later = sum(costs[1:]) / max(1, len(costs) - 1)
    print(f"{'blob: views after it':<28} {later * 1e3:>11.1f} {later / costs[0]:>12.2f}")
    print(f"resident {after} s after the churn: {s['rss']} MiB, {s['rss'] - s['idle']:+} over idle "
          "(the memory cache holds up to 32 MiB)")
    print("goal: renders/view about 0 but for first views; blob views <= 0.1; +idle <= 64 beyond the cache")
PY
}
phase first
stop_tamsel
start_tamsel
phase restart
