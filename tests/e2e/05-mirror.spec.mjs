// An administrator mints a token and mirrors a lesson from an instance (here
// this very one, over loopback) into a local copy.
export default function ({ test, assert }) {
  test('an administrator mirrors a lesson through a personal access token', async ({ page, base, shot }) => {
    await page.goto(`${base}/login`);
    await page.locator('form', { hasText: 'Ada Admin' }).getByRole('button', { name: 'Log in' }).click();
    await page.waitForURL(`${base}/`);

    await page.goto(`${base}/profile`);
    const tomorrow = new Date(Date.now() + 3 * 86400e3).toISOString().slice(0, 10);
    await page.fill('input[name=expiresAt]', tomorrow);
    await page.getByRole('button', { name: 'Mint new token' }).click();
    const raw = page.locator('#token-section p.mono');
    await raw.waitFor();
    const token = (await raw.innerText()).trim();
    assert.equal(token.length, 43);

    await page.goto(`${base}/admin/mirror`);
    await page.fill('input[name=url]', base);
    await page.fill('input[name=token]', token);
    await page.getByRole('button', { name: 'Connect' }).click();
    const row = page.locator('tr', { hasText: 'Knots for sailors' });
    await row.waitFor({ timeout: 15000 });
    await row.locator('input[name=lessonId]').check();
    await shot('mirror-list');
    await page.getByRole('button', { name: 'Mirror selected lessons' }).click();
    await page.locator('text=Mirror results').waitFor({ timeout: 20000 });
    await shot('mirror-results');

    await page.goto(`${base}/admin/lessons`);
    assert.ok(await page.locator('text=Knots for sailors').count() >= 2, 'the mirrored copy is listed beside the original');
  });
}
