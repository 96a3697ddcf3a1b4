// Every page, as an anonymous visitor, a member and an administrator see it,
// and the states the main htmx swaps leave behind, checked with axe-core in
// both colour schemes at desktop and phone width; then the reading road and
// the lesson editor walked by keyboard alone.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { layoutChapter } from './07-chapter-layout.spec.mjs';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Unbroken words long enough to push any page sideways that does not wrap them.
const longTitle = 'Longsplice'.repeat(16);
const longUser = 'subject-' + 'q'.repeat(110);
const longFile = 'rigging-plan-' + 'x'.repeat(120) + '.pdf';
const longTag = 'seamanship' + 'y'.repeat(60);

const data = `
INSERT INTO users (id, email, display_name, created_at, updated_at) VALUES
  ('admin-1', 'ada@example.org', 'Ada Admin', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
  ('member-1', 'max@example.org', 'Max Member', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
  ('${longUser}', '${'m'.repeat(80)}@example.org', '${'Bartholomew'.repeat(8)}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')
  ON CONFLICT(id) DO NOTHING;
INSERT INTO lessons (id, title, prolog, is_public, is_published, chapter_order, last_edited_by, last_edited_at, created_at) VALUES
  (300, '${longTitle}', 'Splices of every kind.', 1, 1, '[3001,3002,3003]', 'admin-1', '2026-01-04T00:00:00Z', '2026-01-04T00:00:00Z'),
  (301, 'A draft about anchors', '', 0, 0, '[]', 'admin-1', '2026-01-05T00:00:00Z', '2026-01-05T00:00:00Z'),
  (302, 'Lights and shapes', 'Nothing written yet.', 1, 1, '[]', 'admin-1', '2026-01-06T00:00:00Z', '2026-01-06T00:00:00Z');
INSERT INTO chapters (id, lesson_id, title, body, last_edited_by, last_edited_at, created_at) VALUES
  (3001, 300, 'Whipping the ends', '# Whipping\n\nUse \`waxed twine\`.\n\n\`\`\`cpp\n#include <string>\n// a comment\nint main() { const char* s = "rope\\n"; return 0x1F + 2.5; }\n\`\`\`\n\n\`\`\`python\n@wraps\ndef splice(n: int) -> str:\n    """Doc."""\n    return f"{n!r}" if n else None  # note\n\`\`\`\n\n> [!NOTE]\n> A note.\n\n> [!TIP]\n> A tip.\n\n> [!IMPORTANT]\n> Important.\n\n> [!WARNING]\n> A warning.\n\n> [!CAUTION]\n> Careful.\n\n| knot | use |\n|---|---|\n| bowline | loop |\n\n> plain quote\n\n[a link](https://example.org)\n', 'admin-1', '2026-01-04T00:00:00Z', '2026-01-04T00:00:00Z'),
  (3002, 300, 'The ${'shortsplice'.repeat(12)}', 'Tuck three times.', 'admin-1', '2026-01-04T00:00:00Z', '2026-01-04T00:00:00Z'),
  (3003, 300, 'The eye splice', 'Unlay the strands.', 'admin-1', '2026-01-04T00:00:00Z', '2026-01-04T00:00:00Z');
INSERT INTO tags (name) VALUES ('${longTag}'), ('ropes');
INSERT INTO lesson_tags (lesson_id, tag_id) SELECT 300, id FROM tags WHERE name IN ('${longTag}', 'ropes');
INSERT INTO attachments (id, lesson_id, filename, size_bytes, uploaded_by, uploaded_at) VALUES
  ('a11y-attachment', 300, '${longFile}', 1536, 'admin-1', '2026-01-04T00:00:00Z');
INSERT INTO voucher_codes (lesson_id, code_hash, created_by, created_at, expires_at, revoked_at, code) VALUES
  (300, 'a11y-1', 'admin-1', '2026-01-04T00:00:00Z', NULL, NULL, 'AAAAA-BBBBB-CCCCC-DDDDD'),
  (300, 'a11y-2', 'admin-1', '2026-01-04T00:00:00Z', '2026-01-05T00:00:00Z', NULL, 'EEEEE-FFFFF-GGGGG-HHHHH'),
  (300, 'a11y-3', 'admin-1', '2026-01-04T00:00:00Z', NULL, '2026-01-05T00:00:00Z', NULL);
INSERT INTO personal_access_tokens (user_id, token_hash, created_at, expires_at, revoked_at) VALUES
  ('admin-1', 'a11y-t1', '2026-01-04T00:00:00Z', '2999-01-01T00:00:00Z', NULL),
  ('admin-1', 'a11y-t2', '2026-01-04T00:00:00Z', '2026-01-05T00:00:00Z', NULL),
  ('admin-1', 'a11y-t3', '2026-01-04T00:00:00Z', '2999-01-01T00:00:00Z', '2026-01-05T00:00:00Z');
INSERT INTO lesson_subscriptions (user_id, lesson_id, subscribed_at, completed_at) VALUES
  ('member-1', 300, '2026-01-04T00:00:00Z', NULL);
INSERT INTO chapter_completions (user_id, chapter_id, completed_at) VALUES ('member-1', 3001, '2026-01-04T00:00:00Z');
`;

