"""The SQL building and the HTTP timing of bench/db_at_size.sh.

  db_at_size.py build-v6 DB MIGRATIONS_DIR     an empty database at schema version 6
  db_at_size.py fill DB small|large SCALE      the rows of one of the two databases
  db_at_size.py copy SRC DST                   every row of SRC into the migrated DST
  db_at_size.py measure PORT OUT.json REPS MEMBER_COOKIE ADMIN_COOKIE
  db_at_size.py writers PORT OUT.json DELETES
  db_at_size.py report SMALL.json LARGE.json WRITERS.json TIMES.json

Lesson L is lesson 1; its chapters are 1 to 30. Lesson n holds chapters
30(n-1)+1 to 30n. Lessons 2 to 13 are the small database's others, 14 on the
large one's fillers. Users: admin-1, member-1 (the signed-in reader), taster-1
(who subscribes and abandons), reader-001 to reader-400 (L's readers), and
user-00001 on (the fillers).
"""
import glob
import hashlib
import http.client
import json
import os
import re
import sqlite3
import statistics
import sys
import threading
import time

L = 1
CHAPTERS = 30
READERS = 400
OTHERS = 12  # the small database's lessons beside L
FIRST_FILLER = 2 + OTHERS
EPOCH = 1767225600  # 2026-01-01T00:00:00Z
TS = "2026-01-01T00:00:00Z"


def ts_sql(expr):
    return f"strftime('%Y-%m-%dT%H:%M:%SZ', {EPOCH} + ({expr}), 'unixepoch')"


def raw_token(user):
    return f"tamsel-bench-{user}-0123456789abcdef"


TOKEN_USERS = ["admin-1", "member-1", "taster-1"] + [f"reader-{r:03d}" for r in range(1, 9)]


def sizes(kind, scale):
    if kind == "small":
        return 0, 0
    return max(20, round(3000 * scale)), max(20, round(8000 * scale))


# About 2 KB of Markdown, made distinct by the chapter id.
BODY = "\n\n".join([
    "## Knot {n}\n\nEvery sailor learns knot {n} before leaving the harbour: it holds under load, "
    "it comes undone when wanted, and it can be tied in the dark with cold hands.",
    "Some *prose* with a [link](https://example.org/knots/{n}) and `inline code`, long enough to look "
    "like a real chapter paragraph about knots, ropes and sailing. " * 4,
    "> [!TIP]\n> Practise knot {n} ten times, then once more with your eyes closed.",
    "| knot | use | strength |\n|---|---|---|\n| bowline | loop | good |\n| clove hitch | post | fair |\n"
    "| knot {n} | this chapter | best |",
    "```python\ndef tie_{n}(rope):\n    loop = rope.loop()\n    return loop.through().around().tighten()\n```",
    "1. Make a loop.\n2. Pass the end through it.\n3. Go around the standing part.\n4. Back through the loop.\n"
    "5. Dress the knot and pull it tight.",
])


def build_v6(db, migrations):
    """The schema a version-6 executable migrates an empty database to."""
    con = sqlite3.connect(db, isolation_level=None)
    con.execute("PRAGMA journal_mode = WAL")
    con.execute("CREATE TABLE goose_db_version (\n    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                "    version_id INTEGER NOT NULL,\n    is_applied INTEGER NOT NULL,\n"
                "    tstamp TIMESTAMP DEFAULT (datetime('now'))\n)")
    con.execute("INSERT INTO goose_db_version (version_id, is_applied) VALUES (0, 1)")
    files = sorted(glob.glob(os.path.join(migrations, "0000[1-6]_*.sql")))
    if len(files) != 6:
        sys.exit(f"expected migrations 1 to 6 in {migrations}, found {len(files)}")
    for f in files:
        up = open(f).read().split("-- +goose Up", 1)[1].split("-- +goose Down", 1)[0]
        con.executescript("BEGIN;" + up + f"; INSERT INTO goose_db_version (version_id, is_applied) "
                          f"VALUES ({int(os.path.basename(f)[:5])}, 1); COMMIT;")
    con.close()


