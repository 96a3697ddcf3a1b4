#!/usr/bin/env bash
# The memory that a burst of large chapters costs the real executable, read
# from outside as an operator would: eight 2 MiB chapters of highlighted
# JavaScript made at once through POST /api/lessons/1/chapters, then eight
# concurrent first views of them (each a page of about 20 MB), then the same
# eight views again. Prints the resident memory when idle and, for each
# burst, its peak (VmHWM, started again before each), the resident memory
# right after it and 1, 5 and AFTER_SECONDS later, and the growth of the last
# over idle.
#
#   bench/render_memory.sh [BUILD_DIR]
#
# Environment: CHAPTERS (8), SIZE_KIB (2048), AFTER_SECONDS (10).
set -euo pipefail

BUILD=${1:-build}
BIN=$BUILD/tamsel
CHAPTERS=${CHAPTERS:-8}
SIZE_KIB=${SIZE_KIB:-2048}
AFTER_SECONDS=${AFTER_SECONDS:-10}
[[ -x $BIN ]] || { echo "build it first: cmake --build $BUILD --target tamsel" >&2; exit 1; }

source "$(dirname "$0")/common.sh"
require_tools curl python3 sqlite3

api_tamsel
PYTHONPATH=$ROOT/bench python3 - "$port" "$tamsel_pid" "$token" "$CHAPTERS" "$SIZE_KIB" "$AFTER_SECONDS" <<'PY'
import sys, threading, time
import chapter_texts as ct

port, pid, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
count, size, later = int(sys.argv[4]), int(sys.argv[5]) << 10, float(sys.argv[6])
texts = [ct.text("js", size, i) for i in range(count)]

def burst(name, work):
    results = [None] * count
    def one(i): results[i] = work(i)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    ct.reset_peak(pid)
    for t in threads: t.start()
    for t in threads: t.join()
    after = ct.memory_mib(pid)
    marks, start = [], time.monotonic()
    for at in (1, 5, later):
        time.sleep(max(0, start + at - time.monotonic()))
        marks.append(ct.memory_mib(pid)["VmRSS"])
    print(f"{name:<22} {after['VmHWM']:>6} {after['VmRSS']:>6} {marks[0]:>6} {marks[1]:>6} {marks[2]:>6} "
          f"{marks[2] - idle:>+7}", flush=True)
    return results

time.sleep(1)
idle = ct.memory_mib(pid)["VmRSS"]
print(f"MiB of the server's resident memory (VmRSS; the peak is VmHWM); idle: {idle}")
print(f"{'burst':<22} {'peak':>6} {'after':>6} {'1s':>6} {'5s':>6} {f'{later:g}s':>6} {'+idle':>7}")
ids = burst(f"{count} API creations", lambda i: ct.create(port, token, texts[i], f"Chapter {i}"))
burst(f"{count} first views", lambda i: ct.view(port, ids[i])[0])
burst(f"{count} views again", lambda i: ct.view(port, ids[i])[0])
print("goal: +idle <= 64 after each burst")
PY