const schemes = ['light', 'dark'];
const widths = [1280, 375];

async function signIn(page, base, name) {
  await page.goto(`${base}/login`);
  await page.locator('form', { hasText: name }).getByRole('button').click();
  await page.waitForURL(`${base}/`);
}

// Waits until htmx has settled the swap that `act` starts.
async function swap(page, act) {
  const settled = page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('htmx:afterSettle', () => setTimeout(resolve, 50), { once: true });
  }));
  await act();
  await settled;
}

const openTab = (id) => async (page) => { await page.locator(`label[for=${id}]`).click(); };

// Names a screen reader announces, beside what axe-core checks.
async function named(page, role, name) {
  if ((await page.getByRole(role, { name, exact: true }).count()) === 0) throw new Error(`no ${role} named "${name}"`);
}

// The states to check: a name, the role that sees it and how to get there from
// the previous state of the same role (a string is a path to load).
let mintedToken = '';
const states = {
  anonymous: [
    ['catalog', '/'],
    ['voucher dialog', async (page) => {
      await page.locator('#voucher-dialog-open').click();
      await named(page, 'dialog', 'Redeem a voucher code');
    }],
    ['refused voucher', '/?voucherError=1'],
    ['lesson without chapters', '/lessons/302'],
    ['chapter', '/lessons/300/chapters/3001'],
    ['next chapter', (page) => swap(page, () => page.getByRole('link', { name: 'Next chapter →' }).click())],
    // Tables and code wider than a phone, which scroll sideways.
    ['chapter with wide tables and code', layoutChapter],
    ['sign-in page', async (page, base) => {
      await page.goto(`${base}/login`);
      await named(page, 'button', 'Log in as Max Member');
      await named(page, 'button', 'Log in as Ada Admin');
    }],
  ],
  member: [
    ['catalog', '/'],
    ['chapter', '/lessons/300/chapters/3001'],
    ['chapter from the list', (page) => swap(page, () => page.locator('.sidebar a.chapter-row').nth(2).click())],
    ['profile', '/profile'],
  ],
  administrator: [
    ['catalog', '/'],
    ['lesson table', '/admin/lessons'],
    ['new lesson', '/lessons/new'],
    ['editor', async (page, base) => {
      await page.goto(`${base}/lessons/300/edit`);
      await page.locator('.ace_content').first().waitFor();
      await named(page, 'button', 'Move chapter up: Whipping the ends');
      await named(page, 'button', 'Delete chapter: The eye splice');
      await named(page, 'textbox', 'Chapter body (Markdown)');
    }],
    ['editor, other chapter', (page) => swap(page, () => page.locator('#chapter-editor a.chapter-row').nth(1).click())],
    ['editor preview', (page) => swap(page, () => page.locator('label[for=tab-preview]').click())],
    ['settings tab', openTab('ptab-settings')],
    ['move tab', openTab('ptab-move')],
    ['vouchers tab', openTab('ptab-vouchers')],
    ['attachments tab', openTab('ptab-attachments')],
    ['maintenance', '/admin/maintenance'],
    ['mirror', '/admin/mirror'],
    ['users', '/admin/users'],
    ['user edit', `/admin/users/${longUser}/edit`],
    ['profile with tokens', '/profile'],
    ['token minted', async (page) => {
      await page.fill('input[name=expiresAt]', new Date(Date.now() + 5 * 86400e3).toISOString().slice(0, 10));
      await swap(page, () => page.getByRole('button', { name: 'Mint new token' }).click());
      mintedToken = (await page.locator('#token-section p.mono').innerText()).trim();
    }],
    // This very instance, over loopback, is the source to mirror from.
    ['mirror, remote lessons', async (page, base) => {
      await page.goto(`${base}/admin/mirror`);
      await page.fill('input[name=url]', base);
      await page.fill('input[name=token]', mintedToken);
      await swap(page, () => page.getByRole('button', { name: 'Connect' }).click());
      await page.locator('#mirror-lessons tr', { hasText: longTitle }).waitFor();
    }],
    ['mirror results', async (page) => {
      await page.getByRole('checkbox', { name: 'Mirror Lights and shapes' }).check();
      await swap(page, () => page.getByRole('button', { name: 'Mirror selected lessons' }).click());
      await page.locator('#mirror-results h2', { hasText: 'Mirror results' }).waitFor();
    }],
    // Swagger UI's own markup is not ours to mend (its headings skip a level);
    // the fields it leaves unnamed, and the page's fit on a phone, are.
    ['API explorer', async (page, base) => {
      await page.goto(`${base}/api/docs/`);
      await page.locator('.opblock').first().waitFor({ timeout: 15000 });
    }, ['label', 'select-name']],
  ],
};

