#!/usr/bin/env bash
# Readers who open a new chapter together, read from outside the real
# executable: for each N, a fresh chapter of highlighted JavaScript (SIZE_KIB)
# made through the API gets N concurrent first views; prints the server's CPU
# time for them against that of one first view of a chapter like it, measured
# in the same run. Then, while N first views of another such chapter render,
# a small chapter's first view, against its time with the server idle.
#
#   bench/chapter_first_views.sh [BUILD_DIR]
#
# Environment: READERS ("1 2 4 8"), SIZE_KIB (1024), SMALL_KIB (2).
set -euo pipefail

BUILD=${1:-build}
BIN=$BUILD/tamsel
READERS=${READERS:-1 2 4 8}
SIZE_KIB=${SIZE_KIB:-1024}
SMALL_KIB=${SMALL_KIB:-2}
[[ -x $BIN ]] || { echo "build it first: cmake --build $BUILD --target tamsel" >&2; exit 1; }

source "$(dirname "$0")/common.sh"
require_tools curl python3 sqlite3

api_tamsel
PYTHONPATH=$ROOT/bench python3 - "$port" "$tamsel_pid" "$token" "$READERS" "$SIZE_KIB" "$SMALL_KIB" <<'PY'
import statistics, sys, threading, time
import chapter_texts as ct

port, pid, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
readers, size, small = [int(r) for r in sys.argv[4].split()], int(sys.argv[5]) << 10, int(sys.argv[6]) << 10
n = 0

def fresh(shape, size):
    global n
    n += 1
    return ct.create(port, token, ct.text(shape, size, n), f"Chapter {n}")

def together(chapter, count, beside=None):
    """Server CPU seconds and wall seconds for `count` concurrent first views; `beside()` runs mid-way."""
    pages = [None] * count
    def one(i): pages[i] = ct.view(port, chapter)[1]
    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    before, start = ct.cpu_seconds(pid), time.perf_counter()
    for t in threads: t.start()
    extra = beside() if beside else None
    for t in threads: t.join()
    took = time.perf_counter() - start
    if len(set(pages)) != 1: raise SystemExit("the concurrent views got different pages")
    return ct.cpu_seconds(pid) - before, took, extra

one_cpu = statistics.median(together(fresh("js", size), 1)[0] for _ in range(3))
print(f"highlighted JavaScript chapter of {size >> 10} KiB; one first view: {one_cpu:.2f} s of server CPU (median of 3)")
print(f"{'readers':>7} {'cpu s':>7} {'wall s':>7} {'cpu / one view':>15}")
for count in readers:
    cpu, wall, _ = together(fresh("js", size), count)
    print(f"{count:>7} {cpu:7.2f} {wall:7.2f} {cpu / one_cpu:15.2f}", flush=True)
print("goal: cpu / one view <= 1.5 at 8 readers")

def small_first_view():
    return ct.view(port, fresh("prose", small))[0]

alone = statistics.median(small_first_view() for _ in range(5))
def beside():
    time.sleep(0.1)  # the large render under way
    return statistics.median(small_first_view() for _ in range(5))
count = max(readers)
_, _, during = together(fresh("js", size), count, beside)
print(f"a {small >> 10} KiB chapter's first view: {alone * 1000:.2f} ms alone, {during * 1000:.2f} ms while {count} "
      f"first views of the large chapter render (median of 5; goal: under 1 ms)")
PY