def fill(db, kind, scale):
    fillers, users = sizes(kind, scale)
    lessons = FIRST_FILLER - 1 + fillers
    con = sqlite3.connect(db, isolation_level=None)
    con.execute("PRAGMA synchronous = OFF")
    con.execute("BEGIN")
    con.executemany("INSERT INTO users (id, email, display_name, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                    [("admin-1", "ada@example.org", "Ada Admin", TS, TS),
                     ("member-1", "max@example.org", "Max Member", TS, TS),
                     ("taster-1", "tess@example.org", "Tess Taster", TS, TS)])
    for prefix, width, count in (("reader", 3, READERS), ("user", 5, users)):
        if count:
            con.execute(f"""WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {count})
                INSERT INTO users (id, email, display_name, created_at, updated_at)
                SELECT printf('{prefix}-%0{width}d', i), printf('{prefix}%d@example.org', i),
                       printf('{prefix.title()} %d', i), {ts_sql('i * 60')}, {ts_sql('i * 60')} FROM n""")
    con.executemany("INSERT INTO personal_access_tokens (user_id, token_hash, created_at, expires_at) "
                    "VALUES (?, ?, ?, '2099-01-01T00:00:00Z')",
                    [(u, hashlib.sha256(raw_token(u).encode()).hexdigest(), TS) for u in TOKEN_USERS])
    # Half the lessons public, all published; L is public.
    con.executemany(
        "INSERT INTO lessons (id, title, prolog, is_public, is_published, chapter_order, last_edited_by, "
        "last_edited_at, created_at) VALUES (?, ?, ?, ?, 1, ?, 'admin-1', ?, ?)",
        ((n, f"Knots {n}", f"All the knots of part {n}.", n % 2,
          json.dumps(list(range(CHAPTERS * (n - 1) + 1, CHAPTERS * n + 1)), separators=(",", ":")), TS, TS)
         for n in range(1, lessons + 1)))
    con.execute(f"""WITH RECURSIVE c(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM c WHERE id < {lessons * CHAPTERS})
        INSERT INTO chapters (id, lesson_id, title, body, last_edited_by, last_edited_at, created_at)
        SELECT id, (id - 1) / {CHAPTERS} + 1, 'Chapter ' || ((id - 1) % {CHAPTERS} + 1), replace(?, '{{n}}', id),
               'admin-1', {ts_sql('id * 60')}, {ts_sql('id * 60')} FROM c""", (BODY,))
    # Subscriptions as (user, lesson, chapters completed from its first one).
    con.execute("CREATE TEMP TABLE subs (user_id TEXT, lesson_id INTEGER, done INTEGER)")
    con.execute(f"INSERT INTO subs VALUES ('member-1', {L}, 10)")
    # Each reader completed 20 of L's chapters and 10 of each of three others.
    con.execute(f"""WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < {READERS}),
        k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j < 2)
        INSERT INTO subs SELECT printf('reader-%03d', i), {L}, 20 FROM r
        UNION ALL SELECT printf('reader-%03d', i), 2 + (i * 3 + j) % {OTHERS}, 10 FROM r, k""")
    if users:
        con.execute(f"""WITH RECURSIVE u(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM u WHERE i < {users}),
            k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j < 19)
            INSERT INTO subs SELECT printf('user-%05d', i), {FIRST_FILLER} + ((i - 1) * 20 + j) % {fillers}, 5
            FROM u, k""")
    con.execute(f"""INSERT INTO lesson_subscriptions (user_id, lesson_id, subscribed_at, completed_at)
        SELECT user_id, lesson_id, {ts_sql('lesson_id * 600')}, NULL FROM subs ORDER BY user_id, lesson_id""")
    con.execute(f"""WITH RECURSIVE p(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM p WHERE i < 20)
        INSERT INTO chapter_completions (user_id, chapter_id, completed_at)
        SELECT user_id, (lesson_id - 1) * {CHAPTERS} + i, {ts_sql('lesson_id * 600 + i * 60')}
        FROM subs JOIN p ON i <= done ORDER BY 1, 2""")
    con.execute("COMMIT")
    counts = {t: con.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0]
              for t in ("users", "lessons", "chapters", "lesson_subscriptions", "chapter_completions")}
    con.close()
    print("  " + ", ".join(f"{n:,} {t}" for t, n in counts.items()))


def copy(src, dst):
    """Every row of src into the same tables of dst, which the server migrated."""
    con = sqlite3.connect(dst, isolation_level=None)
    con.execute("PRAGMA synchronous = OFF")
    con.execute("ATTACH ? AS src", (src,))
    schema = "SELECT type, name, sql FROM {}.sqlite_master ORDER BY name"
    version = con.execute("SELECT MAX(version_id) FROM goose_db_version WHERE is_applied").fetchone()[0]
    # The upgrade is timed on src: it must be what a version-6 executable makes.
    if version == 6 and con.execute(schema.format("main")).fetchall() != con.execute(schema.format("src")).fetchall():
        sys.exit("the version-6 schema built from migrations/ differs from the executable's")
    tables = [r[0] for r in con.execute("SELECT name FROM src.sqlite_master WHERE type = 'table' AND name NOT IN "
                                        "('goose_db_version', 'sqlite_sequence')")]
    con.execute("BEGIN")
    for t in tables:
        cols = ", ".join(f'"{r[1]}"' for r in con.execute(f'PRAGMA src.table_info("{t}")'))
        con.execute(f'INSERT INTO main."{t}" ({cols}) SELECT {cols} FROM src."{t}"')
    con.execute("COMMIT")
    con.close()


