// A chapter looks as its author wrote it, on the reading page and in the
// editor's preview, at desktop and phone width in both colour schemes:
// columns aligned as the table's delimiter row says, words in cells kept
// whole, wide tables and long code lines scrolling sideways (from the
// keyboard too, with a cue that there is more), code lines never wrapped,
// and code drawn without ligatures.

const alignedTable = [
  '| Cloud | Base | Cover | Note |',
  '|:------|:----:|------:|------|',
  '| Cirrus | 6 km | 10 % | thin |',
  '| Stratus | 0.5 km | 100 % | grey |',
];
// Columns as the delimiter row above gives them; no colon leaves the default,
// the start of the cell's own text (its left here, its right in a cell that
// opens with Arabic or Hebrew).
const alignments = ['left', 'center', 'right', 'start'];

// Wider than the reading column even at 1280 px, with words that a table
// squeezed to fit would break.
const wideTable = [
  '| Genus | Altitude | Precipitation | Turbulence | Visibility | Icing | Hazard | Season | Remarks |',
  '|---|---|---|---|---|---|---|---|---|',
  '| Altocumulus | Middle | Occasional | Moderate | Good | Light | Minimal | Summer | Castellanus heralds thunderstorms |',
  '| Cumulonimbus | Towering | Torrential | Severe | Poor | Heavy | Hail | Summer | Anvils bring devastation |',
  '| Nimbostratus | Low | Continuous | Light | Moderate | Moderate | Flooding | Winter | Featureless and dark |',
];

// Lines longer than a phone is wide; the indentation of the later ones is
// what a wrapped line would misrepresent.
const python = [
  'def forecast(readings: list[float], threshold: float = 0.75) -> str:',
  '    if max(readings) >= threshold and min(readings) <= threshold / 2 and len(readings) != 0:',
  '        return "unsettled weather with a chance of thunderstorms in the afternoon and evening"',
  '    return "fair"',
];
const plainCode = ['a -> b; c <= d; e >= f; g != h; i == j; k => l; m <- n; o |> p; q :: r; s === t'];

const body = [
  '# Cloud atlas', '',
  'Heights compare with `<=` and `>=`, never with a look-alike.', '',
  ...alignedTable, '',
  ...wideTable, '',
  '```python', ...python, '```', '',
  '```', ...plainCode, '```', '',
].join('\n');

export const layoutChapter = '/lessons/700/chapters/7001';

const data = `
INSERT INTO users (id, email, display_name, created_at, updated_at)
  VALUES ('admin-1', 'ada@example.org', 'Ada Admin', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')
  ON CONFLICT(id) DO NOTHING;
INSERT INTO lessons (id, title, prolog, is_public, is_published, chapter_order, last_edited_by, last_edited_at, created_at)
  VALUES (700, 'Cloud atlas', 'Clouds by height.', 1, 1, '[7001]', 'admin-1', '2026-01-07T00:00:00Z', '2026-01-07T00:00:00Z');
INSERT INTO chapters (id, lesson_id, title, body, last_edited_by, last_edited_at, created_at)
  VALUES (7001, 700, 'Clouds by height', '${body.replaceAll("'", "''")}', 'admin-1', '2026-01-07T00:00:00Z', '2026-01-07T00:00:00Z');
`;

const schemes = ['light', 'dark'];
const widths = [1280, 375];

async function signIn(page, base, name) {
  await page.goto(`${base}/login`);
  await page.locator('form', { hasText: name }).getByRole('button', { name: 'Log in' }).click();
  await page.waitForURL(`${base}/`);
}

// The two places a chapter body is shown, each with the selector of its body.
const surfaces = [
  ['reading page', '#chapter-reading-split .markdown-body', async (page, base) => {
    await page.goto(base + layoutChapter);
  }],
  ['editor preview', '#chapter-preview-pane .markdown-body', async (page, base) => {
    await signIn(page, base, 'Ada Admin');
    await page.goto(`${base}/lessons/700/edit`);
    await page.locator('label[for=tab-preview]').click();
    await page.locator('#chapter-preview-pane .markdown-body table').first().waitFor();
  }],
];

// Runs `check` for every surface, scheme and width, naming each finding.
async function everywhere(page, base, check) {
  const findings = [];
  for (const [surface, selector, open] of surfaces) {
    await page.context().clearCookies();
    await open(page, base);
    for (const scheme of schemes) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const width of widths) {
        await page.setViewportSize({ width, height: 900 });
        for (const f of await check(selector, { surface, scheme, width })) findings.push(`${surface}, ${scheme}, ${width}px: ${f}`);
      }
    }
  }
  return findings;
}

