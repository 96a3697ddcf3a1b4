// A voucher code unlocks a private lesson for an anonymous browser.
const lesson = `
INSERT INTO users (id, email, display_name, created_at, updated_at)
  VALUES ('admin-1', 'ada@example.org', 'Ada Admin', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')
  ON CONFLICT(id) DO NOTHING;
INSERT INTO lessons (id, title, prolog, is_public, is_published, chapter_order, last_edited_by, last_edited_at, created_at)
  VALUES (200, 'Members-only splicing', 'Eye splices.', 0, 1, '[2001]', 'admin-1',
          '2026-01-03T00:00:00Z', '2026-01-03T00:00:00Z');
INSERT INTO chapters (id, lesson_id, title, body, last_edited_by, last_edited_at, created_at) VALUES
  (2001, 200, 'The eye splice', 'Unlay the rope.', 'admin-1', '2026-01-03T00:00:00Z', '2026-01-03T00:00:00Z');
`;

export default function ({ test, seed, assert }) {
  seed(lesson);

  test('an anonymous visitor redeems a voucher and reads the private lesson', async ({ page, base, shot }) => {
    assert.equal((await page.goto(`${base}/lessons/200`)).status(), 404);

    await page.goto(`${base}/login`);
    await page.locator('form', { hasText: 'Ada Admin' }).getByRole('button', { name: 'Log in' }).click();
    await page.waitForURL(`${base}/`);
    await page.goto(`${base}/lessons/200/edit`);
    await page.locator('label[for=ptab-vouchers]').click();
    await page.locator('#voucher-section input[name=neverExpires]').check();
    await page.getByRole('button', { name: 'Generate voucher' }).click();
    const cell = page.locator('#voucher-section td.mono').first();
    await cell.waitFor();
    const code = (await cell.innerText()).trim();
    assert.match(code, /^[0-9A-Z]{5}(-[0-9A-Z]{5}){3}$/);
    await shot('voucher-panel');

    await page.context().clearCookies();
    await page.goto(`${base}/`);
    await page.locator('#voucher-dialog-open').click();
    await page.fill('#voucher-dialog input[name=code]', code.toLowerCase());
    await page.getByRole('button', { name: 'Unlock lesson' }).click();
    await page.waitForURL(/\/lessons\/200\/chapters\/2001$/);
    assert.ok(await page.locator('text=Unlay the rope.').count() > 0);
    await shot('unlocked-chapter');
  });

  test('a refused voucher code reopens the dialog with its error', async ({ page, base }) => {
    await page.goto(`${base}/`);
    await page.locator('#voucher-dialog-open').click();
    await page.fill('#voucher-dialog input[name=code]', 'AAAAA-BBBBB-CCCCC-DDDDD');
    await page.getByRole('button', { name: 'Unlock lesson' }).click();
    await page.locator('#voucher-dialog-error').waitFor({ state: 'visible' });
  });
}
