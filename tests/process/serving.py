"""The real executable's cost from outside, as an operator sees it in /proc.

  serving.py memory <tamsel>   many large lists leave the resident memory
                               where the first one left it
  serving.py peak <tamsel>     lists and pages made of many records, answered
                               at once, raise the peak by about their size
  serving.py idle <tamsel>     with no connection open, the process sleeps

Shared: a scratch data folder, a first start that migrates the database, rows
put in with sqlite3 while it is stopped, and the server started again on a
free loopback port.
"""

import hashlib
import http.client
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

TS = "2026-01-01T00:00:00Z"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary, work):
        self.binary, self.work = binary, work
        self.data = os.path.join(work, "data")
        self.proc = None

    def start(self):
        self.port = free_port()
        env = dict(os.environ, TAMSEL_DATA_DIR=self.data, TAMSEL_LISTEN_ADDR=f"127.0.0.1:{self.port}",
                   TAMSEL_AUTH_MODE="mock",
                   TAMSEL_MOCK_AUTH_FILE=os.path.join(os.path.dirname(__file__), "..", "..", "dev", "users.json"))
        self.log = open(os.path.join(self.work, "tamsel.log"), "ab")
        self.proc = subprocess.Popen([self.binary, "serve"], env=env, stdout=self.log, stderr=self.log)
        for _ in range(500):
            if self.proc.poll() is not None:
                raise AssertionError(f"tamsel exited with status {self.proc.returncode}")
            try:
                if self.get("/healthz")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise AssertionError("tamsel does not answer /healthz")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()

    def get(self, path, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            c.request("GET", path, headers=headers or {})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def session(self, sub):
        """The session cookie of a mock sign-in as `sub`."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            c.request("POST", "/login/mock", body=f"sub={sub}&next=/",
                      headers={"Origin": f"http://127.0.0.1:{self.port}",
                               "Content-Type": "application/x-www-form-urlencoded"})
            r = c.getresponse()
            r.read()
            for key, value in r.getheaders():
                if key.lower() == "set-cookie" and value.startswith("tamsel_session="):
                    return value.split(";", 1)[0]
        finally:
            c.close()
        raise AssertionError(f"mock sign-in as {sub} gave no session cookie")

    def status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise AssertionError(f"no {key} in /proc status")

    def rss_mib(self):
        return self.status("VmRSS") / 1024

    def switches(self):
        """Context switches of every thread so far."""
        total = 0
        tasks = f"/proc/{self.proc.pid}/task"
        for tid in os.listdir(tasks):
            try:
                with open(f"{tasks}/{tid}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                            total += int(line.split()[1])
            except FileNotFoundError:
                pass  # a thread that ended meanwhile
        return total

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def migrated(binary, work, lessons=0, prolog=b"", more=None):
    """A server over a migrated database holding `lessons` public lessons with
    `prolog`, and whatever `more(db)` puts in."""
    server = Server(binary, work)
    server.start()
    server.stop()
    db = sqlite3.connect(os.path.join(server.data, "db", "tamsel.sqlite"))
    with db:
        db.execute("INSERT INTO users (id, email, display_name, created_at, updated_at) "
                   "VALUES ('admin-1', 'ada@example.org', 'Ada Admin', ?, ?)", (TS, TS))
        db.executemany(
            "INSERT INTO lessons (title, prolog, is_public, is_published, chapter_order, last_edited_by, "
            "last_edited_at, created_at) VALUES (?, ?, 1, 1, '[]', 'admin-1', ?, ?)",
            [(f"Lesson {i}", prolog.decode() + str(i), TS, TS) for i in range(lessons)])
        if more:
            more(db)
    db.close()
    server.start()
    return server


def at_once(server, path, body, answers, concurrency, headers=None):
    """`answers` GETs of `path` by `concurrency` threads; the statuses of those not 200 with `body`."""
    failures = []
    left = iter(range(answers))
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if next(left, None) is None:
                    return
            st, b = server.get(path, headers)
            if st != 200 or b != body:
                failures.append(st)

    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failures


def memory(binary, work):
    # About 5 MB a list: 80 lessons of 64 KiB prologs.
    server = migrated(binary, work, lessons=80, prolog=b"p" * (64 << 10))
    try:
        lists, concurrency = 200, 8
        status, body = server.get("/api/lessons")
        assert status == 200 and len(body) > 5_000_000, (status, len(body))
        time.sleep(2)
        first = server.rss_mib()
        failures = at_once(server, "/api/lessons", body, lists - 1, concurrency)
        assert not failures, failures
        right_after = server.rss_mib()
        # The target is 10 s after the last answer; the test stops as soon as it is met.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and server.rss_mib() - first > 64:
            time.sleep(0.5)
        last = server.rss_mib()
        print(f"resident MiB after the first list {first:.0f}, right after {lists} {right_after:.0f}, "
              f"settled {last:.0f}")
        assert last - first <= 64, f"{lists} lists left {last - first:.0f} MiB more than the first (at most 64)"
    finally:
        server.stop()


def peak(binary, work):
    # Answers made of every lesson, user or token, 16 at once: the peak of the
    # resident memory may rise by twice their size each, and a little for the
    # threads' arenas, never by the records they are made from held whole. A
    # page written as its rows are read costs its size once, and the page cache
    # of the database connection that reads them (SQLite's 2 MiB).
    token = "serving-peak-token"
    edited = {}

    def more(db):
        # A lesson whose chapters hold 5 MB, of which its editor shows one.
        edited["lesson"] = db.execute(
            "INSERT INTO lessons (title, prolog, is_public, is_published, chapter_order, last_edited_by, "
            "last_edited_at, created_at) VALUES ('Long lesson', '', 0, 0, '[]', 'admin-1', ?, ?)", (TS, TS)).lastrowid
        db.executemany("INSERT INTO chapters (lesson_id, title, body, last_edited_by, last_edited_at, created_at) "
                       "VALUES (?, ?, ?, 'admin-1', ?, ?)",
                       [(edited["lesson"], f"Chapter {i}", f"{i} " + "b" * (64 << 10), TS, TS) for i in range(80)])
        db.execute("INSERT INTO personal_access_tokens (user_id, token_hash, created_at, expires_at) "
                   "VALUES ('admin-1', ?, ?, '2999-01-01T00:00:00Z')", (hashlib.sha256(token.encode()).hexdigest(), TS))
        db.executemany("INSERT INTO users (id, email, display_name, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                       [(f"user-{i:06}", f"user{i}@example.org", f"User number {i}", TS, TS) for i in range(40000)])
        # The administrator's own tokens, which the profile page lists.
        db.executemany("INSERT INTO personal_access_tokens (user_id, token_hash, created_at, expires_at) "
                       "VALUES ('admin-1', ?, ?, '2999-01-01T00:00:00Z')",
                       [(hashlib.sha256(f"t{i}".encode()).hexdigest(), TS) for i in range(10000)])

    # 19 MB of prologs, which the administrator's overview does not show.
    server = migrated(binary, work, lessons=300, prolog=b"p" * (64 << 10), more=more)
    try:
        pid, concurrency, slack_mib, page_cache_mib = server.proc.pid, 16, 24, 2
        admin = {"Cookie": server.session("admin-1")}
        # Path, headers, and the MiB an answer may cost beyond its size (None:
        # its size again). The smallest answer first: a later one may reuse what
        # earlier ones left in the arenas.
        kinds = [("/admin/lessons", admin, None), (f"/lessons/{edited['lesson']}/edit", admin, None),
                 ("/api/users", {"Authorization": f"Bearer {token}"}, None),
                 ("/admin/users", admin, page_cache_mib), ("/profile", admin, page_cache_mib)]
        over = []
        for path, headers, beyond_mib in kinds:
            status, body = server.get(path, headers)
            assert status == 200, (path, status)
            time.sleep(2)  # past the trim after a burst of answers
            before = server.status("VmRSS")
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")  # VmHWM starts again from VmRSS
            failures = at_once(server, path, body, 2 * concurrency, concurrency, headers)
            assert not failures, (path, failures)
            rise = (server.status("VmHWM") - before) / 1024
            size_mib = len(body) / (1 << 20)
            limit = concurrency * (size_mib + (size_mib if beyond_mib is None else beyond_mib)) + slack_mib
            print(f"{path}: {len(body) / 1e6:.2f} MB, peak rose {rise:.0f} MiB at {concurrency} at once "
                  f"(at most {limit:.0f})")
            if rise > limit:
                over.append(f"{path} raised the peak by {rise:.0f} MiB (at most {limit:.0f})")
        assert not over, "; ".join(over)
    finally:
        server.stop()


def idle(binary, work):
    server = migrated(binary, work)
    try:
        # One answer first, so that every thread has started and run once.
        assert server.get("/")[0] == 200
        time.sleep(2)
        seconds = 10
        cpu, switches, start = server.cpu_seconds(), server.switches(), time.monotonic()
        time.sleep(seconds)
        took = time.monotonic() - start
        cpu, switches = server.cpu_seconds() - cpu, server.switches() - switches
        print(f"idle for {took:.1f} s: {cpu:.2f} s of CPU, {switches / took:.1f} context switches a second")
        # 30 s may cost 0.06 s of CPU and 20 switches a second in all.
        assert switches / took <= 20, f"{switches / took:.1f} context switches a second while idle (at most 20)"
        assert cpu <= 0.06 * took / 30 + 0.02, f"{cpu:.2f} s of CPU in {took:.1f} s of idle"
    finally:
        server.stop()


def main():
    what, binary = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="tamsel-serving-")
    try:
        {"memory": memory, "peak": peak, "idle": idle}[what](binary, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
