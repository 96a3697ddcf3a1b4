#!/usr/bin/env python3
"""The README's backup and restore scripts, run as written while the server writes.

Eight writers keep creating chapters with an image and an attachment each and
completing them through the REST API. The backup script runs in the middle of
that; then the server is killed (as a crash would leave it, write-ahead log and
all), the restore script puts the backup back into the same data directory and
a second server starts there. What every writer had been told was stored before
the backup began must be served again, nothing written after the backup ended
may come back, and every image and attachment row must find its file.

The scripts are the ```sh blocks of README.md whose second line begins
"# tamsel-backup:" and "# tamsel-restore:". Only these lines are changed, and
each must be there once:
    DATA=/var/lib/tamsel                 -> the test's data directory
    BACKUP=/var/backups/tamsel/...       -> the test's backups folder, same name
Usage: backup_recipe.py <tamsel executable>
"""

import hashlib
import http.client
import json
import os
import re
import secrets
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import uuid

WRITERS = 8
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360f8cfc0000003010100c9fe92ef0000000049454e44ae426082"
)


def readme_script(readme, name):
    blocks = re.findall(r"^```sh\n(.*?)^```$", readme, re.M | re.S)
    found = [b for b in blocks if b.split("\n")[1:2] and b.split("\n")[1].startswith(f"# {name}:")]
    if len(found) != 1:
        raise SystemExit(f"README.md must hold one ```sh block whose second line begins '# {name}:', holds {len(found)}")
    return found[0]


