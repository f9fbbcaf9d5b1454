// Page helpers shared by the end-to-end runs: confirmations, toasts and screenshots.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromiumPath, launch } from './browser.mjs';
import { ORIGIN, waitFor } from './dorvik.mjs';

// Fails early, and says what to build, when a program the run needs is missing.
export function needPrograms(programs) {
  for (const [what, file] of Object.entries(programs)) {
    assert.ok(fs.existsSync(file), `no ${what} at ${file}: build it first`);
  }
  assert.ok(chromiumPath(), 'Debian chromium not found (apt-get install chromium fonts-noto-cjk)');
}

// Two browsers, one preferring light and one dark colours: two consoles open at once.
export async function launchLightAndDark() {
  const light = await launch({ colorScheme: 'light' });
  const dark = await launch({ colorScheme: 'dark' });
  return { light, dark, close: async () => Promise.all([light.close(), dark.close()]) };
}

// Opens a page of the console; `onPost` sees every POST it sends ({url, body}).
export async function openPage(context, pathname, onPost = () => {}) {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  page.on('request', (r) => {
    if (r.method() === 'POST') onPost({ url: r.url(), body: r.postData() });
  });
  // The leave-page confirmation is accepted wherever a test navigates away.
  page.on('dialog', (d) => d.accept());
  await page.goto(ORIGIN + pathname);
  return page;
}

export async function shot(page, dir, name) {
  fs.mkdirSync(dir, { recursive: true });
  await page.waitForTimeout(300); // let the toast slide and the dialogs settle
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

// Waits for a confirmation, checks its text and buttons, and presses `press`.
export async function confirm(page, message, ok, press = ok) {
  const dialog = page.getByTestId('confirm');
  await dialog.waitFor();
  assert.equal(await dialog.locator('.message').innerText(), message);
  assert.deepEqual(await dialog.locator('button').allInnerTexts(), ['キャンセル', ok]);
  await dialog.getByRole('button', { name: press, exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
}

// Waits for the toast `text` of `kind`; gives the reason it shows ('' for none).
export async function toast(page, text, kind = 'success', timeout = 10000) {
  const t = page.getByTestId('toast');
  await waitFor(
    `toast ${text}`,
    async () => (await t.getByTestId('toast-text').innerText()) === text && (await t.getAttribute('class')).includes(kind),
    { timeout },
  );
  await assert.doesNotReject(t.waitFor({ state: 'visible' }));
  const reason = t.getByTestId('toast-reason');
  return (await reason.count()) ? reason.innerText() : '';
}

// Waits until the toast has finished sliding in: no transform left and fully opaque. A busy
// page can start the slide late, so no fixed wait is long enough.
export async function toastSettled(page) {
  const t = page.getByTestId('toast');
  await waitFor('toast settled', async () =>
    t.evaluate((el) => {
      const style = getComputedStyle(el);
      const still = style.transform === 'none' || style.transform === 'matrix(1, 0, 0, 1, 0, 0)';
      return still && style.opacity === '1';
    }),
  );
}

export async function hideToast(page) {
  await page.getByTestId('toast').click(); // a click hides it at once
  await page.getByTestId('toast').waitFor({ state: 'hidden' });
}
