#!/usr/bin/env python3
"""The README's Caddyfile, run as written in front of the real executable.

The block is the one ```caddyfile block of README.md, changed in exactly two
places, each of which must be there once: the site `school.test {` becomes
`http://school.test:<free port> {` (plain HTTP on loopback, so that no
certificate is asked for), and `reverse_proxy 127.0.0.1:8080` goes to the
test's server. Through it, every style sheet and script that the catalog and
the editor name comes compressed (zstd or gzip, as asked) when asked and
decodes to the bytes that come plain when not asked, as do the API's JSON
lists; the catalog, which shows its ?tag= beside the CSRF token, never comes
compressed.
Usage: caddy_recipe.py <tamsel executable> <caddy executable>
"""

import gzip
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "process"))
from serving import free_port, migrated  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))


def caddy_block():
    with open(os.path.join(ROOT, "README.md")) as f:
        blocks = re.findall(r"^```caddyfile\n(.*?)^```$", f.read(), re.M | re.S)
    assert len(blocks) == 1, f"README.md must hold exactly one ```caddyfile block, holds {len(blocks)}"
    return blocks[0]


def localise(block, port, upstream):
    for pattern, to, what in [
        (r"^school\.test \{$", f"http://school.test:{port} {{", "school.test {"),
        (r"^(\s*reverse_proxy\s+)127\.0\.0\.1:8080$", rf"\g<1>127.0.0.1:{upstream}", "reverse_proxy 127.0.0.1:8080"),
    ]:
        block, n = re.subn(pattern, to, block, flags=re.M)
        assert n == 1, f'the README\'s Caddyfile must have the line "{what}" once, has it {n} times'
    # No admin endpoint: it would take a fixed port.
    return "{\n\tadmin off\n}\n\n" + block


def decoded(encoding, body):
    if encoding == "gzip":
        return gzip.decompress(body)
    # Python has no zstd of its own; the system's command decodes.
    return subprocess.run(["zstd", "-dc"], input=body, capture_output=True, check=True).stdout


def main():
    binary, caddy = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="tamsel-caddy-")
    server = proxy = None
    try:
        # A list long enough to be worth compressing (Caddy leaves answers under 512 bytes).
        server = migrated(binary, work, lessons=1, prolog=b"What the sky says. " * 100)
        port = free_port()
        with open(os.path.join(work, "Caddyfile"), "w") as f:
            f.write(localise(caddy_block(), port, server.port))
        env = dict(os.environ, HOME=work, XDG_DATA_HOME=work, XDG_CONFIG_HOME=work)
        proxy = subprocess.Popen([caddy, "run", "--adapter", "caddyfile", "--config", os.path.join(work, "Caddyfile")],
                                 env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "caddy.log"), "w"))
        host = f"school.test:{port}"

        def get(path, headers=None, method="GET", body=None):
            for attempt in range(100):
                try:
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                    c.request(method, path, body=body, headers={"Host": host, **(headers or {})})
                    r = c.getresponse()
                    return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
                except ConnectionRefusedError:
                    assert proxy.poll() is None, "caddy exited: " + open(os.path.join(work, "caddy.log")).read()
                    time.sleep(0.1)
            raise AssertionError("caddy does not listen")

        # The administrator's session, from the mock sign-in through the proxy.
        status, headers, _ = get("/login/mock", {"Origin": f"http://{host}",
                                                 "Content-Type": "application/x-www-form-urlencoded"},
                                 "POST", urllib.parse.urlencode({"sub": "admin-1", "next": "/"}))
        assert status == 303, status
        session = re.search(r"tamsel_session=([^;]+)", headers["set-cookie"]).group(1)
        cookie = {"Cookie": f"tamsel_session={session}"}

        def named(page):
            status, headers, body = get(page, {**cookie, "Accept-Encoding": "zstd, gzip"})
            assert status == 200, (page, status)
            assert "content-encoding" not in headers, f"{page} comes compressed ({headers['content-encoding']})"
            return re.findall(r'<(?:link rel="stylesheet" href|script src)="(/static/[^"]+)"', body.decode())

        catalog, editor = named("/?tag=x"), named("/lessons/1/edit")
        assert any(p.endswith(".css") for p in catalog) and any(p.endswith(".js") for p in catalog), catalog
        assert any("/ace/" in p for p in editor), editor
        checked = 0
        for path, headers in [(p, {}) for p in sorted(set(catalog + editor))] + [("/api/lessons", {})]:
            status, plain_headers, plain = get(path, headers)
            assert status == 200 and "content-encoding" not in plain_headers, (path, status, plain_headers)
            for asked in ("gzip", "zstd") if shutil.which("zstd") else ("gzip",):
                status, packed_headers, packed = get(path, {**headers, "Accept-Encoding": asked})
                assert status == 200, (path, asked, status)
                assert packed_headers.get("content-encoding") == asked, (path, asked, packed_headers)
                assert decoded(asked, packed) == plain, f"{path} in {asked} decodes to other bytes"
                checked += 1
        print(f"ok - {checked} compressed answers through the README's Caddyfile decode to their plain bytes")
    finally:
        if proxy:
            proxy.terminate()
            proxy.wait(timeout=10)
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
