#!/usr/bin/env bash
# What a chapter's second view costs against its first, read from outside the
# real executable as a reader would: for each shape of text and each size up
# to the largest chapter the API accepts (a 16 MiB JSON body), a fresh chapter
# made through POST /api/lessons/1/chapters is viewed twice through
# GET /lessons/1/chapters/{id}. Prints the page's size, each view's time
# (wall, as the reader waits, and the server's CPU), second / first for
# both, and whether the two pages are the same bytes.
#
#   bench/chapter_second_view.sh [BUILD_DIR]
#
# Environment: SHAPES ("prose strike js": tables and prose, ~~a ~b~ c~~
# runs, highlighted JavaScript), SIZES_KIB ("64 1024 4096 8192 max").
set -euo pipefail

BUILD=${1:-build}
BIN=$BUILD/tamsel
SHAPES=${SHAPES:-prose strike js}
SIZES_KIB=${SIZES_KIB:-64 1024 4096 8192 max}
[[ -x $BIN ]] || { echo "build it first: cmake --build $BUILD --target tamsel" >&2; exit 1; }

source "$(dirname "$0")/common.sh"
require_tools curl python3 sqlite3

api_tamsel
PYTHONPATH=$ROOT/bench python3 - "$port" "$tamsel_pid" "$token" "$SHAPES" "$SIZES_KIB" <<'PY'
import sys
import chapter_texts as ct

port, pid, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
shapes, sizes = sys.argv[4].split(), sys.argv[5].split()
print(f"{'shape':<7} {'text':>9} {'page':>10} {'1st s':>7} {'2nd s':>7} {'2nd/1st':>8} "
      f"{'1st cpu':>7} {'2nd cpu':>7} {'cpu 2/1':>8} same")
n = 0
for shape in shapes:
    for size in sizes:
        n += 1
        body = ct.fitted(shape, ct.MAX_JSON_BODY if size == "max" else int(size) << 10, n)
        chapter = ct.create(port, token, body, f"Chapter {n}")
        views = []
        for _ in range(2):
            before = ct.cpu_seconds(pid)
            took, page = ct.view(port, chapter)
            views.append((took, ct.cpu_seconds(pid) - before, page))
        (t1, c1, p1), (t2, c2, p2) = views
        cpu_ratio = f"{c2 / c1:8.3f}" if c1 > 0 else f"{'-':>8}"
        print(f"{shape:<7} {len(body) / 1048576:8.2f}M {len(p1) / 1048576:9.2f}M {t1:7.3f} {t2:7.3f} "
              f"{t2 / t1:8.3f} {c1:7.2f} {c2:7.2f} {cpu_ratio} {'yes' if p1 == p2 else 'NO'}", flush=True)
print("goal: 2nd/1st <= 0.1 at every size")
PY
