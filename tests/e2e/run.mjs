// Browser end-to-end tests: starts the real executable on a loopback port with
// the development users file, drives Debian's Chromium through playwright-core,
// and leaves screenshots in the build tree for a person to look at.
import { chromium } from 'playwright-core';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import assert from 'node:assert/strict';

const binary = process.argv[2];
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const shots = path.join(path.dirname(binary), 'e2e-screenshots');
fs.mkdirSync(shots, { recursive: true });

const freePort = () => new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

async function startServer(dataDir, port) {
  port = port || await freePort();
  const child = spawn(binary, ['serve'], {
    env: {
      TAMSEL_DATA_DIR: dataDir, TAMSEL_LISTEN_ADDR: `127.0.0.1:${port}`, TAMSEL_AUTH_MODE: 'mock',
      TAMSEL_MOCK_AUTH_FILE: path.join(root, 'dev', 'users.json'),
      // The mirror suite mirrors from this very instance, on loopback.
      TAMSEL_MIRROR_ALLOW_PRIVATE: 'true',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  const base = `http://localhost:${port}`;
  for (let i = 0; i < 100; i++) {
    try { if ((await fetch(`${base}/healthz`)).status === 200) break; } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  return { base, port, dataDir, child, log: () => log };
}

async function stopServer(server) {
  const exited = new Promise((resolve) => server.child.once('exit', resolve));
  server.child.kill('SIGTERM');
  await exited;
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
// Rows the pages under test read, written by the sqlite3 shell beside the
// running server (as an operator's script would) before the first page loads.
const seeds = [];
const seed = (sql) => seeds.push(sql);

const suites = fs.readdirSync(path.join(root, 'tests', 'e2e')).filter((f) => f.endsWith('.spec.mjs')).sort();
for (const f of suites) {
  const mod = await import(path.join(root, 'tests', 'e2e', f));
  mod.default({ test, seed, assert });
}

// The server migrates the new database as it starts; the shell waits out any
// write of the server's instead of failing at once.
const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tamsel-e2e-'));
let server = await startServer(dataDir);
// A restart under pages that stay open: the same executable stopped, and
// started again on the same address and data by the function handed back, so
// a test can act while it is away. Sessions live on, per-run secrets do not.
let earlierLogs = '';
const stopForAWhile = async () => {
  earlierLogs += server.log();
  await stopServer(server);
  return async () => { server = await startServer(dataDir, server.port); };
};
for (const sql of seeds) {
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(dataDir, 'db', 'tamsel.sqlite')], { input: sql });
}
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tamsel-chromium-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  timeout: 30000,
});
let passed = 0, failed = 0;
try {
  for (const t of tests) {
    const page = await context.newPage();
    try {
      await t.fn({ page, base: server.base, stopForAWhile, shot: (n) => page.screenshot({ path: path.join(shots, `${n}.png`), fullPage: true }) });
      passed++;
      console.log(`ok - ${t.name}`);
    } catch (err) {
      failed++;
      console.log(`not ok - ${t.name}\n${err.stack}`);
      await page.screenshot({ path: path.join(shots, `failed-${t.name.replace(/\W+/g, '-')}.png`), fullPage: true }).catch(() => {});
    } finally {
      await page.close();
    }
    await context.clearCookies();
  }
} finally {
  await context.close();
  await stopServer(server);
  fs.rmSync(userDataDir, { recursive: true, force: true });
}
if (failed > 0) console.log(earlierLogs + server.log());
fs.rmSync(server.dataDir, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed > 0 ? 1 : 0);
