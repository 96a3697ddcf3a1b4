#!/usr/bin/env bash
# CPU instructions per chapter page (signed-in reader, 40-chapter lesson, the
# rendered body in the render cache), counted by callgrind: a figure that does
# not depend on how busy the machine is. Two runs of the same server with
# FEW and MANY keep-alive requests; the difference divided by the extra
# requests leaves out start-up and the first (uncached) render.
#
#   bench/chapter_page_instructions.sh [BUILD_DIR]
#
# Environment: FEW (50), MANY (550). Use a release build (see README).
set -euo pipefail

BUILD=${1:-build-release}
BIN=$BUILD/tamsel
FEW=${FEW:-50}
MANY=${MANY:-550}
source "$(dirname "$0")/common.sh"
require_tools curl python3 sqlite3 valgrind callgrind_annotate
[[ -x $BIN ]] || { echo "build it first: cmake --build $BUILD --target tamsel" >&2; exit 1; }

page=/lessons/1/chapters/1020
instructions() {  # requests -> total instructions of the server process
    local out=$work/callgrind.$1
    seeded_tamsel valgrind --tool=callgrind --callgrind-out-file="$out" --dump-instr=no
    python3 - "$port" "$cookie" "$page" "$1" <<'PY'
import http.client, sys
port, cookie, page, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
for _ in range(n):
    c.request("GET", page, headers={"Cookie": "tamsel_session=" + cookie})
    r = c.getresponse()
    body = r.read()
    if r.status != 200 or b"Chapter 20" not in body:
        sys.exit(f"unexpected answer {r.status}")
PY
    stop_tamsel
    pids=()
    callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ && !seen {gsub(/,/,"",$1); print $1; seen = 1}'  # reads on: an early exit would break the pipe
    rm -rf "$work/data"
}
few=$(instructions "$FEW")
many=$(instructions "$MANY")
echo "chapter page: $(( (many - few) / (MANY - FEW) )) instructions per request (callgrind, $FEW vs $MANY requests)"
