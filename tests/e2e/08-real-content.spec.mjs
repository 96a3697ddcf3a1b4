// Content as authors bring it, on every page that shows it, at phone widths
// and for every role: Arabic and Hebrew text must run from the right, long
// words and addresses must wrap instead of being cut off by a box that hides
// its overflow, and the editor's field for a new chapter must be in reach
// however long the chapter list is.

// Lesson 800 is written in Arabic and Hebrew, with one block of mixed text
// that starts left to right; lesson 801 has a word of 200 letters, a long
// address and thirty chapters.
const word = 'Donaudampfschifffahrtsgesellschaftskapitän'.repeat(5).slice(0, 200);
const url = 'https://example.org/' + 'harbour/berths/'.repeat(8) + '?moor=' + 'x'.repeat(60);
// A tag whose letters carry stacks of combining marks.
const stacked = [...'stacked'].map((c) => c + Array.from({ length: 12 }, (_, i) => String.fromCharCode(0x300 + i)).join('')).join('');
const arabic = 'هذه فقرة عربية أطول من سطر واحد في عمود الهاتف الضيق، لكي يبدأ كل سطر منها من اليمين وتقف النقطة في آخرها حيث يجب.';
const body800 = `# مقدمة في العربية

فقرة قصيرة.

${arabic}

## כותרת בעברית

- פריט ראשון ברשימה.
- פריט שני, ארוך יותר מהראשון.

> ציטוט קצר בעברית.

| עמודה | ערך |
|---|---|
| שלום | עולם |

Learn العربية … (שלום עולם) in a block that starts left to right.
`;
const body801 = `# ${word}

A paragraph with ${word} in it, and an address: ${url}

- ${url}

| name | address |
|---|---|
| ${word.slice(0, 40)} | short |
`;

const stamp = "'admin-1', '2026-02-01T00:00:00Z', '2026-02-01T00:00:00Z'";
const manyChapters = Array.from({ length: 29 }, (_, i) => `(${8102 + i}, 801, 'Chapter ${i + 2}', 'Text ${i + 2}.', ${stamp})`);
const data = `
INSERT INTO users (id, email, display_name, created_at, updated_at) VALUES
  ('admin-1', 'ada@example.org', 'Ada Admin', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
  ('member-1', 'max@example.org', 'Max Member', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')
  ON CONFLICT(id) DO NOTHING;
INSERT INTO lessons (id, title, prolog, is_public, is_published, chapter_order, last_edited_by, last_edited_at, created_at) VALUES
  (800, 'دروس في العربية والعبرية', 'مقدمة قصيرة للدرس، أطول قليلا من سطر واحد على الهاتف لكي تلتف.', 1, 1, '[8001,8002]', ${stamp}),
  (801, '${word}', 'Read first: ${url}', 1, 1, '[${[8101, ...manyChapters.map((_, i) => 8102 + i)].join(',')}]', ${stamp});
INSERT INTO chapters (id, lesson_id, title, body, last_edited_by, last_edited_at, created_at) VALUES
  (8001, 800, 'الفصل الأول: البداية', '${body800}', ${stamp}),
  (8002, 800, 'פרק שני', 'טקסט.', ${stamp}),
  (8101, 801, '${word}', '${body801}', ${stamp}),
  ${manyChapters.join(',\n  ')};
INSERT INTO tags (name) VALUES ('عربي'), ('עברית'), ('${word.slice(0, 120)}'), ('${stacked}');
INSERT INTO lesson_tags (lesson_id, tag_id) SELECT 800, id FROM tags WHERE name IN ('عربي', 'עברית', '${stacked}');
INSERT INTO lesson_tags (lesson_id, tag_id) SELECT 801, id FROM tags WHERE name = '${word.slice(0, 120)}';
INSERT INTO lesson_subscriptions (user_id, lesson_id, subscribed_at, completed_at) VALUES
  ('member-1', 800, '2026-02-01T00:00:00Z', NULL), ('member-1', 801, '2026-02-01T00:00:00Z', NULL);
`;

