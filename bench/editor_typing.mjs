// Typing in the lesson editor: 30 keys typed at the end of a long chapter
// (175 KB) against the same 30 keys at the end of a short one, in the same
// browser and run. Prints both times and their ratio; a key should cost the
// same whatever the chapter's length.
//
//   NODE_PATH=node_modules node bench/editor_typing.mjs build/tamsel [rounds]
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';

const binary = path.resolve(process.argv[2] || 'build/tamsel');
const rounds = Number(process.argv[3] || 5);
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');

const port = await new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});
const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tamsel-bench-'));
const server = spawn(binary, ['serve'], {
  env: {
    TAMSEL_DATA_DIR: dataDir, TAMSEL_LISTEN_ADDR: `127.0.0.1:${port}`, TAMSEL_AUTH_MODE: 'mock',
    TAMSEL_MOCK_AUTH_FILE: path.join(root, 'dev', 'users.json'),
  },
  stdio: 'ignore',
});
const base = `http://localhost:${port}`;
for (let i = 0; i < 100; i++) {
  try { if ((await fetch(`${base}/healthz`)).status === 200) break; } catch { /* not yet */ }
  await new Promise((r) => setTimeout(r, 100));
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(`${base}/login`);
  await page.locator('form', { hasText: 'Ada Admin' }).getByRole('button', { name: 'Log in' }).click();
  await page.waitForURL(`${base}/`);
  await page.goto(`${base}/profile`);
  await page.fill('input[name=expiresAt]', new Date(Date.now() + 3 * 86400e3).toISOString().slice(0, 10));
  await page.getByRole('button', { name: 'Mint new token' }).click();
  const token = (await page.locator('#token-section p.mono').innerText()).trim();
  const api = async (p, body) => (await fetch(`${base}/api${p}`, {
    method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  })).json();

  // Paragraphs of prose with some Markdown in them, as a long chapter has.
  const paragraph = 'The **bowline** makes a fixed loop at the end of a line; tie it, load it, and it will not slip or bind. ' +
    'Seamen learn it first, with `the rabbit and the tree`, and use it for everything from mooring to rescue.\n\n';
  const long = '# A long chapter\n\n' + paragraph.repeat(Math.ceil(175000 / paragraph.length));
  const lesson = await api('/lessons', { title: 'Typing', prolog: '' });
  const chapters = {
    short: await api(`/lessons/${lesson.id}/chapters`, { title: 'Short', body: paragraph }),
    long: await api(`/lessons/${lesson.id}/chapters`, { title: 'Long', body: long }),
  };

  const typeAtEnd = async (id) => {
    await page.goto(`${base}/lessons/${lesson.id}/edit`);
    await page.locator('#chapter-form .ace_content').waitFor();
    if (!(await page.locator(`#chapter-form[hx-post$="/chapters/${id}"]`).count())) {
      await page.locator(`.chapter-row[hx-get$="/chapters/${id}/edit"]`).click();
      await page.locator(`#chapter-form[hx-post$="/chapters/${id}"] .ace_content`).waitFor();
    }
    await page.locator('#chapter-form .ace_content').click();
    await page.keyboard.press('Control+End');
    await page.waitForTimeout(300);
    const start = performance.now();
    await page.keyboard.type('typed at the end, thirty keys.');
    // Every key has been handled once the editor shows the last one.
    await page.waitForFunction(() => document.querySelector('#chapter-body-editor').env.editor.getValue().endsWith('thirty keys.'));
    const ms = performance.now() - start;
    await page.waitForTimeout(2500); // its autosave, outside the timing
    return ms;
  };

  const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const times = { short: [], long: [] };
  for (let i = 0; i < rounds; i++) {
    times.short.push(await typeAtEnd(chapters.short.id));
    times.long.push(await typeAtEnd(chapters.long.id));
  }
  const s = median(times.short), l = median(times.long);
  console.log(`30 keys, short chapter (${paragraph.length} B): median ${s.toFixed(0)} ms of ${times.short.map((t) => t.toFixed(0)).join(', ')}`);
  console.log(`30 keys, long chapter (${long.length} B): median ${l.toFixed(0)} ms of ${times.long.map((t) => t.toFixed(0)).join(', ')}`);
  console.log(`long / short: ${(l / s).toFixed(2)}`);
} finally {
  await browser.close();
  server.kill('SIGTERM');
  await new Promise((r) => server.once('exit', r));
  fs.rmSync(dataDir, { recursive: true, force: true });
}
