// The README's nginx block, run as written in front of the real executable:
// Chromium reaches https://school.test:<port> through nginx and walks what a
// school does on its first day (an administrator writes and publishes a lesson
// with an image and a large attachment, a member reads it to the end, a
// visitor redeems a voucher, a program calls the API with a minted token).
// Every answer, redirect, cookie and absolute link must look as the browser
// expects from that one origin. Every style sheet and script the catalog and
// the editor load comes gzip-compressed to a client that asks for it, decodes
// to the bytes a client that does not ask gets plain, and no page comes
// compressed (a page's CSRF token beside text the request chooses).
//
// The block is read out of README.md and changed in exactly these places, each
// of which must be there once (so the README cannot drift from what runs):
//   listen 443 ...;                  443 -> 127.0.0.1:<free port> (loopback only)
//   ssl_certificate <path>;          -> a certificate for school.test made now
//   ssl_certificate_key <path>;      -> its key
//   server 127.0.0.1:8080;           -> the port the test's server listens on (the upstream)
// Everything else, server_name included, is used as written, inside a main
// configuration of the test's own (temp paths, pid and logs in a temp folder).
import { chromium } from 'playwright-core';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import zlib from 'node:zlib';
import assert from 'node:assert/strict';

const binary = process.argv[2];
const nginxPath = process.argv[3] || 'nginx';
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
const shots = path.join(path.dirname(binary), 'e2e-screenshots');
fs.mkdirSync(shots, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tamsel-proxy-'));

const freePort = () => new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

const listening = async (port, child, what) => {
  for (let i = 0; i < 150; i++) {
    if (child.exitCode !== null) throw new Error(`${what} exited with status ${child.exitCode}`);
    const up = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (up) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} does not listen on ${port}`);
};

const stop = async (child, signal) => {
  if (!child || child.exitCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill(signal);
  await exited;
};

function nginxBlock(readme) {
  const blocks = [...readme.matchAll(/^```nginx\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
  if (blocks.length !== 1) throw new Error(`README.md must hold exactly one \`\`\`nginx block, holds ${blocks.length}`);
  return blocks[0];
}

function localise(block, { listenPort, cert, key, upstreamPort }) {
  const edits = [
    [/^(\s*listen\s+)443(\s[^;]*;)$/m, `$1127.0.0.1:${listenPort}$2`, 'listen 443 ...;'],
    [/^(\s*ssl_certificate\s+)\S+;$/m, `$1${cert};`, 'ssl_certificate <path>;'],
    [/^(\s*ssl_certificate_key\s+)\S+;$/m, `$1${key};`, 'ssl_certificate_key <path>;'],
    [/^(\s*server\s+)127\.0\.0\.1:8080;$/m, `$1127.0.0.1:${upstreamPort};`, 'server 127.0.0.1:8080;'],
  ];
  let out = block;
  for (const [re, to, what] of edits) {
    const count = (out.match(new RegExp(re.source, 'gm')) || []).length;
    if (count !== 1) throw new Error(`the README's nginx block must have the line "${what}" once, has it ${count} times`);
    out = out.replace(re, to);
  }
  // Any other listen line would open a port beyond loopback.
  for (const line of out.split('\n').filter((l) => /^\s*listen\s/.test(l)))
    if (!line.includes('127.0.0.1:')) throw new Error(`the README's nginx block listens where the test cannot: ${line.trim()}`);
  return out;
}

// A lesson's image: a 1x1 PNG.
const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
  '1f15c4890000000d49444154789c6360f8cfc0000003010100c9fe92ef0000000049454e44ae426082', 'hex');

const tamselPort = await freePort();
const proxyPort = await freePort();
const origin = `https://school.test:${proxyPort}`;

// The certificate and the configuration.
const cert = path.join(work, 'school.test.pem');
const key = path.join(work, 'school.test.key');
execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=school.test',
  '-addext', 'subjectAltName=DNS:school.test', '-keyout', key, '-out', cert], { stdio: 'pipe' });
const server = localise(nginxBlock(fs.readFileSync(path.join(root, 'README.md'), 'utf8')),
  { listenPort: proxyPort, cert, key, upstreamPort: tamselPort });