// What changes with the colour scheme or the width: the rest of axe-core's
// rules read the markup, which stays the same, and run once per state.
const layoutRules = ['color-contrast', 'scrollable-region-focusable', 'target-size'];

// The findings of one check, as lines.
async function check(page, rules) {
  return page.evaluate(async (rules) => {
    const out = [];
    const options = { resultTypes: ['violations'] };
    if (rules) options.runOnly = rules;
    else options.rules = { 'target-size': { enabled: true } };
    const { violations } = await window.axe.run(document, options);
    for (const v of violations) {
      // A skipped heading level is only "moderate" to axe, but a fault here.
      if (v.impact !== 'serious' && v.impact !== 'critical' && v.id !== 'heading-order') continue;
      for (const n of v.nodes) out.push(`${v.id} (${v.impact}): ${n.target.join(' ')}: ${n.failureSummary.split('\n').slice(1, 2).join('').trim()}`);
    }
    const wide = document.scrollingElement.scrollWidth - window.innerWidth;
    if (wide > 0) out.push(`page scrolls sideways by ${wide}px`);
    const seen = new Map();
    for (const el of document.querySelectorAll('[id]')) seen.set(el.id, (seen.get(el.id) || 0) + 1);
    // The editor page's two autosaving forms share their status target by
    // design; that is the editor's own affair.
    for (const [id, n] of seen) if (n > 1 && id !== 'form-save-status') out.push(`id "${id}" is used ${n} times`);
    if (!document.querySelector('meta[name=viewport][content*="width=device-width"]')) out.push('no viewport meta element');
    // Every link and button of the app bar shows whole and is what a tap at
    // its centre reaches (a notice passing over it for its three seconds, and
    // a modal dialog open over the page, aside).
    for (const el of document.querySelector('dialog[open]:modal') ? [] : document.querySelectorAll('.appbar a, .appbar button')) {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      if (hit && hit.closest('#toast-region')) continue;
      const what = `app bar's "${el.textContent.trim()}"`;
      if (r.width === 0 || r.left < 0 || r.right > window.innerWidth) out.push(`${what} is not within the window`);
      else if (!hit || !el.contains(hit)) out.push(`${what} is covered by ${hit ? `${hit.tagName.toLowerCase()}.${hit.className}` : 'nothing'} at its centre`);
      for (let a = el.parentElement; a; a = a.parentElement) {
        if (getComputedStyle(a).overflowX === 'visible') continue;
        const box = a.getBoundingClientRect();
        if (r.left < box.left + a.clientLeft - 1 || r.right > box.left + a.clientLeft + a.clientWidth + 1) out.push(`${what} is cut off by ${a.tagName.toLowerCase()}`);
      }
    }
    return out;
  }, rules);
}

