# Shared by the benchmark scripts: a scratch folder removed on exit together
# with every process listed in `pids`, free loopback ports, waiting for a URL,
# the tools a script needs, and a Tamsel with a seeded reading lesson.
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    sleep 0.3
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits up to $2 seconds (20) for the URL, trying every 20 ms.
wait_up() {
    local tries=$((${2:-20} * 50))
    for _ in $(seq "$tries"); do curl -fs -o /dev/null "$1" 2>/dev/null && return 0; sleep 0.02; done
    echo "not up: $1" >&2
    exit 1
}

# Stops, saying how to install them, when tools are missing.
require_tools() {
    local missing=() tool
    for tool in "$@"; do command -v "$tool" >/dev/null || missing+=("$tool"); done
    ((${#missing[@]} == 0)) && return 0
    echo "missing: ${missing[*]}; install the benchmark tools with: TAMSEL_BENCH=1 scripts/install-deps" >&2
    exit 1
}

# start_tamsel starts Tamsel (binary $BIN, command prefix "$@", e.g. taskset
# or valgrind) on $port over $data_dir ($work/data), waiting up to $up_wait
# seconds (20) for it to answer. seeded_tamsel also signs in as a member and
# sets `cookie`; its database first gets SEED_LESSONS (1) published lessons of
# 40 chapters each:
# lesson L holds chapters L*1000+1 to L*1000+40, every body a distinct text of
# BODY_SECTIONS (1) sections of prose, a callout, a table and Python code
# (about 650 bytes each).
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
start_tamsel() {
    TAMSEL_DATA_DIR=${data_dir:-$work/data} TAMSEL_LISTEN_ADDR=127.0.0.1:$port TAMSEL_AUTH_MODE=mock \
        TAMSEL_MOCK_AUTH_FILE=$ROOT/dev/users.json "$@" "$BIN" serve >>"$work/tamsel.log" 2>&1 &
    tamsel_pid=$!
    pids+=("$tamsel_pid")
    wait_up "http://127.0.0.1:$port/healthz" "${up_wait:-20}"
}

# The stopped process leaves `pids`, so the exit never signals a reused id.
stop_tamsel() {
    kill -TERM "$tamsel_pid"
    wait "$tamsel_pid" || true
    local p rest=()
    for p in "${pids[@]}"; do [[ $p == "$tamsel_pid" ]] || rest+=("$p"); done
    pids=("${rest[@]}")
}

# Prints the session cookie of a mock sign-in as user $1 of dev/users.json.
sign_in() {
    local c
    c=$(curl -fsS -o /dev/null -D - -H "Origin: http://127.0.0.1:$port" \
        --data "sub=$1&next=/" "http://127.0.0.1:$port/login/mock" |
        awk -F'[=;]' 'tolower($0) ~ /^set-cookie: tamsel_session=/ {print $2; exit}')
    [[ -n $c ]] || { echo "mock sign-in as $1 gave no session cookie" >&2; exit 1; }
    echo "$c"
}

seeded_tamsel() {
    port=$(free_port)
    # A first start migrates the database; the lessons go in while it is stopped.
    start_tamsel
    stop_tamsel
    python3 - "$work/seed.sql" "${SEED_LESSONS:-1}" "${BODY_SECTIONS:-1}" <<'PY'
import sys
lessons, sections = int(sys.argv[2]), int(sys.argv[3])
section = "\n\n".join([
    "## Section {n}\n\nSome *prose* with a [link](https://example.org) and `inline code`, "
    "long enough to look like a real chapter paragraph about knots, ropes and sailing." * 3,
    "> [!TIP]\n> Practise each knot ten times.",
    "| knot | use |\n|---|---|\n| bowline | loop |\n| hitch | post |",
    "```python\ndef tie(rope):\n    return rope.loop().through().around()\n```",
])
with open(sys.argv[1], "w") as f:
    f.write("BEGIN;\nINSERT INTO users (id, email, display_name, created_at, updated_at) VALUES "
            "('admin-1', 'ada@example.org', 'Ada Admin', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');\n")
    for lesson in range(1, lessons + 1):
        ids = [lesson * 1000 + i for i in range(1, 41)]
        f.write("INSERT INTO lessons (id, title, prolog, is_public, is_published, chapter_order, last_edited_by, "
                f"last_edited_at, created_at) VALUES ({lesson}, 'Knots {lesson}', 'All the knots.', 0, 1, "
                f"'[{','.join(map(str, ids))}]', 'admin-1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');\n")
        rows = []
        for i, cid in enumerate(ids, 1):
            text = "\n\n".join(section.replace("{n}", f"{cid}" + (f".{k}" if k else ""))
                                 for k in range(sections)).replace("'", "''")
            rows.append(f"({cid}, {lesson}, 'Chapter {i}', '{text}', 'admin-1', '2026-01-01T00:00:00Z', "
                        "'2026-01-01T00:00:00Z')")
        f.write("INSERT INTO chapters (id, lesson_id, title, body, last_edited_by, last_edited_at, created_at) "
                "VALUES\n" + ",\n".join(rows) + ";\n")
    f.write("COMMIT;\n")
PY
    sqlite3 "$work/data/db/tamsel.sqlite" <"$work/seed.sql"
    start_tamsel "$@"
    cookie=$(sign_in member-1)
}

# api_tamsel starts a fresh Tamsel (command prefix "$@") over an empty data
# folder whose database holds an admin, a bearer token for it (`token`) and
# one public, published lesson (id 1) without chapters, for the scripts that
# make their chapters through POST /api/lessons/1/chapters.
api_tamsel() {
    rm -rf "$work/data"
    port=$(free_port)
    start_tamsel "$@"
    stop_tamsel
    token=bench-api-token
    local token_hash
    token_hash=$(printf %s "$token" | sha256sum | cut -d' ' -f1)
    sqlite3 "$work/data/db/tamsel.sqlite" <<SQL
INSERT INTO users (id, email, display_name, created_at, updated_at)
  VALUES ('admin-1', 'ada@example.org', 'Ada Admin', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
INSERT INTO personal_access_tokens (user_id, token_hash, created_at, expires_at)
  VALUES ('admin-1', '$token_hash', '2026-01-01T00:00:00Z', '2999-01-01T00:00:00Z');
INSERT INTO lessons (id, title, prolog, is_public, is_published, chapter_order, last_edited_by, last_edited_at,
                     created_at)
  VALUES (1, 'Bench', '', 1, 1, '[]', 'admin-1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
SQL
    start_tamsel "$@"
}