const temp = (name) => `${name}_temp_path ${path.join(work, name)};`;
// Started as root, nginx would run its worker as nobody, who cannot enter the
// test's private folder (as anyone else, it runs as that user and ignores `user`).
fs.writeFileSync(path.join(work, 'nginx.conf'), `daemon off;
worker_processes 1;
pid ${path.join(work, 'nginx.pid')};
error_log ${path.join(work, 'error.log')} notice;
${process.getuid() === 0 ? 'user root root;' : ''}
events { worker_connections 256; }
http {
  default_type application/octet-stream;
  access_log ${path.join(work, 'access.log')};
  ${['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map(temp).join('\n  ')}
${server}
}
`);

const dataDir = path.join(work, 'data');
fs.mkdirSync(dataDir);
let log = '';
const tamsel = spawn(binary, ['serve'], {
  env: {
    TAMSEL_DATA_DIR: dataDir, TAMSEL_LISTEN_ADDR: `127.0.0.1:${tamselPort}`, TAMSEL_AUTH_MODE: 'mock',
    TAMSEL_MOCK_AUTH_FILE: path.join(root, 'dev', 'users.json'),
  },
  stdio: ['ignore', 'pipe', 'pipe'],
});
tamsel.stdout.on('data', (d) => { log += d; });
tamsel.stderr.on('data', (d) => { log += d; });
const nginxArgs = ['-p', work, '-c', path.join(work, 'nginx.conf'), '-e', path.join(work, 'error.log')];
execFileSync(nginxPath, [...nginxArgs, '-t', '-q'], { stdio: 'inherit' });
const nginx = spawn(nginxPath, nginxArgs, { stdio: 'inherit' });
// Whatever way this process ends, the two servers end with it; a wait left
// behind by a failed step must not end it before they do.
process.on('exit', () => { for (const c of [nginx, tamsel]) if (c.exitCode === null) c.kill('SIGKILL'); });
process.on('unhandledRejection', () => {});

// A program's call through the proxy: the name school.test resolved to loopback
// here, the certificate taken as it is.
const api = (method, urlPath, token, body, type) => new Promise((resolve, reject) => {
  const req = https.request({
    host: 'school.test', port: proxyPort, path: urlPath, method, servername: 'school.test',
    rejectUnauthorized: false, lookup: (h, o, cb) => (o && o.all ? cb(null, [{ address: '127.0.0.1', family: 4 }]) : cb(null, '127.0.0.1', 4)),
    headers: { Authorization: `Bearer ${token}`, Accept: 'application/json', ...(type ? { 'Content-Type': type } : {}) },
  }, (res) => {
    const chunks = [];
    res.on('data', (c) => chunks.push(c));
    res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
  });
  req.on('error', reject);
  req.end(body);
});

// A GET through the proxy with the given headers only (no Accept-Encoding unless given).
const fetchRaw = (urlPath, headers) => new Promise((resolve, reject) => {
  const req = https.request({
    host: 'school.test', port: proxyPort, path: urlPath, method: 'GET', servername: 'school.test',
    rejectUnauthorized: false, lookup: (h, o, cb) => (o && o.all ? cb(null, [{ address: '127.0.0.1', family: 4 }]) : cb(null, '127.0.0.1', 4)),
    headers,
  }, (res) => {
    const chunks = [];
    res.on('data', (c) => chunks.push(c));
    res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
  });
  req.on('error', reject);
  req.end();
});

// Each path comes gzip-compressed when asked, decoding to what comes plain when not.
async function comesCompressed(paths, headers = {}) {
  for (const p of paths) {
    const plain = await fetchRaw(p, headers);
    assert.equal(plain.status, 200, `${p} plain`);
    assert.equal(plain.headers['content-encoding'], undefined, `${p} comes plain when not asked`);
    const packed = await fetchRaw(p, { ...headers, 'Accept-Encoding': 'gzip' });
    assert.equal(packed.status, 200, `${p} compressed`);
    assert.equal(packed.headers['content-encoding'], 'gzip', `${p} comes compressed when asked`);
    assert.ok(zlib.gunzipSync(packed.body).equals(plain.body), `${p} decodes to the same bytes`);
  }
}

// The style sheets and scripts the open page has loaded from /static/ so far.
const staticLoads = () => page.evaluate(() => performance.getEntriesByType('resource')
  .map((e) => new URL(e.name)).filter((u) => u.pathname.startsWith('/static/') && /\.(css|js)$/.test(u.pathname))
  .map((u) => u.pathname + u.search));

const problems = [];
const pending = [];
const isFavicon = (url) => { try { return new URL(url).pathname === '/favicon.ico'; } catch { return false; } };
let cookiesSet = 0;
let answers = 0;
let absolute = 0;

