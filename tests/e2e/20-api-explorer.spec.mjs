// The API explorer: Swagger UI drawn from our own description.
export default function ({ test, assert }) {
  test('the API explorer lists every operation of the description', async ({ page, base, shot }) => {
    const res = await page.goto(`${base}/api/docs/`);
    assert.equal(res.status(), 200);
    assert.equal(await page.title(), 'Tamsel API docs');
    await page.locator('.opblock').first().waitFor({ timeout: 15000 });
    assert.equal(await page.locator('.opblock').count(), 31);
    assert.ok(await page.locator('.opblock-summary-path', { hasText: '/api/lessons/{lessonId}/chapters/{chapterId}/move-to' }).count() > 0);
    assert.equal(await page.locator('.info .title', { hasText: 'Tamsel API' }).count(), 1);
    await shot('api-explorer');
  });
}