// Toasts leave after three seconds, so they get a quick check of their own
// in both schemes while they are up.
async function checkToast(page, kind, act) {
  await act();
  await page.locator(`#toast-region .toast.${kind}`).last().waitFor();
  const out = [];
  // The region announces notices as they come; a refusal interrupts.
  if ((await page.getByRole('status').locator(`.toast.${kind}`).count()) === 0) out.push(`${kind} notice outside a status region`);
  if (kind === 'danger' && (await page.getByRole('alert').count()) === 0) out.push('danger notice is no alert');
  for (const scheme of schemes) {
    await page.emulateMedia({ colorScheme: scheme });
    const found = await page.evaluate(async () => {
      const { violations } = await window.axe.run('#toast-region', { runOnly: ['color-contrast'] });
      return violations.flatMap((v) => v.nodes.map((n) => n.failureSummary.split('\n')[1].trim()));
    });
    for (const f of found) out.push(`${kind} notice, ${scheme}: ${f}`);
  }
  return out;
}

export default function ({ test, seed, assert }) {
  seed(data);

  test('every page passes axe-core in both colour schemes at 1280 and 375 px, without scrolling sideways', async ({ page, base }) => {
    // Transitions would let axe read a colour halfway through a change of scheme.
    const still = () => page.addStyleTag({ content: '*,*::before,*::after{transition:none!important;animation:none!important}' });
    // Every document gets axe-core before its own scripts run.
    await page.addInitScript({ content: axeSource });
    const findings = [];
    for (const [role, list] of Object.entries(states)) {
      await page.context().clearCookies();
      if (role === 'member') await signIn(page, base, 'Max Member');
      if (role === 'administrator') await signIn(page, base, 'Ada Admin');
      for (const [name, how, only] of list) {
        if (typeof how === 'string') await page.goto(base + how);
        else await how(page, base);
        await still();
        for (const scheme of schemes) {
          await page.emulateMedia({ colorScheme: scheme });
          for (const width of widths) {
            await page.setViewportSize({ width, height: 800 });
            const first = scheme === schemes[0] && width === widths[0];
            for (const f of await check(page, first ? only : (only || layoutRules))) findings.push(`${role}, ${name}, ${scheme}, ${width}px: ${f}`);
          }
        }
        await page.setViewportSize({ width: 1280, height: 800 });
      }
    }

    // The three kinds of notice.
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(`${base}/profile`);
    await still();
    findings.push(...await checkToast(page, 'info', async () => {
      await page.locator('input[name=displayName]').press('End');
      await page.keyboard.type(' ');
    }));
    await page.goto(`${base}/lessons/300/edit`);
    await still();
    await page.locator('label[for=ptab-move]').click();
    page.once('dialog', (d) => d.accept());
    findings.push(...await checkToast(page, 'danger', () => page.getByRole('button', { name: 'Move', exact: true }).click()));
    await page.evaluate(() => {
      // No page answers a warning notice today; the style sheet still owes it a readable look.
      document.getElementById('toast-region').insertAdjacentHTML('beforeend', '<div class="toast warning">Nothing chosen.</div>');
    });
    findings.push(...await checkToast(page, 'warning', async () => {}));

    assert.ok(findings.length === 0, `${findings.length} findings:\n${findings.join('\n')}`);
  });

  test('a keyboard alone reads a lesson and edits it, with focus where each swap leaves it', async ({ page, base }) => {
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      // A visually hidden control (the tab radios) shows its focus on its label.
      const box = el.getBoundingClientRect();
      const shown = (box.width <= 2 || box.height <= 2) && el.labels && el.labels[0] ? el.labels[0] : el;
      const style = getComputedStyle(shown);
      // A shadow counts only when focus changed it (cards have one of their own).
      const twin = shown.cloneNode(false);
      twin.hidden = true;
      shown.after(twin);
      const usual = getComputedStyle(twin).boxShadow;
      twin.remove();
      return {
        tag: el.tagName.toLowerCase(),
        id: el.id,
        text: (el.getAttribute('aria-label') || el.textContent).trim().slice(0, 80),
        inSplit: !!el.closest('#chapter-reading-split .content'),
        cls: el.className,
        ring: (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) || style.boxShadow !== usual,
      };
    });
    // Tabs forward until `want` holds, checking that every stop shows focus.
    const tabTo = async (want, limit = 80) => {
      for (let i = 0; i < limit; i++) {
        await page.keyboard.press('Tab');
        const f = await focused();
        assert.notEqual(f.id, 'chapter-body-source', 'the hidden body field is no tab stop');
        if (f.tag !== 'body') assert.ok(f.ring, `no visible focus on ${f.tag} "${f.text}"`);
        if (want(f)) return f;
      }
      throw new Error('never reached by Tab');
    };
    const pressAndSettle = (key) => swap(page, () => page.keyboard.press(key));

    await signIn(page, base, 'Max Member');
    await page.goto(`${base}/`);
    await tabTo((f) => f.cls === 'lesson-card' && f.text.startsWith(longTitle.slice(0, 40)));
    await page.keyboard.press('Enter');
    await page.waitForURL(/\/lessons\/300\/chapters\/\d+$/);

    // A row of the chapter list: the new chapter's heading takes focus.
    await tabTo((f) => f.text.includes('The eye splice'));
    await pressAndSettle('Enter');
    let f = await focused();
    assert.equal(f.tag, 'h2');
    assert.equal(f.text, 'The eye splice');
    assert.ok(f.inSplit);

    // The completion form answers the next chapter; its heading takes focus.
    await page.goto(`${base}/lessons/300/chapters/3002`);
    await tabTo((f) => f.text === 'Next chapter →');
    await pressAndSettle('Enter');
    assert.match(page.url(), /\/chapters\/3003$/);
    f = await focused();
    assert.equal(f.tag, 'h2');
    assert.equal(f.text, 'The eye splice');

    await page.context().clearCookies();
    await signIn(page, base, 'Ada Admin');
    await page.goto(`${base}/lessons/300/edit`);
    await page.locator('.ace_content').first().waitFor();

    // Moving a chapter rebuilds the whole editor; focus stays on the same
    // button of the moved chapter, so it can be pressed again.
    await tabTo((f) => f.text === 'Move chapter down: Whipping the ends');
    await pressAndSettle('Enter');
    f = await focused();
    assert.equal(f.text, 'Move chapter down: Whipping the ends');
    assert.equal(await page.locator('#chapter-editor .chapter-row-title').nth(1).innerText(), 'Whipping the ends');

    // Opening a chapter fills only the pane: focus stays on its row.
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    f = await focused();
    assert.equal(f.text, 'Whipping the ends');
    await pressAndSettle('Enter');
    assert.equal((await focused()).text, 'Whipping the ends');
    assert.equal(await page.inputValue('#chapter-form input[name=title]'), 'Whipping the ends');

    // The Preview tab swaps its panel in; focus stays on the tab.
    await tabTo((f) => f.id === 'tab-write');
    await pressAndSettle('ArrowRight');
    f = await focused();
    assert.equal(f.id, 'tab-preview');
    assert.ok(await page.locator('#chapter-preview-pane .markdown-body').count() === 1);

    // Adding a chapter rebuilds the editor; focus comes back to the title field.
    await page.locator('#chapter-editor input[name=title][placeholder]').focus();
    await page.keyboard.type('The back splice');
    await pressAndSettle('Enter');
    f = await focused();
    assert.equal(f.tag, 'input');
    assert.equal(await page.evaluate(() => document.activeElement.placeholder), 'New chapter title');
    assert.ok((await page.locator('#chapter-editor .chapter-row.active').innerText()).includes('The back splice'));

    // Deleting the open chapter: the pane's heading takes focus.
    await page.locator('#chapter-editor .chapter-row.active').locator('xpath=..').getByRole('button', { name: /^Delete chapter/ }).focus();
    page.once('dialog', (d) => d.accept());
    await pressAndSettle('Enter');
    f = await focused();
    assert.equal(f.tag, 'h2');
    assert.equal(f.text, 'Chapter');
  });
}
