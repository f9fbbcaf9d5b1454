// Page helpers shared by the end-to-end runs: confirmations, toasts and screenshots.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor } from './dorvik.mjs';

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

export async function hideToast(page) {
  await page.getByTestId('toast').click(); // a click hides it at once
  await page.getByTestId('toast').waitFor({ state: 'hidden' });
}
