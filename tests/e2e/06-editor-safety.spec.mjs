// The lesson editor used as an author would (Back button, two tabs, undo,
// Enter, the keyboard only, a server that fails now and then): no action may
// store another text in a chapter or delete an image that is still wanted.
// What was stored is read back through the REST API.
export default function ({ test, assert }) {
  let token = null;

  const signIn = async (page, base) => {
    await page.goto(`${base}/login`);
    await page.locator('form', { hasText: 'Ada Admin' }).getByRole('button', { name: 'Log in' }).click();
    await page.waitForURL(`${base}/`);
    if (!token) {
      await page.goto(`${base}/profile`);
      await page.fill('input[name=expiresAt]', new Date(Date.now() + 3 * 86400e3).toISOString().slice(0, 10));
      await page.getByRole('button', { name: 'Mint new token' }).click();
      token = (await page.locator('#token-section p.mono').innerText()).trim();
    }
  };

  const api = async (base, method, path, body) => {
    const headers = { Authorization: `Bearer ${token}` };
    if (body !== undefined && !(body instanceof FormData)) headers['Content-Type'] = 'application/json';
    const res = await fetch(`${base}/api${path}`, {
      method, headers, body: body instanceof FormData ? body : body === undefined ? undefined : JSON.stringify(body),
    });
    assert.ok(res.ok, `${method} ${path}: ${res.status} ${await res.clone().text()}`);
    return res.status === 204 ? null : res.json();
  };

  // A lesson with chapters of the given titles and bodies, made through the API.
  const lessonWith = async (base, title, chapters) => {
    const lesson = await api(base, 'POST', '/lessons', { title, prolog: '' });
    const ids = [];
    for (const [t, b] of chapters) ids.push((await api(base, 'POST', `/lessons/${lesson.id}/chapters`, { title: t, body: b })).id);
    return { lesson: lesson.id, chapters: ids };
  };

  const stored = (base, lesson, chapter) => api(base, 'GET', `/lessons/${lesson}/chapters/${chapter}`);

  const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
    '1f15c4890000000d49444154789c6360f8cfc0000003010100c9fe92ef0000000049454e44ae426082', 'hex');
  const uploadImage = async (base, lesson, chapter) => {
    const form = new FormData();
    form.append('file', new Blob([png], { type: 'image/png' }), 'dot.png');
    return (await api(base, 'POST', `/lessons/${lesson}/chapters/${chapter}/images`, form)).path;
  };

  const imageStatus = async (base, path) => (await fetch(`${base}${path}`)).status;

  const openEditor = async (page, base, lesson) => {
    await page.goto(`${base}/lessons/${lesson}/edit`);
    await page.locator('#chapter-form .ace_content').waitFor();
  };

  // Types into the code editor at its end.
  const typeInEditor = async (page, text) => {
    await page.locator('#chapter-form .ace_content').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(text);
  };

  const isAutosave = (r, lesson, chapter) => r.method() === 'POST' && r.url().endsWith(`/lessons/${lesson}/chapters/${chapter}`);
  const chapterSaved = (page, lesson, chapter) => page.waitForResponse((r) => isAutosave(r.request(), lesson, chapter), { timeout: 10000 });

  // Whether leaving the page now would ask first.
  const pending = (page) => page.evaluate(() => {
    const e = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(e);
    return e.defaultPrevented;
  });

  const eventually = async (what, probe, want, ms = 20000) => {
    let got;
    for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 200))) {
      got = await probe();
      if (got === want) return;
    }
    assert.equal(got, want, what);
  };

  test('Back to the editor page does not refill its fields with the chapter shown before', async ({ page, base }) => {
    await signIn(page, base);
    const { lesson, chapters: [alpha, bravo] } = await lessonWith(base, 'Back button', [['Alpha', 'Alpha text'], ['Bravo', 'Bravo text']]);
    const image = await uploadImage(base, lesson, alpha);
    await api(base, 'PATCH', `/lessons/${lesson}/chapters/${alpha}`, { body: `Alpha text ![](${image})` });

    await openEditor(page, base, lesson);
    await page.locator('.chapter-row', { hasText: 'Bravo' }).click();
    await page.locator('#chapter-form input[name=title][value=Bravo]').waitFor();
    // Edited fields are the ones a browser keeps for the page's history entry.
    const edited = chapterSaved(page, lesson, bravo);
    await typeInEditor(page, ' edited');
    await page.locator('#chapter-form input[name=title]').fill('Bravo, renamed');
    assert.equal((await edited).status(), 200);
    await page.waitForTimeout(1500); // the title's own autosave
    await page.getByRole('link', { name: 'Back to lessons' }).click();
    await page.waitForURL(`${base}/admin/lessons`);
    await page.goBack();
    await page.locator('#chapter-form .ace_content').waitFor();
    await page.waitForTimeout(300); // the page's own scripts settle (bfcache or not)

    const form = page.locator('#chapter-form');
    const action = await form.getAttribute('hx-post');
    const shownTitle = await form.locator('input[name=title]').inputValue();
    const shownBody = await form.locator('#chapter-body-source').inputValue();
    // Whatever chapter the page shows, its fields hold that chapter's text.
    const shown = action.endsWith(`/chapters/${alpha}`) ? alpha : bravo;
    const want = await stored(base, lesson, shown);
    assert.equal(shownTitle, want.title);
    assert.equal(shownBody, want.body);

    const saved = chapterSaved(page, lesson, shown);
    await typeInEditor(page, '!');
    await saved;
    assert.equal((await stored(base, lesson, shown)).body, `${want.body}!`);
    const other = await stored(base, lesson, shown === alpha ? bravo : alpha);
    assert.ok(other.body === 'Bravo text edited' || other.body === `Alpha text ![](${image})`, other.body);
    assert.equal(await imageStatus(base, image), 200);

    // Brought back from the back-forward cache, the page reads the chapter
    // again instead of trusting what it showed when it was left.
    await api(base, 'PATCH', `/lessons/${lesson}/chapters/${shown}`, { body: 'Changed while away' });
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: true })));
    await page.waitForFunction(() => document.querySelector('#chapter-body-source').value === 'Changed while away');
  });

  test('a stale tab is refused with a notice instead of overwriting the newer text', async ({ page, base }) => {
    await signIn(page, base);
    const { lesson, chapters: [id] } = await lessonWith(base, 'Two tabs', [['Shared', 'Start.']]);
    const older = await page.context().newPage();
    try {
      await openEditor(older, base, lesson);
      await openEditor(page, base, lesson);

      let saved = chapterSaved(page, lesson, id);
      await typeInEditor(page, ' Newer tab.');
      assert.equal((await saved).status(), 200);
      // The answer handed the new version back: the same tab saves again.
      saved = chapterSaved(page, lesson, id);
      await typeInEditor(page, ' Again.');
      assert.equal((await saved).status(), 200);

      saved = chapterSaved(older, lesson, id);
      await typeInEditor(older, ' Older tab.');
      assert.equal((await saved).status(), 409);
      await older.locator('.toast.warning', { hasText: 'This chapter was changed elsewhere' }).waitFor();
      await older.locator('#chapter-save-status', { hasText: 'Changed elsewhere' }).waitFor();
      assert.equal((await stored(base, lesson, id)).body, 'Start. Newer tab. Again.');

      older.on('dialog', (d) => d.accept());
      await older.locator('#chapter-save-status').getByRole('button', { name: 'Reload' }).click();
      await older.waitForFunction(() => document.querySelector('#chapter-body-source').value === 'Start. Newer tab. Again.');
      saved = chapterSaved(older, lesson, id);
      await typeInEditor(older, ' Older tab, reloaded.');
      assert.equal((await saved).status(), 200);
      assert.equal((await stored(base, lesson, id)).body, 'Start. Newer tab. Again. Older tab, reloaded.');
    } finally {
      await older.close();
    }
  });

  test('cutting an image reference and undoing it after autosave keeps the image', async ({ page, base }) => {
    await signIn(page, base);
    const { lesson, chapters: [id] } = await lessonWith(base, 'Undo', [['Pictures', '']]);
    const image = await uploadImage(base, lesson, id);
    const body = `Look: ![](${image})`;
    await api(base, 'PATCH', `/lessons/${lesson}/chapters/${id}`, { body });

    await openEditor(page, base, lesson);
    await page.locator('#chapter-form .ace_content').click();
    let saved = chapterSaved(page, lesson, id);
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Control+X');
    assert.equal((await saved).status(), 200);
    assert.equal((await stored(base, lesson, id)).body, '');
    saved = chapterSaved(page, lesson, id);
    await page.keyboard.press('Control+Z');
    assert.equal((await saved).status(), 200);
    assert.equal((await stored(base, lesson, id)).body, body);
    assert.equal(await imageStatus(base, image), 200);
  });

  test('Enter in the chapter title saves through autosave and never submits as GET', async ({ page, base }) => {
    await signIn(page, base);
    const { lesson, chapters: [id] } = await lessonWith(base, 'Enter', [['Title', 'A body that must stay out of URLs.']]);
    await openEditor(page, base, lesson);
    const before = page.url();
    const requests = [];
    page.on('request', (r) => requests.push(`${r.method()} ${r.url()}`));
    await page.locator('#chapter-form input[name=title]').click();
    await page.keyboard.press('End');
    await page.keyboard.type(' changed');
    const saved = chapterSaved(page, lesson, id);
    await page.keyboard.press('Enter');
    assert.equal((await saved).status(), 200);
    await page.waitForTimeout(300);
    assert.equal(page.url(), before);
    assert.deepEqual(requests.filter((r) => r.includes('?') || r.startsWith('GET') && r.includes('/edit')), []);
    assert.equal((await stored(base, lesson, id)).title, 'Title changed');
  });

  test('autosave keeps saving after error answers and a lost connection', async ({ page, base }) => {
    await signIn(page, base);
    const { lesson, chapters: [id] } = await lessonWith(base, 'Flaky', [['Flaky', 'Start.']]);
    await openEditor(page, base, lesson);

    // Two error answers, then no answer at all, then the server is back.
    const faults = [(r) => r.fulfill({ status: 500, body: 'failed to save chapter\n' }),
      (r) => r.fulfill({ status: 502, body: 'bad gateway\n' }), (r) => r.abort('connectionreset')];
    const route = `**/lessons/${lesson}/chapters/${id}`;
    await page.route(route, (r) => (r.request().method() === 'POST' && faults.length ? faults.shift()(r) : r.continue()));
    const status = page.locator('#chapter-save-status');

    await typeInEditor(page, ' One.');
    await status.filter({ hasText: 'Not saved: failed to save chapter' }).waitFor();
    assert.equal(await pending(page), true);
    await typeInEditor(page, ' Two.');
    await status.filter({ hasText: 'bad gateway' }).waitFor();
    await status.filter({ hasText: 'no answer from the server' }).waitFor({ timeout: 15000 });
    // The back-off retry saves without another edit.
    await page.locator('.toast', { hasText: 'Saved at' }).waitFor({ timeout: 30000 });
    assert.equal(faults.length, 0);
    assert.equal((await stored(base, lesson, id)).body, 'Start. One. Two.');
    assert.equal(await status.innerText(), '');
    assert.equal(await pending(page), false);

    const saved = chapterSaved(page, lesson, id);
    await typeInEditor(page, ' Three.');
    assert.equal((await saved).status(), 200);
    assert.equal((await stored(base, lesson, id)).body, 'Start. One. Two. Three.');
  });

  test('a settings save error shows beside the settings form', async ({ page, base }) => {
    await signIn(page, base);
    const { lesson } = await lessonWith(base, 'Settings status', [['Open chapter', 'Body.']]);
    await openEditor(page, base, lesson);
    await page.locator('label[for=ptab-settings]').click();
    let fail = true;
    await page.route(`**/lessons/${lesson}`, (r) => (r.request().method() === 'PATCH' && fail
      ? r.fulfill({ status: 500, body: 'failed to save lesson\n' }) : r.continue()));

    const title = page.locator('#lesson-settings input[name=title]');
    await title.fill('Settings status, renamed');
    await title.press('Tab');
    const status = page.locator('#lesson-settings #lesson-save-status');
    await status.filter({ hasText: 'Not saved: failed to save lesson' }).waitFor();
    assert.ok(await status.isVisible());
    assert.equal(await page.locator('#chapter-save-status').innerText(), '');

    fail = false;
    await title.fill('Settings status, saved');
    await title.press('Tab');
    await page.locator('.toast', { hasText: 'Saved at' }).waitFor({ timeout: 10000 });
    assert.equal((await api(base, 'GET', `/lessons/${lesson}`)).title, 'Settings status, saved');
  });

  test('Escape then Tab leaves the code editor', async ({ page, base }) => {
    await signIn(page, base);
    const { lesson, chapters: [id] } = await lessonWith(base, 'Keyboard', [['Keys', 'Line']]);
    await openEditor(page, base, lesson);
    assert.match(await page.locator('#chapter-form').innerText(), /press Escape, then Tab/);
    await page.locator('#chapter-form .ace_content').click();
    await page.waitForTimeout(500); // the editor settles its focus after a click
    await page.keyboard.press('Control+End');
    await page.keyboard.press('Tab'); // indents, as an editor should
    await page.waitForFunction(() => document.querySelector('#chapter-body-source').value !== 'Line');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.activeElement.matches('#chapter-body-editor textarea'), null, { timeout: 3000 });
    await page.keyboard.press('Tab');
    const focus = await page.evaluate(() => {
      const el = document.activeElement;
      return { inEditor: !!el.closest('#chapter-body-editor'), id: el.id, tag: el.tagName };
    });
    assert.equal(focus.inEditor, false, JSON.stringify(focus));
    assert.notEqual(focus.id, 'chapter-body-source');
    await page.waitForTimeout(1500); // the indentation's autosave
    assert.match((await stored(base, lesson, id)).body, /^Line\s+$/);
    assert.doesNotMatch((await stored(base, lesson, id)).body, /\t.*\t| {5,}/);
  });

  test('an image added with "Add image" is stored by the autosave that its answer sets off', async ({ page, base }) => {
    await signIn(page, base);
    const { lesson, chapters: [id] } = await lessonWith(base, 'Add image', [['Pictures', 'Before the picture.']]);
    await openEditor(page, base, lesson);
    // The autosave of the body with the reference is held until the page has
    // been asked about leaving.
    const withImage = (r) => isAutosave(r, lesson, id) && /!\[\]\(\/img\//.test(new URLSearchParams(r.postData() || '').get('body'));
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route(`**/lessons/${lesson}/chapters/${id}`, async (r) => {
      if (withImage(r.request())) await held;
      await r.continue();
    });
    const asked = page.waitForRequest(withImage, { timeout: 10000 });
    await page.setInputFiles('#chapter-image-file', { name: 'dot.png', mimeType: 'image/png', buffer: png });
    await asked;
    assert.match(await page.inputValue('#chapter-body-source'), /!\[\]\(\/img\/[^)]+\)\n$/);
    assert.equal((await stored(base, lesson, id)).body, 'Before the picture.');
    assert.equal(await pending(page), true, 'the reference is not stored yet, and leaving does not ask');
    const saved = page.waitForResponse((r) => withImage(r.request()), { timeout: 10000 });
    release();
    assert.equal((await saved).status(), 200);
    const body = (await stored(base, lesson, id)).body;
    assert.match(body, /^Before the picture\.\n\n!\[\]\((\/img\/[^)]+)\)\n$/);
    assert.equal(await imageStatus(base, body.match(/\((\/img\/[^)]+)\)/)[1]), 200);
    assert.equal(await pending(page), false);
  });

  test('an open editor and a reading page keep working across a restart of the server', async ({ page, base, stopForAWhile }) => {
    await signIn(page, base);
    const { lesson, chapters: [first, second] } = await lessonWith(base, 'Restart',
      [['Across', 'Start.'], ['Onwards', 'The second chapter.'], ['Last', 'The end.']]);
    await api(base, 'POST', `/lessons/${lesson}/subscription`);
    const reader = await page.context().newPage();
    try {
      await reader.goto(`${base}/lessons/${lesson}/chapters/${first}`);
      await openEditor(page, base, lesson);
      const saved = chapterSaved(page, lesson, first);
      await typeInEditor(page, ' Before.');
      assert.equal((await saved).status(), 200);

      const start = await stopForAWhile();
      await typeInEditor(page, ' During.');
      await page.locator('#chapter-save-status', { hasText: 'no answer from the server' }).waitFor({ timeout: 10000 });
      await start();
      await typeInEditor(page, ' After.');
      await eventually('the stored body', async () => (await stored(base, lesson, first)).body, 'Start. Before. During. After.');
      await eventually('nothing left unsaved', () => pending(page), false);
      assert.equal(await page.locator('#chapter-save-status').innerText(), '');

      // The reading page was loaded in the run before, too.
      await reader.getByRole('button', { name: 'Next chapter →' }).click();
      await reader.waitForURL(`${base}/lessons/${lesson}/chapters/${second}`);
      await reader.locator('#chapter-reading-split h2', { hasText: 'Onwards' }).waitFor();
      assert.doesNotMatch(await reader.locator('body').innerText(), /invalid csrf token/);
      assert.equal(await reader.locator('.sidebar .chapter-row').count(), 3);
    } finally {
      await reader.close();
    }
  });
}
