#!/usr/bin/env bash
# A rendered chapter page of a 40-chapter lesson for a signed-in reader, with
# keep-alive: Tamsel against nginx serving the same page's bytes as a static
# file, on the same cores, wrk with 64 connections. Prints the ratio of
# requests per second (Tamsel / nginx) and the error counts.
#
#   bench/chapter_page_vs_nginx.sh [BUILD_DIR]
#
# Environment: THREADS (server cores, 4), CONNS (64), DURATION (5s), RUNS (3).
set -euo pipefail

BUILD=${1:-build}
BIN=$BUILD/tamsel
THREADS=${THREADS:-4}
CONNS=${CONNS:-64}
DURATION=${DURATION:-5s}
RUNS=${RUNS:-3}
SERVER_CPUS=0-$((THREADS - 1))
CLIENT_CPUS=$THREADS-$((2 * THREADS - 1))
ROOT=$(cd "$(dirname "$0")/.." && pwd)

for tool in wrk nginx curl python3 sqlite3 taskset; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x $BIN ]] || { echo "build it first: ninja -C $BUILD tamsel" >&2; exit 1; }

source "$(dirname "$0")/common.sh"

port=$(free_port)
start_tamsel() {
    TAMSEL_DATA_DIR=$work/data TAMSEL_LISTEN_ADDR=127.0.0.1:$port TAMSEL_AUTH_MODE=mock \
        TAMSEL_MOCK_AUTH_FILE=$ROOT/dev/users.json taskset -c "$SERVER_CPUS" "$BIN" serve >>"$work/tamsel.log" &
    tamsel_pid=$!
    wait_up "http://127.0.0.1:$port/healthz"
}

# A first start migrates the database; the lesson goes in while it is stopped.
start_tamsel
kill -TERM "$tamsel_pid"; wait "$tamsel_pid" || true
python3 - "$work/seed.sql" <<'PY'
import sys
body = "\n\n".join([
    "## Section {n}\n\nSome *prose* with a [link](https://example.org) and `inline code`, "
    "long enough to look like a real chapter paragraph about knots, ropes and sailing." * 3,
    "> [!TIP]\n> Practise each knot ten times.",
    "| knot | use |\n|---|---|\n| bowline | loop |\n| hitch | post |",
    "```python\ndef tie(rope):\n    return rope.loop().through().around()\n```",
])
rows = []
order = []
for i in range(1, 41):
    order.append(str(1000 + i))
    text = body.replace("{n}", str(i)).replace("'", "''")
    rows.append(f"({1000 + i}, 1, 'Chapter {i}', '{text}', 'admin-1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')")
with open(sys.argv[1], "w") as f:
    f.write("INSERT INTO users (id, email, display_name, created_at, updated_at) VALUES "
            "('admin-1', 'ada@example.org', 'Ada Admin', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');\n")
    f.write("INSERT INTO lessons (id, title, prolog, is_public, is_published, chapter_order, last_edited_by, "
            f"last_edited_at, created_at) VALUES (1, 'Knots', 'All the knots.', 0, 1, '[{','.join(order)}]', "
            "'admin-1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');\n")
    f.write("INSERT INTO chapters (id, lesson_id, title, body, last_edited_by, last_edited_at, created_at) VALUES\n")
    f.write(",\n".join(rows) + ";\n")
PY
sqlite3 "$work/data/db/tamsel.sqlite" <"$work/seed.sql"
start_tamsel
pids+=("$tamsel_pid")

cookie=$(curl -fsS -o /dev/null -D - -H "Origin: http://127.0.0.1:$port" \
    --data 'sub=member-1&next=/' "http://127.0.0.1:$port/login/mock" |
    awk -F'[=;]' 'tolower($0) ~ /^set-cookie: tamsel_session=/ {print $2; exit}')
[[ -n $cookie ]] || { echo "mock sign-in gave no session cookie" >&2; exit 1; }
page=/lessons/1/chapters/1020
mkdir -p "$work/www"
curl -fsS -H "Cookie: tamsel_session=$cookie" "http://127.0.0.1:$port$page" -o "$work/www/page.html"
grep -q 'Chapter 20' "$work/www/page.html" || { echo "the chapter page did not render" >&2; exit 1; }
chmod a+x "$work"; chmod -R a+rX "$work/www"

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<NGINX
worker_processes $THREADS;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8192; }
http {
    access_log off;
    sendfile on;
    keepalive_requests 1000000;
    types { text/html html; }
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
NGINX
taskset -c "$SERVER_CPUS" nginx -p "$work/nginx" -c "$work/nginx.conf" 2>>"$work/nginx/error.log" &
pids+=($!)
wait_up "http://127.0.0.1:$nginx_port/page.html"

# One wrk run: "requests/s errors" (socket errors plus non-2xx answers).
wrk_once() {
    taskset -c "$CLIENT_CPUS" wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "$@" |
        awk '/Requests\/sec:/ {rps=$2}
             /Socket errors:/ {gsub(/[^0-9 ]/," "); n=split($0,a," "); for(i=1;i<=n;i++) err+=a[i]}
             /Non-2xx/ {err+=$NF}
             END {printf "%.0f %d\n", rps, err}'
}

ours=() theirs=()
for _ in $(seq "$RUNS"); do
    ours+=("$(wrk_once -H "Cookie: tamsel_session=$cookie" "http://127.0.0.1:$port$page")")
    theirs+=("$(wrk_once "http://127.0.0.1:$nginx_port/page.html")")
done
python3 - "${ours[@]}" -- "${theirs[@]}" <<'PY'
import statistics, sys
args = sys.argv[1:]
cut = args.index("--")
ours = [tuple(map(float, a.split())) for a in args[:cut]]
theirs = [tuple(map(float, a.split())) for a in args[cut + 1:]]
o = statistics.median(r[0] for r in ours)
n = statistics.median(r[0] for r in theirs)
errors = int(sum(r[1] for r in ours))
print(f"chapter page: tamsel {o:.0f} req/s, nginx {n:.0f} req/s (same bytes), ratio {o / n:.3f} "
      f"(goal >= 0.25), tamsel errors {errors}")
PY