// This very instance, over loopback, is the source the mirror pages list
// and copy from; the copy of lesson 801 is what the results name.
let token = '';
const mirror = async (page, base) => {
  if (!token) {
    await page.goto(`${base}/profile`);
    await page.fill('input[name=expiresAt]', new Date(Date.now() + 3 * 86400e3).toISOString().slice(0, 10));
    await page.getByRole('button', { name: 'Mint new token' }).click();
    token = (await page.locator('#token-section p.mono').innerText()).trim();
  }
  await page.goto(`${base}/admin/mirror`);
  await page.fill('input[name=url]', base);
  await page.fill('input[name=token]', token);
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.getByRole('checkbox', { name: `Mirror ${word}` }).first().check();
  await page.getByRole('button', { name: 'Mirror selected lessons' }).click();
  await page.locator('#mirror-results h2', { hasText: 'Mirror results' }).waitFor();
};

const pages = ['/', '/lessons/800', '/lessons/800/chapters/8001', '/lessons/801', '/lessons/801/chapters/8101'];
const roles = {
  anonymous: { pages },
  member: { name: 'Max Member', pages },
  administrator: { name: 'Ada Admin', pages: [...pages, '/admin/lessons', '/lessons/800/edit', '/lessons/801/edit', mirror] },
};
const widths = [320, 375];

// The boxes that hold text a person wrote.
const userText = [
  'h1', 'h2', 'h3', '.tag', '.prolog', '.chapter-row-title', '.continue-lesson', 'td', 'th',
  '.markdown-body :is(p, h1, h2, h3, h4, h5, h6, li, blockquote)',
].join(', ');

