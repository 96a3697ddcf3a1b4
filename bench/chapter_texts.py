# Shared by the chapter benchmark scripts: chapter texts of a given shape and
# size, made through the API of a running Tamsel, read as an anonymous reader,
# and the server's CPU time and resident memory read from /proc.
import http.client
import json
import os
import time

# The API reads no more of a JSON body than this (api::maxJSONBodyBytes).
MAX_JSON_BODY = 16 << 20


def text(shape, size, n):
    """A chapter of about `size` bytes, distinct for each n (so never one the cache holds)."""
    head = f"# Part {n}\n\n"
    if shape == "js":
        # Highlighted code: the page is about nine times the text.
        lines, i = [], 0
        total = len(head) + 12
        while total < size:
            line = f"if (a{i} < {n}) {{ b = c + 'x' + d * {i}; }} else {{ e = f(g, h, {i}); }}\n"
            lines.append(line)
            total += len(line)
            i += 1
        return head + "```js\n" + "".join(lines) + "```\n"
    if shape == "strike":
        unit = "~~a ~b~ c~~ "
        return head + unit * max(1, (size - len(head)) // len(unit)) + "\n"
    if shape == "prose":
        para = ("Some *prose* with a [link](https://example.org) and `inline code`, long enough "
                "to look like a real paragraph about knots, ropes and sailing.\n\n"
                "| knot | use |\n|---|---|\n| bowline | loop |\n| hitch | post |\n\n")
        return head + para * max(1, (size - len(head)) // len(para))
    raise ValueError(shape)


def fitted(shape, size, n):
    """text(), shrunk until its JSON body is one the API accepts."""
    while True:
        t = text(shape, size, n)
        if len(json.dumps({"title": f"Chapter {n}", "body": t})) <= MAX_JSON_BODY:
            return t
        size -= max(1024, (len(json.dumps(t)) - MAX_JSON_BODY) + 1024)


def create(port, token, body, title="Chapter"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request("POST", "/api/lessons/1/chapters", body=json.dumps({"title": title, "body": body}),
                 headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
    res = conn.getresponse()
    answer = res.read()
    conn.close()
    if res.status != 201:
        raise SystemExit(f"chapter not created: {res.status} {answer[:200]!r}")
    return json.loads(answer)["id"]


def view(port, chapter):
    """(seconds, body) of one chapter page, read whole."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    start = time.perf_counter()
    conn.request("GET", f"/lessons/1/chapters/{chapter}")
    res = conn.getresponse()
    body = res.read()
    took = time.perf_counter() - start
    conn.close()
    if res.status != 200:
        raise SystemExit(f"chapter {chapter}: {res.status} {body[:200]!r}")
    return took, body


def cpu_seconds(pid):
    """User and system CPU time the process has taken."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_mib(pid):
    """{"VmRSS": MiB, "VmHWM": MiB} of the process."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return {k: int(fields[k].split()[0]) // 1024 for k in ("VmRSS", "VmHWM")}


def reset_peak(pid):
    """Starts VmHWM again from the present VmRSS (needs to own the process, or root)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def noise_js(size, n):
    """Random printable ASCII in ```js lines (a minified or encoded blob): its page deflates poorly."""
    import random
    rnd = random.Random(n)
    # No backquote (it would end the fence), no quote or backslash (JSON would double them).
    alphabet = "".join(chr(c) for c in range(33, 127) if chr(c) not in "`\"\\")
    lines, total = [], 0
    while total < size:
        line = "".join(rnd.choice(alphabet) for _ in range(100)) + "\n"
        lines.append(line)
        total += len(line)
    return f"# Blob {n}\n\n```js\n" + "".join(lines) + "```\n"


def send_and_leave(port, path, read=False):
    """A GET on a socket of its own that reads nothing of the answer (unless `read`); the open socket."""
    import socket
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
    if read:
        s.recv(1)
    return s


def timed_get(port, path, conn=None, failures=None):
    """Seconds one GET of `path` takes, read whole, on `conn` (a new connection when none); an answer
    other than 200 ends the run, or is counted in failures[path] when `failures` is given."""
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    start = time.perf_counter()
    conn.request("GET", path)
    res = conn.getresponse()
    res.read()
    took = time.perf_counter() - start
    if own:
        conn.close()
    if res.status != 200:
        if failures is None:
            raise SystemExit(f"{path}: {res.status}")
        failures[path] = failures.get(path, 0) + 1
    return took


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]
