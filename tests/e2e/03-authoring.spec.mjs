// An administrator writes a lesson in the editor and publishes it; a visitor
// then redeems a voucher for a private lesson.
export default function ({ test, assert }) {
  const signIn = async (page, base, name) => {
    await page.goto(`${base}/login`);
    await page.locator('form', { hasText: name }).getByRole('button', { name: 'Log in' }).click();
    await page.waitForURL(`${base}/`);
  };

  test('an administrator creates, writes and publishes a lesson', async ({ page, base, shot }) => {
    await signIn(page, base, 'Ada Admin');
    await page.goto(`${base}/lessons/new`);
    await page.fill('input[name=title]', 'Reading the weather');
    await page.fill('textarea[name=prolog]', 'Clouds, wind and *pressure*.');
    await page.getByRole('button', { name: 'Create lesson' }).click();
    await page.waitForURL(/\/lessons\/\d+\/edit$/);
    const editURL = page.url();
    const lessonID = editURL.match(/lessons\/(\d+)\/edit/)[1];

    await page.fill('input[placeholder="New chapter title"]', 'Cumulus');
    await page.getByRole('button', { name: 'Add' }).click();
    await page.locator('.ace_content').first().waitFor();
    await page.locator('.ace_content').first().click();
    await page.keyboard.type('# Cumulus\n\n> [!NOTE]\n> Fair-weather clouds.\n');
    await page.locator('text=Saved at').first().waitFor({ timeout: 10000 });
    await page.locator('label[for=tab-preview]').click();
    await page.locator('#chapter-preview-pane .callout').waitFor({ timeout: 10000 });
    await shot('editor-preview');

    await page.locator('label[for=ptab-settings]').click();
    await page.locator('#lesson-settings input[type=checkbox][name=isPublished]').check();
    await page.locator('#lesson-settings input[type=checkbox][name=isPublic]').check();
    await page.waitForTimeout(1500);
    await shot('editor-settings');

    await page.context().clearCookies();
    await page.goto(`${base}/`);
    await page.getByText('Reading the weather').first().click();
    await page.waitForURL(new RegExp(`/lessons/${lessonID}/chapters/\\d+$`));
    assert.ok(await page.locator('.callout', { hasText: 'Fair-weather clouds.' }).count() > 0);
    await shot('published-chapter-anonymous');
  });
}
