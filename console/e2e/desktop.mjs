// End to end for the status page's history panel and the age of latest.dump, in Debian's
// Chromium against the real dorvikkestrum and one fake production server.
//
//   DORVIK_BIN=<build>/dorvikkestrum DORVIK_FAKE_KESTRUM=<build>/tests/fakes/kestrum/fake_kestrum \
//   DORVIK_SHOTS=<build>/console-shots node e2e/desktop.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromiumPath, launch } from './browser.mjs';
import { Dorvik, ORIGIN, waitFor } from './dorvik.mjs';
import { FakeKestrum } from './fakes.mjs';

const BUILD = path.resolve('../build');
const BIN = process.env.DORVIK_BIN || path.join(BUILD, 'dorvikkestrum');
const FAKE_KESTRUM = process.env.DORVIK_FAKE_KESTRUM || path.join(BUILD, 'tests/fakes/kestrum/fake_kestrum');
const SHOTS = process.env.DORVIK_SHOTS || path.join(os.tmpdir(), 'dorvik-console-shots');

let dorvik;
let production;
let browser;
let page;
let settings;

before(async () => {
  assert.ok(chromiumPath(), 'Debian chromium not found');
  dorvik = new Dorvik(BIN);
  production = new FakeKestrum(FAKE_KESTRUM, { record: dorvik.file('production.requests') });
  await production.start();
  const backup = dorvik.file('backup');
  fs.mkdirSync(backup);
  const latest = path.join(backup, 'latest.dump');
  fs.writeFileSync(latest, 'dump');
  const old = new Date(Date.now() - 30 * 3600 * 1000 - 60 * 1000); // 30 hours and a minute
  fs.utimesSync(latest, old, old);
  settings = { host: production.url, backuppath: backup, fatype: 'facloud', facloud: '', falocal: '', dorvikmode: 'normal' };
  dorvik.writeJson('settings.json', settings);
  await dorvik.start();
  browser = await launch({ colorScheme: 'light' });
  page = await browser.context.newPage();
  page.on('dialog', (d) => d.accept());
  await page.goto(`${ORIGIN}/dorvik`);
});

after(async () => {
  await browser?.close();
  await production?.stop();
  await dorvik?.stop();
});

test('latest.dump older than 26 hours shows its age, marked', async () => {
  const age = page.getByTestId('dump-age');
  await waitFor('the age of latest.dump', async () => (await age.innerText()).includes('30 時間前'));
  assert.equal(await age.locator('[data-stale]').getAttribute('data-stale'), 'true');
  assert.match(await age.innerText(), /26 時間以上更新されていません/);
});

test('the history panel shows a mode switch and a production loss, newest first, with times', async () => {
  // The page's own probe has seen production first: a server's change is journaled only
  // against a word an earlier probe stored.
  await waitFor('production online', async () => (await page.getByTestId('server-lamp').innerText()) === 'オンライン', {
    timeout: 30000,
  });
  // A mode switch saved as the page saves it, then one probe with production gone.
  const post = await fetch(`${ORIGIN}/settings`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ ...settings, dorvikmode: 'emergency' }),
  });
  assert.equal(post.status, 200);
  await production.stop();
  assert.equal((await fetch(`${ORIGIN}/status`)).status, 200);

  const entries = page.getByTestId('history-entry');
  await waitFor('two history entries', async () => (await entries.count()) >= 2, { timeout: 15000 });
  const texts = await entries.allInnerTexts();
  assert.match(texts[0], /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2}\s+運用環境に接続できなくなりました$/);
  assert.match(texts[1], /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2}\s+モードを「通常運用」から「応急措置」に切り替えました$/);
  assert.equal(await entries.nth(0).getAttribute('data-kind'), 'server');
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, 'status-history-light.png') });
});