// Marks the nearest box between the chapter body's wide table and the body
// that scrolls sideways, so that a locator can find it: [data-scroller].
const markScroller = (selector) => {
  const body = document.querySelector(selector);
  for (const el of body.querySelectorAll('[data-scroller]')) delete el.dataset.scroller;
  for (let n = body.querySelectorAll('table')[1]; n && n !== body; n = n.parentElement) {
    if (['auto', 'scroll'].includes(getComputedStyle(n).overflowX)) {
      n.dataset.scroller = '';
      return { scrollWidth: n.scrollWidth, clientWidth: n.clientWidth };
    }
  }
  return null;
};

// Clicks the chapter's heading, as a reader starting to read, and tabs on
// until `target` has focus; false if it never does.
async function tabTo(page, selector, target) {
  await page.locator(`${selector} h1`).click();
  for (let i = 0; i < 20; i++) {
    await page.keyboard.press('Tab');
    if (await target.evaluate((el) => el === document.activeElement)) return true;
  }
  return false;
}

// Presses the right arrow key in the focused box and tells whether the box
// scrolled; leaves it back at its start once the (smooth) scrolling is over.
async function arrowScrolls(page, box) {
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
  const moved = await box.evaluate((el) => new Promise((resolve) => {
    let last = -1, still = 0, frames = 0;
    const step = () => {
      still = el.scrollLeft === last ? still + 1 : 0;
      last = el.scrollLeft;
      if (still >= 5 || ++frames > 120) resolve(el.scrollLeft > 0);
      else requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }));
  await box.evaluate((el) => { el.scrollLeft = 0; el.blur(); });
  return moved;
}

export default function ({ test, seed, assert }) {
  seed(data);

  test('chapter table cells take the alignment of their column', async ({ page, base }) => {
    const findings = await everywhere(page, base, (selector) => page.evaluate(({ selector, alignments }) => {
      const out = [];
      const table = document.querySelector(`${selector} table`);
      for (const row of table.rows) {
        [...row.cells].forEach((cell, i) => {
          const style = getComputedStyle(cell);
          if (style.textAlign !== alignments[i]) out.push(`"${cell.textContent}" is ${style.textAlign}, not ${alignments[i]}`);
          // Where the text sits in the cell's content box, as the reader sees it.
          const range = document.createRange();
          range.selectNodeContents(cell);
          const text = range.getBoundingClientRect();
          const box = cell.getBoundingClientRect();
          const left = text.left - box.left - parseFloat(style.paddingLeft);
          const right = box.right - parseFloat(style.paddingRight) - text.right;
          const placed = { left: left < 1, start: left < 1, right: right < 1, center: Math.abs(left - right) < 1 }[alignments[i]];
          if (!placed) out.push(`"${cell.textContent}" sits ${left.toFixed(1)}px from the left, ${right.toFixed(1)}px from the right`);
        });
      }
      return out;
    }, { selector, alignments }));
    assert.ok(findings.length === 0, `${findings.length} findings:\n${findings.join('\n')}`);
  });

  test('chapter tables keep words whole and scroll sideways, from the keyboard too, showing there is more', async ({ page, base, shot }) => {
    const findings = await everywhere(page, base, async (selector, { surface, scheme, width }) => {
      const out = await page.evaluate(({ selector }) => {
        const found = [];
        const body = document.querySelector(selector);
        // A word split across lines has boxes on more than one line.
        for (const cell of body.querySelectorAll('th, td')) {
          const text = cell.firstChild;
          if (!text || text.nodeType !== Node.TEXT_NODE) continue;
          for (const m of text.data.matchAll(/\S+/g)) {
            const range = document.createRange();
            range.setStart(text, m.index);
            range.setEnd(text, m.index + m[0].length);
            const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
            if (tops.size > 1) found.push(`"${m[0]}" is split across ${tops.size} lines`);
          }
        }
        if (document.scrollingElement.scrollWidth > window.innerWidth) found.push('the page scrolls sideways');
        return found;
      }, { selector });
      const scrolls = await page.evaluate(markScroller, selector);
      if (!scrolls) out.push('the wide table has no box that scrolls sideways');
      else if (scrolls.scrollWidth <= scrolls.clientWidth) out.push(`the wide table's box does not scroll (${scrolls.scrollWidth} wide in ${scrolls.clientWidth})`);
      if (out.length > 0) return out;

      const wide = page.locator(`${selector} table`).nth(1);
      const scroller = page.locator(`${selector} [data-scroller]`);
      if (!(await tabTo(page, selector, scroller))) return [...out, 'Tab never reaches the wide table'];
      const snapshot = await scroller.ariaSnapshot();
      if (!/^- region "[^"]+"/.test(snapshot)) out.push(`the focused box is no named region: ${snapshot.split('\n')[0]}`);
      if (!(await arrowScrolls(page, scroller))) out.push('the arrow keys do not scroll the wide table');

      // The cue: with the cells hidden, the edge towards the hidden columns
      // looks different from the same edge once that side is scrolled to its end.
      await wide.evaluate((el) => { el.style.visibility = 'hidden'; });
      const box = await scroller.boundingBox();
      const strip = (x) => page.screenshot({ clip: { x, y: box.y, width: 12, height: box.height } });
      const edges = async () => ({ left: await strip(box.x), right: await strip(box.x + box.width - 12) });
      const atStart = await edges();
      await scroller.evaluate((el) => { el.scrollLeft = el.scrollWidth; });
      const atEnd = await edges();
      await scroller.evaluate((el) => { el.scrollLeft = 0; });
      await wide.evaluate((el) => { el.style.visibility = ''; });
      if (atStart.right.equals(atEnd.right)) out.push('nothing at the right edge shows that more columns follow');
      if (atStart.left.equals(atEnd.left)) out.push('nothing at the left edge shows that columns were scrolled past');

      if (surface === 'reading page') await shot(`chapter-layout-${width}-${scheme}`);
      return out;
    });
    assert.ok(findings.length === 0, `${findings.length} findings:\n${findings.join('\n')}`);
  });

  test('chapter code keeps every line as written, scrolls sideways from the keyboard and draws no ligatures', async ({ page, base }) => {
    const findings = await everywhere(page, base, async (selector, { width }) => {
      const out = await page.evaluate(({ selector, blocks, width }) => {
        const found = [];
        const pres = document.querySelectorAll(`${selector} pre`);
        if (pres.length !== blocks.length) return [`${pres.length} code blocks, not ${blocks.length}`];
        pres.forEach((pre, i) => {
          // Lines as the reader sees them: the distinct tops of the text's boxes.
          const range = document.createRange();
          range.selectNodeContents(pre);
          const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          if (tops.size !== blocks[i]) found.push(`block ${i + 1} shows ${tops.size} lines, not ${blocks[i]}`);
          if (width < 400 && pre.scrollWidth <= pre.clientWidth) found.push(`block ${i + 1} does not scroll (${pre.scrollWidth} wide in ${pre.clientWidth})`);
        });
        if (document.scrollingElement.scrollWidth > window.innerWidth) found.push('the page scrolls sideways');
        return found;
      }, { selector, blocks: [python.length, plainCode.length], width });

      if (width < 400) {
        const pre = page.locator(`${selector} pre`).first();
        if (!(await tabTo(page, selector, pre))) {
          out.push('Tab never reaches the code block');
        } else {
          const snapshot = await pre.ariaSnapshot();
          if (!/^- region "[^"]+"/.test(snapshot)) out.push(`the focused code block is no named region: ${snapshot.split('\n')[0]}`);
          if (!(await arrowScrolls(page, pre))) out.push('the arrow keys do not scroll the code block');
        }
      }
      return out;
    });

    // Ligatures: every element that draws text in the monospace font, on the
    // chapter, in the editor (whose text area is drawn by the code editor)
    // and among the administrator's monospace e-mail addresses.
    const ligatures = () => page.evaluate(() => {
      const out = [];
      for (const el of document.querySelectorAll('body *')) {
        const style = getComputedStyle(el);
        if (!style.fontFamily.includes('JetBrains Mono')) continue;
        const drawsText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.data.trim() !== '');
        if (!drawsText) continue;
        const off = style.fontVariantLigatures === 'none' || /"calt" 0/.test(style.fontFeatureSettings);
        if (!off) out.push(`${el.tagName.toLowerCase()}.${el.className}: font-variant-ligatures ${style.fontVariantLigatures}`);
      }
      return out;
    });
    await page.context().clearCookies();
    await page.goto(base + layoutChapter);
    const seen = await page.locator('.markdown-body code', { hasText: '<=' }).count();
    assert.ok(seen >= 2, 'the chapter shows <= in code');
    for (const f of await ligatures()) findings.push(`chapter: ${f}`);
    await signIn(page, base, 'Ada Admin');
    await page.goto(`${base}/lessons/700/edit`);
    await page.locator('.ace_content .ace_line', { hasText: '<=' }).first().waitFor();
    for (const f of await ligatures()) findings.push(`editor: ${f}`);
    await page.goto(`${base}/admin/users`);
    assert.ok(await page.locator('td.mono, td .mono').count() > 0, 'the users table shows monospace addresses');
    for (const f of await ligatures()) findings.push(`users: ${f}`);
    assert.ok(findings.length === 0, `${findings.length} findings:\n${findings.join('\n')}`);
  });
}
