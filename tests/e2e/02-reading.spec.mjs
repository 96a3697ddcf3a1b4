// Reading a lesson chapter by chapter, anonymously and with progress.
const lesson = `
INSERT INTO users (id, email, display_name, created_at, updated_at)
  VALUES ('admin-1', 'ada@example.org', 'Ada Admin', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')
  ON CONFLICT(id) DO NOTHING;
INSERT INTO lessons (id, title, prolog, is_public, is_published, chapter_order, last_edited_by, last_edited_at, created_at)
  VALUES (100, 'Knots for sailors', 'Three knots *every* sailor needs.', 1, 1, '[1001,1002]', 'admin-1',
          '2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z');
INSERT INTO chapters (id, lesson_id, title, body, last_edited_by, last_edited_at, created_at) VALUES
  (1001, 100, 'The bowline', '# The bowline\n\n> [!TIP]\n> Rabbit out of the hole.\n\n\`\`\`python\nprint("tie")\n\`\`\`\n', 'admin-1', '2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z'),
  (1002, 100, 'The clove hitch', 'Two turns, **crossed**.', 'admin-1', '2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z');
`;

export default function ({ test, seed, assert }) {
  seed(lesson);
  test('an anonymous visitor reads a public lesson from its first chapter', async ({ page, base, shot }) => {
    await page.goto(`${base}/`);
    await page.getByText('Knots for sailors').first().click();
    await page.waitForURL(/\/lessons\/100\/chapters\/1001$/);
    assert.equal(await page.locator('h1', { hasText: 'The bowline' }).count() > 0, true);
    assert.ok(await page.locator('.callout').count() > 0, 'callout rendered');
    await shot('chapter-anonymous');
  });

  test('a member starts a lesson and completes it chapter by chapter', async ({ page, base, shot }) => {
    await page.goto(`${base}/login`);
    await page.locator('form', { hasText: 'Max Member' }).getByRole('button', { name: 'Log in' }).click();
    await page.waitForURL(`${base}/`);
    await page.goto(`${base}/lessons/100/chapters/1001`);
    await page.getByRole('button', { name: 'Start lesson' }).click();
    await page.getByRole('button', { name: /Next chapter/ }).click();
    await page.waitForURL(/\/lessons\/100\/chapters\/1002$/);
    await shot('chapter-two-member');
    await page.getByRole('button', { name: /Finish/ }).click();
    await page.waitForURL(`${base}/`);
    await shot('catalog-after-finishing');
  });
}