let browser;
let page;
let passed = false;
try {
  await listening(tamselPort, tamsel, 'tamsel serve');
  await listening(proxyPort, nginx, 'nginx');

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    // school.test is the proxy on loopback; no other name resolves.
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--host-resolver-rules=MAP school.test 127.0.0.1, MAP * ~NOTFOUND'],
    timeout: 30000,
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true, acceptDownloads: true });

  context.on('response', (res) => pending.push((async () => {
    const url = res.url();
    answers++;
    if (!url.startsWith(`${origin}/`)) problems.push(`answer from outside ${origin}: ${url}`);
    const status = res.status();
    if (status >= 400 && !(status === 404 && isFavicon(url))) {
      const body = await res.text().catch(() => '');
      problems.push(`${res.request().method()} ${url}: ${status} ${body.slice(0, 200).trim()}`);
    }
    const headers = await res.headersArray();
    for (const { name, value } of headers) {
      if (name.toLowerCase() === 'location') {
        const to = new URL(value, url);
        if (to.origin !== origin) problems.push(`${url} redirects to ${to.href}`);
      }
      if (name.toLowerCase() === 'set-cookie') {
        cookiesSet++;
        for (const line of value.split('\n')) if (!/;\s*secure\b/i.test(line)) problems.push(`cookie without Secure from ${url}: ${line}`);
      }
    }
  })()));
  context.on('requestfailed', (req) => {
    if (req.failure()?.errorText === 'net::ERR_ABORTED' && /\/attachments\//.test(req.url())) return; // a download
    problems.push(`${req.method()} ${req.url()} failed: ${req.failure()?.errorText}`);
  });
  context.on('console', (msg) => {
    if (msg.type() === 'error' && !isFavicon(msg.location().url)) problems.push(`console error: ${msg.text()} (${msg.location().url})`);
  });
  context.on('weberror', (err) => problems.push(`page error: ${err.error().message}`));

  page = await context.newPage();

  // Every absolute URL in the page is on the browser's origin; none names the
  // upstream or plain HTTP.
  const links = async () => {
    const found = await page.evaluate(() => {
      const out = [];
      for (const el of document.querySelectorAll('*')) {
        for (const a of el.attributes) {
          if (a.name.startsWith('xmlns')) continue;
          const v = a.value.trim();
          if (/^([a-z][a-z0-9+.-]*:)?\/\//i.test(v)) out.push([`<${el.tagName.toLowerCase()} ${a.name}>`, v]);
        }
      }
      return out;
    });
    absolute += found.length;
    for (const [where, v] of found) {
      const u = new URL(v, page.url());
      if (u.origin !== origin) problems.push(`${page.url()}: ${where} links to ${v}`);
    }
    const html = await page.content();
    for (const leak of [`127.0.0.1:${tamselPort}`, 'http://school.test', `school.test:${tamselPort}`])
      if (html.includes(leak)) problems.push(`${page.url()} mentions ${leak}`);
    return found.length;
  };
  const signIn = async (name) => {
    await page.goto(`${origin}/login`);
    await links();
    await page.locator('form', { hasText: name }).getByRole('button', { name: 'Log in' }).click();
    await page.waitForURL(`${origin}/`);
    await links();
  };
  const signOut = async () => {
    await page.getByRole('button', { name: 'Log out' }).click();
    await page.waitForURL(`${origin}/`);
    assert.ok(!(await page.context().cookies()).some((c) => c.name === 'tamsel_session'), 'signed out');
  };
  const sent = (method, pathRe) => page.waitForResponse((r) => r.request().method() === method && pathRe.test(new URL(r.url()).pathname), { timeout: 30000 });
  const posted = (pathRe) => sent('POST', pathRe);

  assert.equal((await page.goto(`${origin}/`)).status(), 200);
  await links();

  // An administrator writes the lesson.
  await signIn('Ada Admin');
  const session = (await context.cookies()).find((c) => c.name === 'tamsel_session');
  assert.ok(session && session.secure, 'the session cookie is Secure');
  await page.goto(`${origin}/lessons/new`);
  await page.fill('input[name=title]', 'Clouds over the school');
  await page.fill('textarea[name=prolog]', 'What the sky says.');
  await page.getByRole('button', { name: 'Create lesson' }).click();
  await page.waitForURL(/\/lessons\/\d+\/edit$/);
  const lessonID = page.url().match(/lessons\/(\d+)\/edit/)[1];
  await links();

  const chapterForm = page.locator('#chapter-form');
  for (const [title, body] of [['Cirrus', 'High and thin. '], ['Cumulus', 'Heaps of cloud. ']]) {
    await page.fill('input[placeholder="New chapter title"]', title);
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.waitForFunction((t) => document.querySelector('#chapter-form input[name=title]')?.value === t, title);
    await chapterForm.locator('.ace_content').waitFor();
    const saved = posted(new RegExp(`^/lessons/${lessonID}/chapters/\\d+$`));
    await chapterForm.locator('.ace_content').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(body);
    assert.equal((await saved).status(), 200);
  }
  // An image dropped into the second chapter's editor, saved with it.
  const uploaded = posted(new RegExp(`^/lessons/${lessonID}/chapters/\\d+/images$`));
  const dropped = await page.evaluateHandle((b64) => {
    const dt = new DataTransfer();
    dt.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'cumulus.png', { type: 'image/png' }));
    return dt;
  }, png.toString('base64'));
  const savedWithImage = page.waitForResponse((r) => r.request().method() === 'POST' &&
    new RegExp(`^/lessons/${lessonID}/chapters/\\d+$`).test(new URL(r.url()).pathname) &&
    decodeURIComponent((r.request().postData() || '').replace(/\+/g, ' ')).includes('](/img/'), { timeout: 30000 });
  await page.dispatchEvent('#chapter-form [data-image-upload-url]', 'drop', { dataTransfer: dropped });
  assert.equal((await uploaded).status(), 201);
  assert.equal((await savedWithImage).status(), 200);

  // A 20 MiB attachment through the panel's file input.
  const big = path.join(work, 'weather-atlas.bin');
  fs.writeFileSync(big, crypto.randomBytes(20 * 1024 * 1024));
  const bigHash = crypto.createHash('sha256').update(fs.readFileSync(big)).digest('hex');
  await page.locator('label[for=ptab-attachments]').click();
  const attached = posted(new RegExp(`^/lessons/${lessonID}/attachments$`));
  await page.setInputFiles('#attachment-file', big);
  assert.equal((await attached).status(), 200);
  await page.locator('#attachment-section a', { hasText: 'weather-atlas.bin' }).waitFor();

  // Published for members; visitors need a voucher.
  await page.locator('label[for=ptab-settings]').click();
  const published = sent('PATCH', new RegExp(`^/lessons/${lessonID}$`));
  await page.locator('#lesson-settings input[type=checkbox][name=isPublished]').check();
  assert.equal((await published).status(), 200);
  await page.locator('label[for=ptab-vouchers]').click();
  await page.locator('#voucher-section input[name=neverExpires]').check();
  await page.getByRole('button', { name: 'Generate voucher' }).click();
  const cell = page.locator('#voucher-section td.mono').first();
  await cell.waitFor();
  const code = (await cell.innerText()).trim();
  const shared = await page.locator('#voucher-section [data-copy-text]').first().getAttribute('data-copy-text');
  assert.equal(shared, `${origin}/vouchers/redeem?code=${code}`);
  assert.ok(await links() > 0, 'the edit page shows absolute links');
  await page.screenshot({ path: path.join(shots, 'proxy-editor.png'), fullPage: true });
  const editorLoads = await staticLoads();
  assert.ok(editorLoads.some((p) => /\/ace[^/]*\.js$/.test(p)), `the editor loads its Ace script: ${editorLoads}`);
  assert.ok(editorLoads.some((p) => p.endsWith('.css')), `the editor loads style sheets: ${editorLoads}`);
  await comesCompressed(editorLoads);
  await page.goto(`${origin}/`);
  const catalogLoads = await staticLoads();
  assert.ok(catalogLoads.length >= 2, `the catalog loads style sheets and scripts: ${catalogLoads}`);
  await comesCompressed(catalogLoads);
  // The catalog shows its ?tag= beside the session's CSRF token: never compressed.
  const catalog = await fetchRaw('/?tag=x', { Cookie: `tamsel_session=${session.value}`, 'Accept-Encoding': 'gzip' });
  assert.equal(catalog.status, 200);
  assert.equal(catalog.headers['content-encoding'], undefined, 'the catalog comes plain also when compression is asked');

  // A token minted on the profile page, used by a program.
  await page.goto(`${origin}/profile`);
  await page.fill('input[name=expiresAt]', new Date(Date.now() + 3 * 86400e3).toISOString().slice(0, 10));
  await page.getByRole('button', { name: 'Mint new token' }).click();
  const token = (await page.locator('#token-section p.mono').innerText()).trim();
  await links();
  const vouchers = await api('GET', `/api/lessons/${lessonID}/vouchers`, token);
  assert.equal(vouchers.status, 200, vouchers.body.toString());
  assert.deepEqual(JSON.parse(vouchers.body).map((v) => v.redeemUrl), [`${origin}/vouchers/redeem?code=${code}`]);
  const files = await api('GET', `/api/lessons/${lessonID}/attachments`, token);
  assert.equal(files.status, 200, files.body.toString());
  await comesCompressed(['/api/lessons', `/api/lessons/${lessonID}/chapters`], { Authorization: `Bearer ${token}` });
  assert.deepEqual(JSON.parse(files.body).map((a) => a.sizeBytes), [20 * 1024 * 1024]);
  // One byte over Tamsel's limit, with its form around it, still passes nginx:
  // the refusal is Tamsel's own problem document, not nginx's page.
  const boundary = 'tamsel-proxy-boundary';
  const form = Buffer.concat([
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="too-big.bin"\r\n\r\n`),
    Buffer.alloc(50 * 1024 * 1024 + 1), Buffer.from(`\r\n--${boundary}--\r\n`)]);
  const refused = await api('POST', `/api/lessons/${lessonID}/attachments`, token, form, `multipart/form-data; boundary=${boundary}`);
  assert.equal(refused.status, 413, refused.body.toString().slice(0, 300));
  assert.match(refused.headers['content-type'], /^application\/problem\+json/);
  await signOut();

  // A member reads it to the end and downloads the attachment.
  await signIn('Max Member');
  await page.getByText('Clouds over the school').first().click();
  await page.waitForURL(new RegExp(`/lessons/${lessonID}/chapters/\\d+$`));
  await page.getByRole('button', { name: 'Start lesson' }).click();
  await page.getByRole('button', { name: /Next chapter/ }).click();
  await page.locator('h1, h2', { hasText: 'Cumulus' }).first().waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll('img[src^="/img/"]')].some((i) => i.complete && i.naturalWidth === 1));
  await links();
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('a', { hasText: 'weather-atlas.bin' }).first().click()]);
  const got = await download.path();
  assert.equal(crypto.createHash('sha256').update(fs.readFileSync(got)).digest('hex'), bigHash, 'the attachment came back byte for byte');
  await page.getByRole('button', { name: /Finish/ }).click();
  await page.waitForURL(`${origin}/`);
  await links();
  await signOut();

  // A visitor redeems the voucher.
  await page.locator('#voucher-dialog-open').click();
  await page.fill('#voucher-dialog input[name=code]', code);
  await page.getByRole('button', { name: 'Unlock lesson' }).click();
  await page.waitForURL(new RegExp(`/lessons/${lessonID}/chapters/\\d+$`));
  assert.ok(await page.locator('text=High and thin.').count() > 0);
  await links();
  await page.screenshot({ path: path.join(shots, 'proxy-unlocked.png'), fullPage: true });

  const cookies = await context.cookies();
  assert.ok(cookies.length > 0 && cookiesSet > 0, 'cookies were set');
  for (const c of cookies) assert.ok(c.secure, `cookie ${c.name} is Secure`);
  await Promise.all(pending);
  assert.deepEqual(problems, []);
  passed = true;
  console.log(`ok - a school works through the README's nginx block (${answers} answers, ${cookiesSet} cookies set, ${absolute} absolute URLs)`);
} catch (err) {
  await Promise.allSettled(pending);
  console.log(`not ok - a school works through the README's nginx block\n${err.stack}`);
  if (problems.length) console.log(`seen on the way:\n  ${problems.join('\n  ')}`);
  if (page) await page.screenshot({ path: path.join(shots, 'failed-proxy.png'), fullPage: true }).catch(() => {});
} finally {
  if (browser) await browser.close();
  await stop(nginx, 'SIGQUIT');
  await stop(tamsel, 'SIGTERM');
}
if (!passed) {
  console.log(log);
  for (const f of ['error.log']) if (fs.existsSync(path.join(work, f))) console.log(fs.readFileSync(path.join(work, f), 'utf8'));
}
fs.rmSync(work, { recursive: true, force: true });
process.exit(passed ? 0 : 1);