// Runs in the page: the findings of the three checks, by check.
function audit(userText) {
  const found = { direction: [], overflow: [], reach: [] };
  const describe = (el) => el.tagName.toLowerCase() + (el.id ? `#${el.id}` : '') +
    (typeof el.className === 'string' && el.className.trim() ? `.${el.className.trim().split(/\s+/).join('.')}` : '') +
    ` "${el.textContent.trim().slice(0, 30)}"`;
  // Out of sight on purpose: screen-reader text, the code editor's own layers, closed dialogs.
  const ignored = (el) => !!el.closest('.visually-hidden, .ace_editor, thead, dialog:not([open]), [hidden]');
  const textNodes = (root) => {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
      acceptNode: (n) => (n.data.trim() && !ignored(n.parentElement) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT),
    });
    const out = [];
    while (walker.nextNode()) out.push(walker.currentNode);
    return out;
  };
  const rectsOf = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    return [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
  };
  const inner = (el) => {
    const b = el.getBoundingClientRect();
    return { left: b.left + el.clientLeft, top: b.top + el.clientTop, right: b.left + el.clientLeft + el.clientWidth, bottom: b.top + el.clientTop + el.clientHeight };
  };

  // Each line of a box of people's text starts at the box's start edge: the
  // right one when the text's first strong letter is Arabic or Hebrew.
  const boxes = [...document.querySelectorAll(userText)].filter((el) => !ignored(el) && el.getClientRects().length);
  for (const el of boxes.filter((el) => !boxes.some((o) => o !== el && el.contains(o)))) {
    const letter = el.textContent.match(/\p{L}/u);
    if (!letter) continue;
    const rtl = /[\p{Script=Arabic}\p{Script=Hebrew}]/u.test(letter[0]);
    const style = getComputedStyle(el);
    if (style.textAlign === 'center' || style.textAlign === 'justify') continue;
    // Only lines of text: a box laid out as flex items, or holding buttons
    // and badges with padding of their own, starts its lines elsewhere.
    if (/flex|grid/.test(style.display) || [...el.querySelectorAll('*')].some((d) => getComputedStyle(d).display !== 'inline')) continue;
    const box = el.getBoundingClientRect();
    const start = rtl ? box.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight)
      : box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
    const lines = [];
    for (const r of textNodes(el).flatMap(rectsOf)) {
      const mid = (r.top + r.bottom) / 2;
      let line = lines.find((l) => mid > l.top && mid < l.bottom);
      if (!line) lines.push(line = { top: r.top, bottom: r.bottom, left: r.left, right: r.right });
      line.left = Math.min(line.left, r.left);
      line.right = Math.max(line.right, r.right);
    }
    for (const l of lines) {
      const gap = rtl ? start - l.right : l.left - start;
      if (Math.abs(gap) > 1.5) {
        found.direction.push(`${rtl ? 'right-to-left' : 'left-to-right'} ${describe(el)}: a line starts ${gap.toFixed(0)}px from its box's ${rtl ? 'right' : 'left'} edge`);
        break;
      }
    }
  }

  // No text runs out sideways of a box that hides what overflows it. A box
  // that ends its text with an ellipsis cuts it on purpose, and what lies in
  // a box that scrolls is reached by scrolling it.
  for (const node of textNodes(document.body)) {
    const rects = rectsOf(node);
    if (!rects.length) continue;
    for (let a = node.parentElement; a && a !== document.body; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX === 'auto' || style.overflowX === 'scroll' || style.textOverflow === 'ellipsis') break;
      if ((style.overflowX !== 'hidden' && style.overflowX !== 'clip') || style.display === 'inline') continue;
      const clip = inner(a);
      const past = Math.max(...rects.map((r) => Math.max(r.right - clip.right, clip.left - r.left)));
      if (past > 1) {
        found.overflow.push(`"${node.data.trim().slice(0, 30)}" runs ${past.toFixed(0)}px out of ${describe(a)}`);
        break;
      }
    }
  }

  // The editor's field for a new chapter, and its button, are in reach: with
  // the page (and nothing inside it) scrolled to them, a tap at the centre of
  // each reaches it, so no box around them that scrolls or clips hides them.
  const field = document.querySelector('#chapter-editor input[placeholder="New chapter title"]');
  for (const el of field ? [field, field.form.querySelector('button')] : []) {
    const page = el.getBoundingClientRect().top + window.scrollY;
    window.scrollTo(0, page - window.innerHeight / 2);
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    if (!hit || !el.contains(hit)) {
      const clip = [];
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        if (getComputedStyle(a).overflowY !== 'visible') clip.push(describe(a));
      }
      found.reach.push(`${describe(el)} is hidden (${hit ? describe(hit) : 'nothing'} at its centre; boxes around it that clip: ${clip.join(', ')})`);
    }
  }
  window.scrollTo(0, 0);
  return found;
}

export default function ({ test, seed, assert }) {
  seed(data);

  test('Arabic and Hebrew run from the right, long words wrap and the new-chapter field is in reach, at 320 and 375 px for every role', async ({ page, base, shot }) => {
    const findings = [];
    let checkedEditor = false;
    for (const [role, { name, pages: list }] of Object.entries(roles)) {
      await page.context().clearCookies();
      if (name) {
        await page.goto(`${base}/login`);
        await page.locator('form', { hasText: name }).getByRole('button').click();
        await page.waitForURL(`${base}/`);
      }
      for (const how of list) {
        const path = typeof how === 'string' ? how : how.name;
        for (const width of widths) {
          await page.setViewportSize({ width, height: 800 });
          if (typeof how === 'string') await page.goto(base + how);
          else await how(page, base);
          if (path.endsWith('/edit')) await page.locator('#chapter-form .ace_content').waitFor();
          const found = await page.evaluate(audit, userText);
          for (const [check, lines] of Object.entries(found)) for (const l of lines) findings.push(`${role}, ${path}, ${width}px, ${check}: ${l}`);
          if (path.endsWith('/edit')) checkedEditor = true;
          await shot(`real-content-${role}-${path.replace(/\W+/g, '-')}-${width}`);
        }
      }
    }
    assert.ok(checkedEditor);
    assert.ok(findings.length === 0, `${findings.length} findings:\n${findings.join('\n')}`);
  });
}
