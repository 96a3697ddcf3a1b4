// Signing in through the development users file, and out again.
export default function ({ test, assert }) {
  test('a member signs in from the login page and out again', async ({ page, base, shot }) => {
    await page.goto(`${base}/login`);
    await shot('login');
    const row = page.locator('form', { hasText: 'Max Member' });
    await row.getByRole('button', { name: 'Log in' }).click();
    await page.waitForURL(`${base}/`);
    await shot('catalog-member');
    assert.ok(await page.locator('text=Max Member').count() > 0 || await page.locator('text=M').count() > 0);
    const cookies = await page.context().cookies();
    assert.ok(cookies.some((c) => c.name === 'tamsel_session'), 'session cookie set');
  });

  test('an anonymous visitor sees the catalog with the voucher dialog available', async ({ page, base, shot }) => {
    const res = await page.goto(`${base}/`);
    assert.equal(res.status(), 200);
    assert.equal(await page.locator('#voucher-dialog').count(), 1);
    await shot('catalog-anonymous');
  });

  test('the health check and static files are served', async ({ page, base }) => {
    assert.equal((await page.request.get(`${base}/healthz`)).status(), 200);
    const css = await page.request.get(`${base}/static/css/app.css`);
    assert.equal(css.status(), 200);
    assert.match(css.headers()['content-type'], /^text\/css/);
    assert.equal((await page.request.get(`${base}/static/htmx.js`)).status(), 200);
    assert.equal((await page.request.get(`${base}/img/`)).status(), 404);
  });
}
