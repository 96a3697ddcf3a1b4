#!/usr/bin/env bash
# The memory that concurrent uploads cost the real executable, read from
# outside as an operator would: for each burst size a fresh server (with
# TAMSEL_MAX_ATTACHMENT_BYTES at MAX_MIB) takes that many uploads of UPLOAD_MIB
# at once through POST /api/lessons/{id}/attachments with a bearer token
# (KIND=image: 10 MB images, which are read whole, through the chapter image
# route). Prints the resident memory when idle, the peak (VmHWM) while the
# burst ran, the resident memory right after it and AFTER_SECONDS later, and
# the growth of each over idle.
#
#   bench/upload_memory.sh [BUILD_DIR]
#
# Environment: BURSTS ("1 4 12"), UPLOAD_MIB (40), MAX_MIB (48), AFTER_SECONDS
# (10), KIND (attachment or image).
set -euo pipefail

BUILD=${1:-build}
BIN=$BUILD/tamsel
BURSTS=${BURSTS:-1 4 12}
UPLOAD_MIB=${UPLOAD_MIB:-40}
MAX_MIB=${MAX_MIB:-48}
AFTER_SECONDS=${AFTER_SECONDS:-10}
KIND=${KIND:-attachment}
[[ -x $BIN ]] || { echo "build it first: cmake --build $BUILD" >&2; exit 1; }

source "$(dirname "$0")/common.sh"
require_tools curl python3 sqlite3

if [[ $KIND == image ]]; then
    # A PNG signature is all the image service looks at.
    { printf '\x89PNG\r\n\x1a\n'; head -c 10000000 /dev/urandom; } >"$work/upload.bin"
    route=/api/lessons/1/chapters/1/images
else
    head -c $((UPLOAD_MIB << 20)) /dev/urandom >"$work/upload.bin"
    route=/api/lessons/1/attachments
fi
token=bench-upload-token
token_hash=$(printf %s "$token" | sha256sum | cut -d' ' -f1)

echo "MiB of the server's resident memory (VmRSS; the peak is VmHWM)"
printf '%-8s %-8s %6s %6s %6s %6s %6s %6s\n' uploads answers idle peak +peak after "${AFTER_SECONDS}s" +later
for burst in $BURSTS; do
    rm -rf "$work/data"
    port=$(free_port)
    # A first start migrates the database; the lesson and the token go in while it is stopped.
    start_tamsel env TAMSEL_MAX_ATTACHMENT_BYTES=$((MAX_MIB << 20))
    kill -TERM "$tamsel_pid"; wait "$tamsel_pid" || true
    sqlite3 "$work/data/db/tamsel.sqlite" <<SQL
INSERT INTO users (id, email, display_name, created_at, updated_at)
  VALUES ('admin-1', 'ada@example.org', 'Ada Admin', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
INSERT INTO personal_access_tokens (user_id, token_hash, created_at, expires_at)
  VALUES ('admin-1', '$token_hash', '2026-01-01T00:00:00Z', '2999-01-01T00:00:00Z');
INSERT INTO lessons (id, title, prolog, is_public, is_published, chapter_order, last_edited_by, last_edited_at,
                     created_at)
  VALUES (1, 'Uploads', '', 1, 1, '[1]', 'admin-1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
INSERT INTO chapters (id, lesson_id, title, body, last_edited_by, last_edited_at, created_at)
  VALUES (1, 1, 'Pictures', '', 'admin-1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
SQL
    start_tamsel env TAMSEL_MAX_ATTACHMENT_BYTES=$((MAX_MIB << 20))
    pids+=("$tamsel_pid")
    python3 - "$port" "$tamsel_pid" "$burst" "$work/upload.bin" "$token" "$AFTER_SECONDS" "$route" <<'PY'
import http.client, json, os, sys, threading, time
port, pid, burst = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
path, token, later, route = sys.argv[4], sys.argv[5], float(sys.argv[6]), sys.argv[7]
size = os.path.getsize(path)

def status():
    fields = {}
    for line in open(f"/proc/{pid}/status"):
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return {k: int(fields[k].split()[0]) // 1024 for k in ("VmRSS", "VmHWM")}

boundary = "bench-upload-boundary"
head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n").encode()
tail = f"\r\n--{boundary}--\r\n".encode()

def body():
    yield head
    with open(path, "rb") as f:
        while chunk := f.read(1 << 16):
            yield chunk
    yield tail

answers = []
def upload():
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    conn.request("POST", route, body=body(), headers={
        "Authorization": f"Bearer {token}",
        "Content-Type": f"multipart/form-data; boundary={boundary}",
        "Content-Length": str(len(head) + size + len(tail)),
    })
    res = conn.getresponse()
    text = res.read()
    stored = res.status == 201 and json.loads(text).get("sizeBytes", size) == size
    answers.append(str(res.status) if stored or res.status != 201 else "201-short")
    conn.close()

time.sleep(1)
idle = status()["VmRSS"]
threads = [threading.Thread(target=upload) for _ in range(burst)]
for t in threads: t.start()
for t in threads: t.join()
after = status()
time.sleep(later)
settled = status()["VmRSS"]
print(f"{burst:<8} {','.join(sorted(set(answers))):<8} {idle:>6} {after['VmHWM']:>6} {after['VmHWM'] - idle:>+6} "
      f"{after['VmRSS']:>6} {settled:>6} {settled - idle:>+6}")
PY
    kill -TERM "$tamsel_pid"; wait "$tamsel_pid" || true
    pids=()
done
