#!/usr/bin/env bash
# What concurrent readers of one large page cost in memory, read from outside
# the real executable: a chapter of SIZE_KIB of highlighted JavaScript made
# through the API and viewed once (so its page is kept), then for each count
# of READERS that many connections that send GET /lessons/1/chapters/{id}
# together and read none of the answer, held open HOLD_SECONDS. Prints the
# resident memory when the page is kept and idle (the reference), the peak
# with the readers, the growth per reader, and that growth against the page's
# size (a reader holding a copy of the page costs 1.0 or more).
#
#   bench/readers_memory.sh [BUILD_DIR]
#
# Environment: SIZE_KIB (8192), READERS ("1 16 64"), HOLD_SECONDS (3).
set -euo pipefail

BUILD=${1:-build}
BIN=${BIN:-$BUILD/tamsel}
SIZE_KIB=${SIZE_KIB:-8192}
READERS=${READERS:-1 16 64}
HOLD_SECONDS=${HOLD_SECONDS:-3}
[[ -x $BIN ]] || { echo "build it first: cmake --build $BUILD --target tamsel" >&2; exit 1; }

source "$(dirname "$0")/common.sh"
require_tools curl python3 sqlite3

api_tamsel
PYTHONPATH=$ROOT/bench python3 - "$port" "$tamsel_pid" "$token" "$SIZE_KIB" "$READERS" "$HOLD_SECONDS" <<'PY'
import sys, time
import chapter_texts as ct

port, pid, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
size, counts, hold = int(sys.argv[4]) << 10, [int(n) for n in sys.argv[5].split()], float(sys.argv[6])
chapter = ct.create(port, token, ct.text("js", size, 1), "Large")
_, page = ct.view(port, chapter)
page_mib = len(page) / 1048576
time.sleep(2)
print(f"page {page_mib:.1f} MiB; MiB of the server's resident memory (VmRSS, peak VmHWM)")
print(f"{'readers':>7} {'idle':>6} {'peak':>6} {'+/reader':>9} {'/page':>7}")
for n in counts:
    ct.view(port, chapter)  # kept, as the readers will find it
    time.sleep(1)
    idle = ct.memory_mib(pid)["VmRSS"]
    ct.reset_peak(pid)
    sockets = [ct.send_and_leave(port, f"/lessons/1/chapters/{chapter}") for _ in range(n)]
    time.sleep(hold)
    peak = ct.memory_mib(pid)["VmHWM"]
    for s in sockets:
        s.close()
    per = (peak - idle) / n
    print(f"{n:>7} {idle:>6} {peak:>6} {per:>9.1f} {per / page_mib:>7.3f}", flush=True)
    time.sleep(2)
print("goal: +/reader a few MiB at most, /page far below 1")
PY