class Client:
    """One keep-alive connection; every answer read in full."""

    def __init__(self, port, cookie=None, token=None):
        self.port, self.headers = port, {}
        if cookie:
            self.headers["Cookie"] = f"tamsel_session={cookie}"
        if token:
            self.headers["Authorization"] = f"Bearer {raw_token(token)}"
        self.conn = None

    def call(self, method, path, body=None):
        """(status, ms, body) of one request."""
        headers = dict(self.headers)
        data = None
        if body is not None:
            data, headers["Content-Type"] = json.dumps(body).encode(), "application/json"
        for attempt in (1, 2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
            t0 = time.perf_counter()
            try:
                self.conn.request(method, path, body=data, headers=headers)
                res = self.conn.getresponse()
                text = res.read()
            except (http.client.HTTPException, OSError):
                # A connection the server closed between two requests is opened again once.
                self.conn.close()
                self.conn = None
                if attempt == 2:
                    raise
                continue
            ms = (time.perf_counter() - t0) * 1000
            if res.getheader("Connection", "").lower() == "close":
                self.conn.close()
                self.conn = None
            return res.status, ms, text

    def ok(self, method, path, body=None):
        status, ms, text = self.call(method, path, body)
        if not 200 <= status < 400:
            sys.exit(f"{method} {path}: {status} {text[:300]!r}")
        return ms, text


def median_ms(fn, reps):
    return statistics.median(fn(i) for i in range(reps))


def measure(port, out, reps, member_cookie, admin_cookie):
    member, admin = Client(port, cookie=member_cookie), Client(port, cookie=admin_cookie)
    visitor = Client(port)
    member_api, admin_api, taster = Client(port, token="member-1"), Client(port, token="admin-1"), \
        Client(port, token="taster-1")
    rows = {}

    def get(name, client, path):
        client.ok("GET", path)  # the render cache and the page cache are warm for every timed one
        rows[name] = median_ms(lambda i: client.ok("GET", path)[0], reps)

    base = f"/lessons/{L}"
    api = f"/api/lessons/{L}"
    catalog = {}
    for who, client in (("member", member), ("visitor", visitor)):
        _, page = client.ok("GET", "/")
        catalog[who] = {"ms": median_ms(lambda i: client.ok("GET", "/")[0], reps),
                        "listed": len(re.findall(rb'class="lesson-card"', page))}
    get("lesson page (member; a 303 to a chapter)", member, base)
    _, page = member.ok("GET", f"{base}/chapters/11")
    if b"Chapter 11" not in page:
        sys.exit("the chapter page did not render")
    get("chapter page (member)", member, f"{base}/chapters/11")
    get("editor page (admin)", admin, f"{base}/edit")
    get(f"GET {api}/chapters", admin_api, f"{api}/chapters")

    def subscribe(i):
        ms, _ = taster.ok("POST", f"{api}/subscription")
        taster.ok("DELETE", f"{api}/subscription")
        return ms
    rows["subscribe (POST .../subscription)"] = median_ms(subscribe, reps)
    # Chapters 11 on, which the member has not completed; never the last one.
    rows["complete a chapter (POST .../complete)"] = median_ms(
        lambda i: member_api.ok("POST", f"{api}/chapters/{11 + i % 19}/complete")[0], reps)

    created, deleted = [], []
    for i in range(reps):
        ms, text = admin_api.ok("POST", f"{api}/chapters", {"title": f"New chapter {i}", "body": BODY})
        created.append(ms)
        deleted.append(admin_api.ok("DELETE", f"{api}/chapters/{json.loads(text)['id']}")[0])
    rows[f"POST {api}/chapters"] = statistics.median(created)
    rows["DELETE a new chapter of L"] = statistics.median(deleted)
    # L's chapters 1 to 20 are the ones its 400 readers completed.
    rows["DELETE a chapter 400 readers completed"] = median_ms(
        lambda i: admin_api.ok("DELETE", f"{api}/chapters/{1 + i % 20}")[0], reps)

    # Lessons of 30 chapters of about 2 KB, made through the API beforehand.
    victims = []
    for i in range(reps):
        _, text = admin_api.ok("POST", "/api/lessons", {"title": f"Victim {i}", "prolog": "Soon gone."})
        v = json.loads(text)["id"]
        for c in range(CHAPTERS):
            admin_api.ok("POST", f"/api/lessons/{v}/chapters", {"title": f"Chapter {c + 1}", "body": BODY})
        victims.append(v)
    rows["DELETE /api/lessons/V (30 chapters)"] = median_ms(
        lambda i: admin_api.ok("DELETE", f"/api/lessons/{victims[i]}")[0], reps)
    json.dump({"rows": rows, "catalog": catalog}, open(out, "w"))


def writers(port, out, deletes):
    """8 writers completing and renaming chapters while `deletes` filler lessons go, one after another."""
    stop = threading.Event()
    counts = [{"requests": 0, "5xx": 0, "other": 0, "max_ms": 0.0} for _ in range(8)]

    def write(w):
        reader = f"reader-{w + 1:03d}"
        completer, renamer = Client(port, token=reader), Client(port, token="admin-1")
        r = w + 1
        lessons = [2 + (r * 3 + j) % OTHERS for j in range(3)]  # the reader's own three, none deleted
        n = 0
        while not stop.is_set():
            lesson = lessons[n % 3]
            chapter = (lesson - 1) * CHAPTERS + 11 + n % 18
            try:
                if n % 2 == 0:
                    status, ms, _ = completer.call("POST", f"/api/lessons/{lesson}/chapters/{chapter}/complete")
                else:
                    status, ms, _ = renamer.call("PATCH", f"/api/lessons/{lesson}/chapters/{chapter}",
                                                 {"title": f"Chapter {chapter} take {n}"})
            except (http.client.HTTPException, OSError):
                status, ms = 0, 0.0
            c = counts[w]
            c["requests"] += 1
            c["max_ms"] = max(c["max_ms"], ms)
            if status >= 500:
                c["5xx"] += 1
            elif not 200 <= status < 300:
                c["other"] += 1
            n += 1

    threads = [threading.Thread(target=write, args=(w,)) for w in range(8)]
    for t in threads:
        t.start()
    admin = Client(port, token="admin-1")
    times = []
    t0 = time.perf_counter()
    for v in range(FIRST_FILLER, FIRST_FILLER + deletes):
        times.append(admin.ok("DELETE", f"/api/lessons/{v}")[0])
    span = time.perf_counter() - t0
    stop.set()
    for t in threads:
        t.join()
    json.dump({"deletes": times, "span_s": span, **{k: sum(c[k] for c in counts) for k in ("requests", "5xx", "other")},
               "max_ms": max(c["max_ms"] for c in counts)}, open(out, "w"))


def report(small_f, large_f, writers_f, times_f):
    small, large, wr, times = (json.load(open(f)) for f in (small_f, large_f, writers_f, times_f))
    print()
    print(f"{'request on lesson L (median)':<44} {'small ms':>9} {'large ms':>9} {'ratio':>8}   target")
    worst = 0.0
    for name, s in small["rows"].items():
        big = large["rows"][name]
        worst = max(worst, big / s)
        print(f"{name:<44} {s:>9.2f} {big:>9.2f} {big / s:>7.2f}x   <= 1.5x")
    print(f"{'worst ratio':<44} {'':>9} {'':>9} {worst:>7.2f}x   <= 1.5x")
    print()
    d = large["rows"]["DELETE /api/lessons/V (30 chapters)"]
    print(f"lesson delete, large database: {d:.1f} ms median   (target <= 50 ms)")
    ds = wr["deletes"]
    print(f"{len(ds)} filler lesson deletes under 8 writers: median {statistics.median(ds):.1f} ms, "
          f"max {max(ds):.1f} ms, {wr['span_s']:.1f} s in all   (target <= 50 ms each)")
    print(f"  writers: {wr['requests']} requests, {wr['5xx']} answered 5xx   (target 0), "
          f"{wr['other']} other failures, slowest {wr['max_ms']:.0f} ms")
    print()
    for kind, res in (("small", small), ("large", large)):
        m, v = res["catalog"]["member"], res["catalog"]["visitor"]
        pm, pv = m["ms"] * 1000 / max(m["listed"], 1), v["ms"] * 1000 / max(v["listed"], 1)
        print(f"catalog, {kind}: member {m['ms']:.2f} ms / {m['listed']} listed = {pm:.1f} us per lesson; "
              f"visitor {v['ms']:.2f} ms / {v['listed']} listed = {pv:.1f} us per lesson; "
              f"member/visitor per listed lesson {pm / pv:.2f}x   (target <= 2x)")
    print()
    print(f"upgrade of the large database from version 6 to {times['upgrade_version']} "
          f"(the backup copy plus any index builds, until /healthz answers): {times['upgrade_s']:.2f} s")
    print(f"large database built in {times['build_s']:.1f} s (rows {times['fill_s']:.1f} s, "
          f"copy into the migrated database {times['copy_s']:.1f} s)   (target: a few minutes)")


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "build-v6":
        build_v6(*args)
    elif cmd == "fill":
        fill(args[0], args[1], float(args[2]))
    elif cmd == "copy":
        copy(*args)
    elif cmd == "measure":
        measure(int(args[0]), args[1], int(args[2]), args[3], args[4])
    elif cmd == "writers":
        writers(int(args[0]), args[1], int(args[2]))
    elif cmd == "report":
        report(*args)
    else:
        sys.exit(f"unknown command {cmd}")