def localise(script, name, edits):
    for pattern, replacement in edits:
        count = len(re.findall(pattern, script, re.M))
        if count != 1:
            raise SystemExit(f"the README's {name} must have a line matching {pattern!r} once, has {count}")
        script = re.sub(pattern, lambda _: replacement, script, flags=re.M)
    return script


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary, data_dir):
        self.port = free_port()
        self.log = open(os.path.join(os.path.dirname(data_dir), f"server-{self.port}.log"), "w+")
        env = {
            "TAMSEL_DATA_DIR": data_dir,
            "TAMSEL_LISTEN_ADDR": f"127.0.0.1:{self.port}",
            "TAMSEL_AUTH_MODE": "mock",
            "TAMSEL_MOCK_AUTH_FILE": os.path.join(ROOT, "dev", "users.json"),
        }
        self.proc = subprocess.Popen([binary, "serve"], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(200):
            if self.proc.poll() is not None:
                raise SystemExit(f"tamsel serve exited with status {self.proc.returncode}:\n{self.text()}")
            try:
                if self.request("GET", "/healthz")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise SystemExit("tamsel serve does not answer /healthz")

    def request(self, method, path, token=None, body=None, content_type=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        headers = {}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        if content_type:
            headers["Content-Type"] = content_type
        try:
            conn.request(method, path, body=body, headers=headers)
            res = conn.getresponse()
            return res.status, res.read()
        finally:
            conn.close()

    def text(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self, signal_name="SIGTERM"):
        if self.proc.poll() is None:
            (self.proc.kill if signal_name == "SIGKILL" else self.proc.terminate)()
            self.proc.wait(timeout=15)


def multipart(filename, data):
    boundary = uuid.uuid4().hex
    body = (
        f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{filename}"\r\n'
        f"Content-Type: application/octet-stream\r\n\r\n"
    ).encode() + data + f"\r\n--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


class Writer(threading.Thread):
    """Creates chapters with an image and an attachment, and completes them."""

    def __init__(self, server, token, lesson, stop):
        super().__init__(daemon=True)
        self.server, self.token, self.lesson, self.stop = server, token, lesson, stop
        self.acks = []  # (kind, key, sha256 or None, started, acknowledged)
        self.error = None

    def call(self, method, path, want, body=None, content_type=None):
        status, data = self.server.request(method, path, self.token, body, content_type)
        if status != want:
            raise AssertionError(f"{method} {path}: {status} {data[:300]!r}")
        return json.loads(data) if data else None

    def ack(self, kind, key, digest, started):
        self.acks.append((kind, key, digest, started, time.monotonic()))

    def run(self):
        try:
            api = f"/api/lessons/{self.lesson}"
            n = 0
            while not self.stop.is_set():
                n += 1
                t = time.monotonic()
                chapter = self.call("POST", f"{api}/chapters", 201,
                                    json.dumps({"title": f"Chapter {n}", "body": f"Text {n}."}), "application/json")["id"]
                self.ack("chapter", (self.lesson, chapter), None, t)

                image = PNG + secrets.token_bytes(512)
                t = time.monotonic()
                path = self.call("POST", f"{api}/chapters/{chapter}/images", 201, *multipart("dot.png", image))["path"]
                self.ack("image", path, hashlib.sha256(image).hexdigest(), t)

                content = secrets.token_bytes(16 * 1024 + secrets.randbelow(48 * 1024))
                t = time.monotonic()
                attachment = self.call("POST", f"{api}/attachments", 201, *multipart(f"notes-{n}.bin", content))["id"]
                self.ack("attachment", (self.lesson, attachment), hashlib.sha256(content).hexdigest(), t)

                t = time.monotonic()
                self.call("POST", f"{api}/chapters/{chapter}/complete", 200)
                self.ack("completion", (self.lesson, chapter), None, t)
        except Exception as err:  # reported by the main thread
            self.error = err


def check_restored(server, token, data_dir, acks, began, ended):
    failures = []
    db = sqlite3.connect(f"file:{os.path.join(data_dir, 'db', 'tamsel.sqlite')}?mode=ro", uri=True)
    (integrity,) = db.execute("PRAGMA integrity_check").fetchone()
    if integrity != "ok":
        failures.append(f"integrity_check: {integrity}")

    # Every row's file, as the row describes it.
    for (name,) in db.execute("SELECT id FROM images"):
        if not os.path.isfile(os.path.join(data_dir, "img", name)):
            failures.append(f"image row {name} without its file")
    for name, size in db.execute("SELECT id, size_bytes FROM attachments"):
        p = os.path.join(data_dir, "attachments", name)
        if not os.path.isfile(p) or os.path.getsize(p) != size:
            failures.append(f"attachment row {name} ({size} bytes) without its file")
    chapters = {cid for (cid,) in db.execute("SELECT id FROM chapters")}
    completions = {cid for (cid,) in db.execute("SELECT chapter_id FROM chapter_completions")}
    db.close()

    subscriptions = {}
    for kind, key, digest, started, acknowledged in acks:
        if acknowledged < began:
            # Acknowledged before the backup began: served again, byte for byte.
            if kind == "chapter":
                status, _ = server.request("GET", f"/api/lessons/{key[0]}/chapters/{key[1]}", token)
                ok = status == 200
            elif kind == "image":
                status, data = server.request("GET", key)
                ok = status == 200 and hashlib.sha256(data).hexdigest() == digest
            elif kind == "attachment":
                status, data = server.request("GET", f"/api/lessons/{key[0]}/attachments/{key[1]}", token)
                ok = status == 200 and hashlib.sha256(data).hexdigest() == digest
            else:
                if key[0] not in subscriptions:
                    status, data = server.request("GET", f"/api/lessons/{key[0]}/subscription", token)
                    subscriptions[key[0]] = set(json.loads(data)["completedChapterIds"]) if status == 200 else set()
                ok = key[1] in subscriptions[key[0]]
            if not ok:
                failures.append(f"{kind} {key} acknowledged before the backup began is missing")
        elif started > ended:
            # Begun after the backup had ended: not in it.
            if kind == "chapter" and key[1] in chapters or kind == "completion" and key[1] in completions:
                failures.append(f"{kind} {key} written after the backup ended came back")
    return failures


def main():
    binary = sys.argv[1]
    readme = open(os.path.join(ROOT, "README.md")).read()
    work = tempfile.mkdtemp(prefix="tamsel-backup-")
    data_dir = os.path.join(work, "data")
    backups = os.path.join(work, "backups")
    os.makedirs(data_dir)
    os.makedirs(backups)
    data_line = (r"^DATA=/var/lib/tamsel$", f"DATA={data_dir}")
    backup = localise(readme_script(readme, "tamsel-backup"), "tamsel-backup", [
        data_line, (r"^BACKUP=/var/backups/tamsel/(?=\S)", f"BACKUP={backups}/")])
    restore = localise(readme_script(readme, "tamsel-restore"), "tamsel-restore", [data_line])
    for name, text in [("tamsel-backup", backup), ("tamsel-restore", restore)]:
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(work, name), 0o755)

    first = second = None
    passed = False
    try:
        first = Server(binary, data_dir)
        token = secrets.token_urlsafe(32)
        subprocess.run(["sqlite3", "-cmd", ".timeout 5000", os.path.join(data_dir, "db", "tamsel.sqlite")], check=True,
                       input=f"""
INSERT INTO users (id, email, display_name, created_at, updated_at)
  VALUES ('admin-1', 'ada@example.org', 'Ada Admin', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
INSERT INTO personal_access_tokens (user_id, token_hash, created_at, expires_at)
  VALUES ('admin-1', '{hashlib.sha256(token.encode()).hexdigest()}', '2026-01-01T00:00:00Z', '2999-01-01T00:00:00Z');
""", text=True)
        lessons = []
        for i in range(WRITERS):
            status, data = first.request("POST", "/api/lessons", token, json.dumps({"title": f"Lesson {i}", "prolog": ""}),
                                         "application/json")
            assert status == 201, (status, data)
            lessons.append(json.loads(data)["id"])
            status, data = first.request("POST", f"/api/lessons/{lessons[-1]}/subscription", token)
            assert status in (200, 201), (status, data)

        stop = threading.Event()
        writers = [Writer(first, token, lesson, stop) for lesson in lessons]
        for w in writers:
            w.start()
        time.sleep(1.5)
        began = time.monotonic()
        run = subprocess.run(["sh", os.path.join(work, "tamsel-backup")], capture_output=True, text=True, timeout=120)
        ended = time.monotonic()
        time.sleep(0.5)
        stop.set()
        for w in writers:
            w.join(timeout=60)
        if run.returncode != 0:
            raise AssertionError(f"the backup script failed ({run.returncode}):\n{run.stdout}{run.stderr}")
        for w in writers:
            if w.error:
                raise AssertionError(f"a writer failed: {w.error}")
        acks = [a for w in writers for a in w.acks]
        before = sum(1 for a in acks if a[4] < began)
        during = sum(1 for a in acks if began <= a[4] <= ended)
        after = sum(1 for a in acks if a[3] > ended)
        # Without writes on both sides of the backup the test would prove nothing.
        assert before > 0 and during > 0 and after > 0, (before, during, after)
        folder = run.stdout.strip().splitlines()[-1]

        # A crash leaves the write-ahead log beside the database; the restore
        # must not let it into the restored one.
        first.stop("SIGKILL")
        wal = os.path.join(data_dir, "db", "tamsel.sqlite-wal")
        wal_bytes = os.path.getsize(wal) if os.path.exists(wal) else 0
        run = subprocess.run(["sh", os.path.join(work, "tamsel-restore"), folder], capture_output=True, text=True,
                             timeout=120)
        if run.returncode != 0:
            raise AssertionError(f"the restore script failed ({run.returncode}):\n{run.stdout}{run.stderr}")

        second = Server(binary, data_dir)
        failures = check_restored(second, token, data_dir, acks, began, ended)
        if failures:
            raise AssertionError(f"{len(failures)} failures, first ones:\n  " + "\n  ".join(failures[:20]))
        passed = True
        print(f"ok - backup of a running instance: {before} writes acknowledged before it, {during} while it ran, "
              f"{after} after it; restored over a {wal_bytes}-byte write-ahead log; backup took {ended - began:.2f} s")
    except (Exception, SystemExit) as err:  # every failure ends in the report below
        detail = str(err) if isinstance(err, (AssertionError, SystemExit)) else traceback.format_exc()
        print(f"not ok - backup of a running instance\n{detail}")
        for s in (first, second):
            if s:
                print(s.text()[-4000:])
    finally:
        for s in (first, second):
            if s:
                s.stop()
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
