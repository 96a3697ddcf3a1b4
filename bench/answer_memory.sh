#!/usr/bin/env bash
# The resident memory that lists and pages of every record cost the real
# executable, read from outside: LESSONS public lessons with prologs of
# PROLOG_KIB, lesson 1 holding CHAPTERS chapters of BODY_KIB, USERS users,
# TOKENS personal access tokens of the administrator (listed on /profile).
# For each kind of answer, N of them at concurrency C: the peak (VmHWM,
# started again before each kind) over the resident memory before, the
# resident memory after the first answer, right after the last and
# AFTER_SECONDS later, and that last one over after the first. A second build
# directory (the same benchmark over the same database) prints the same rows
# for it; ALLOCATOR_ENV (e.g. "MALLOC_ARENA_MAX=2", or
# "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2") is put in the
# servers' environment.
#
#   bench/answer_memory.sh [BUILD_DIR [REFERENCE_BUILD_DIR]]
#
# Environment: LESSONS (300), PROLOG_KIB (64), CHAPTERS (300), BODY_KIB (16),
# USERS (20000), TOKENS (10000), N (40), C (16), AFTER_SECONDS (10), KINDS (every kind below).
set -euo pipefail

BUILD=${1:-build}
REFERENCE=${2:-}
LESSONS=${LESSONS:-300}
PROLOG_KIB=${PROLOG_KIB:-64}
CHAPTERS=${CHAPTERS:-300}
BODY_KIB=${BODY_KIB:-16}
USERS=${USERS:-20000}
TOKENS=${TOKENS:-10000}
N=${N:-40}
C=${C:-16}
AFTER_SECONDS=${AFTER_SECONDS:-10}
KINDS=${KINDS:-"api-lessons catalog admin-lessons api-chapters api-users admin-users profile"}

source "$(dirname "$0")/common.sh"
require_tools curl python3 sqlite3

# One database for every run: migrated by a first start, filled while stopped.
BIN=$BUILD/tamsel
[[ -x $BIN ]] || { echo "build it first: cmake --build $BUILD --target tamsel" >&2; exit 1; }
port=$(free_port)
start_tamsel
stop_tamsel
token=bench-api-token
python3 - "$work/data/db/tamsel.sqlite" "$token" "$LESSONS" "$PROLOG_KIB" "$CHAPTERS" "$BODY_KIB" "$USERS" "$TOKENS" <<'PY'
import hashlib, sqlite3, sys
db, token = sqlite3.connect(sys.argv[1]), sys.argv[2]
lessons, prolog, chapters, body, users, tokens = (int(a) for a in sys.argv[3:])
ts = "2026-01-01T00:00:00Z"
with db:
    db.execute("INSERT INTO users (id, email, display_name, created_at, updated_at) "
               "VALUES ('admin-1', 'ada@example.org', 'Ada Admin', ?, ?)", (ts, ts))
    db.execute("INSERT INTO personal_access_tokens (user_id, token_hash, created_at, expires_at) "
               "VALUES ('admin-1', ?, ?, '2999-01-01T00:00:00Z')", (hashlib.sha256(token.encode()).hexdigest(), ts))
    db.executemany("INSERT INTO personal_access_tokens (user_id, token_hash, created_at, expires_at) "
                   "VALUES ('admin-1', ?, ?, '2999-01-01T00:00:00Z')",
                   [(hashlib.sha256(f"unused-{i}".encode()).hexdigest(), ts) for i in range(tokens)])
    db.executemany("INSERT INTO users (id, email, display_name, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                   [(f"user-{i:06}", f"user{i}@example.org", f"User number {i}", ts, ts) for i in range(users)])
    ids = list(range(1, chapters + 1))
    db.executemany("INSERT INTO lessons (id, title, prolog, is_public, is_published, chapter_order, last_edited_by, "
                   "last_edited_at, created_at) VALUES (?, ?, ?, 1, 1, ?, 'admin-1', ?, ?)",
                   [(i, f"Lesson {i}", (f"Prolog {i} about knots and ropes. " * (prolog * 1024 // 32 + 1))[:prolog * 1024],
                     str(ids) if i == 1 else "[]", ts, ts) for i in range(1, lessons + 1)])
    db.executemany("INSERT INTO chapters (id, lesson_id, title, body, last_edited_by, last_edited_at, created_at) "
                   "VALUES (?, 1, ?, ?, 'admin-1', ?, ?)",
                   [(c, f"Chapter {c}", (f"Some prose of chapter {c}. " * (body * 1024 // 24 + 1))[:body * 1024], ts, ts)
                    for c in ids])
PY
cp -r "$work/data" "$work/seeded"

run() {
    local bin=$1 label=$2
    BIN=$bin
    rm -rf "$work/data"
    cp -r "$work/seeded" "$work/data"
    port=$(free_port)
    # shellcheck disable=SC2086  # ALLOCATOR_ENV is a list of assignments
    start_tamsel env ${ALLOCATOR_ENV:-}
    local admin
    admin=$(sign_in admin-1)
    PYTHONPATH=$ROOT/bench python3 - "$port" "$tamsel_pid" "$token" "$admin" "$N" "$C" "$AFTER_SECONDS" "$label" \
        $KINDS <<'PY'
import http.client, sys, threading, time
import chapter_texts as ct

port, pid, token, admin = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
n, c, later, label, kinds = int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7]), sys.argv[8], sys.argv[9:]
paths = {
    "api-lessons": ("/api/lessons", {}),
    "catalog": ("/", {}),
    "admin-lessons": ("/admin/lessons", {"Cookie": f"tamsel_session={admin}"}),
    "api-chapters": ("/api/lessons/1/chapters", {}),
    "api-users": ("/api/users", {"Authorization": f"Bearer {token}"}),
    "admin-users": ("/admin/users", {"Cookie": f"tamsel_session={admin}"}),
    "profile": ("/profile", {"Cookie": f"tamsel_session={admin}"}),
}

def get(path, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("GET", path, headers=headers)
    r = conn.getresponse()
    body = r.read()
    conn.close()
    if r.status != 200:
        raise SystemExit(f"{path}: {r.status}")
    return len(body)

print(f"{label}: MiB of resident memory; peak over before, after the first answer, after {n} at {c} at once, "
      f"{later:g} s later, and that over after the first")
print(f"{'answer':<14} {'MB':>6} {'before':>7} {'peak+':>6} {'first':>6} {'last':>6} {f'{later:g}s':>6} {'+first':>7}")
for kind in kinds:
    path, headers = paths[kind]
    time.sleep(1)
    before = ct.memory_mib(pid)["VmRSS"]
    ct.reset_peak(pid)
    size = get(path, headers)
    time.sleep(1)
    first = ct.memory_mib(pid)["VmRSS"]
    left = list(range(n))
    lock = threading.Lock()
    def worker():
        while True:
            with lock:
                if not left: return
                left.pop()
            get(path, headers)
    threads = [threading.Thread(target=worker) for _ in range(c)]
    for t in threads: t.start()
    for t in threads: t.join()
    last = ct.memory_mib(pid)
    time.sleep(later)
    settled = ct.memory_mib(pid)["VmRSS"]
    print(f"{kind:<14} {size / 1e6:>6.1f} {before:>7} {last['VmHWM'] - before:>6} {first:>6} {last['VmRSS']:>6} "
          f"{settled:>6} {settled - first:>+7}", flush=True)
PY
    stop_tamsel
}

run "$BIN" "$BUILD"
[[ -n $REFERENCE ]] && run "$REFERENCE/tamsel" "$REFERENCE"
echo "goals: +first <= 64; peak+ <= C x 2 x MB"
