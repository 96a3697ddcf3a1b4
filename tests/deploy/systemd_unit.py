#!/usr/bin/env python3
"""The README's systemd unit, as written.

The unit is the one ```ini block of README.md. It must name only settings of
the README's configuration table, keep its data where systemd makes the state
directory and where the backup script looks, listen where the nginx block
sends requests, and stop the way the executable stops: the unit's KillSignal,
sent to `tamsel serve`, must end it with status 0 well before TimeoutStopSec.
Where systemd-analyze exists, `systemd-analyze verify` must accept the unit
without a word; the one change made for it is ExecStart's executable, which
must exist, replaced by the built one.
Usage: systemd_unit.py <tamsel executable>
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INSTALLED = "/usr/local/bin/tamsel"


def one_block(readme, lang):
    blocks = re.findall(rf"^```{lang}\n(.*?)^```$", readme, re.M | re.S)
    if len(blocks) != 1:
        raise AssertionError(f"README.md must hold exactly one ```{lang} block, holds {len(blocks)}")
    return blocks[0]


def parse_unit(text):
    sections, current = {}, None
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), {})
            continue
        key, sep, value = line.partition("=")
        assert sep and current is not None, f"not a unit line: {raw}"
        current.setdefault(key, []).append(value)
    return sections


def seconds(value):
    m = re.fullmatch(r"(\d+)(s|min)?", value)
    assert m, f"TimeoutStopSec={value} is not a plain duration"
    return int(m.group(1)) * (60 if m.group(2) == "min" else 1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    binary = os.path.abspath(sys.argv[1])
    readme = open(os.path.join(ROOT, "README.md")).read()
    unit_text = one_block(readme, "ini")
    service = parse_unit(unit_text)["Service"]
    single = lambda key: (service.get(key) or [None])[-1]  # noqa: E731

    env = {}
    for line in service.get("Environment", []):
        for item in line.split():
            k, _, v = item.strip('"').partition("=")
            env[k] = v
    table = set(re.findall(r"^\| `(TAMSEL_[A-Z_]+)` \|", readme, re.M))
    assert table, "the README's configuration table is missing"
    unknown = sorted(set(env) - table)
    assert not unknown, f"the unit sets variables Tamsel does not read: {unknown}"

    assert single("User") == "tamsel" and single("Group") == "tamsel", "a dedicated user and group"
    assert single("ExecStart") == f"{INSTALLED} serve", f"ExecStart={single('ExecStart')}"
    assert single("Restart") == "on-failure", f"Restart={single('Restart')}"
    assert single("KillSignal") == "SIGTERM", f"KillSignal={single('KillSignal')}"
    timeout = seconds(single("TimeoutStopSec"))
    assert 5 < timeout <= 30, f"TimeoutStopSec={timeout} s: above the 5 s graceful stop, not far above"
    assert env.get("TAMSEL_DATA_DIR") == f"/var/lib/{single('StateDirectory')}", "the data directory is the state directory"
    backup_data = re.findall(r"^DATA=(\S+)$", readme, re.M)
    assert backup_data and set(backup_data) == {env["TAMSEL_DATA_DIR"]}, f"the backup scripts use {backup_data}"
    upstream = re.search(r"^\s*server\s+([^\s;{]+);", one_block(readme, "nginx"), re.M).group(1)
    assert env.get("TAMSEL_LISTEN_ADDR") == upstream, f"listens on {env.get('TAMSEL_LISTEN_ADDR')}, nginx sends to {upstream}"
    assert upstream.startswith("127.0.0.1:"), "loopback only"
    assert env.get("TAMSEL_AUTH_MODE") in ("oidc", "mock")

    work = tempfile.mkdtemp(prefix="tamsel-unit-")
    try:
        # The unit's stop signal, sent to the executable as systemd sends it.
        port = free_port()
        proc = subprocess.Popen([binary, "serve"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env={
            "TAMSEL_DATA_DIR": os.path.join(work, "data"), "TAMSEL_LISTEN_ADDR": f"127.0.0.1:{port}",
            "TAMSEL_AUTH_MODE": "mock", "TAMSEL_MOCK_AUTH_FILE": os.path.join(ROOT, "dev", "users.json")})
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert proc.poll() is None, proc.stdout.read().decode()
                time.sleep(0.05)
        started = time.monotonic()
        proc.send_signal(getattr(signal, single("KillSignal")))
        status = proc.wait(timeout=timeout)
        took = time.monotonic() - started
        assert status == 0, f"{single('KillSignal')} ended tamsel serve with status {status}"

        tool = shutil.which("systemd-analyze")
        if tool is None:
            print("skip - systemd-analyze verify: systemd-analyze is not installed here")
        else:
            path = os.path.join(work, "tamsel.service")
            with open(path, "w") as f:
                f.write(unit_text.replace(f"ExecStart={INSTALLED} ", f"ExecStart={binary} "))
            run = subprocess.run([tool, "verify", path], capture_output=True, text=True, timeout=120)
            # verify reports unknown keys and bad values as warnings with status 0.
            said = (run.stdout + run.stderr).strip()
            assert run.returncode == 0 and not said, f"systemd-analyze verify ({run.returncode}):\n{said}"
            print("ok - systemd-analyze verify accepts the unit")
        print(f"ok - the unit's settings, and {single('KillSignal')} stops tamsel serve in {took:.2f} s with status 0")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except AssertionError as err:
        print(f"not ok - the README's systemd unit\n{err}")
        sys.exit(1)
