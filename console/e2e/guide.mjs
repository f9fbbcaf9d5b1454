// End-to-end walk through a bad day in Debian's Chromium against the real dorvikkestrum:
// production goes down, emergency with the local environment stopped, the latest backup,
// recovery with the copy tool, back to normal. Every page, mode and open dialog is checked
// with axe-core in light and dark; the mode switch and a whole copy are done by keyboard
// alone. Screenshots of each mode and of the copy tool after a copy and after a failure, at
// 1024×768 and 1920×1080, light and dark, land in DORVIK_SHOTS.
//
//   DORVIK_BIN=<build>/dorvikkestrum DORVIK_FAKE_KESTRUM=<build>/tests/fakes/kestrum/fake_kestrum \
//   DORVIK_FAKE_PODMAN_BIN=<build>/tests/fakes/podman/bin DORVIK_SHOTS=<dir> node e2e/guide.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { assertAccessible } from './axe.mjs';
import { numbers, OPERATING, SOURCE } from './day.mjs';
import { Dorvik, ORIGIN, waitFor } from './dorvik.mjs';
import { backupFolder, FakeKestrum, FakePodman } from './fakes.mjs';
import { launchLightAndDark, needPrograms, openPage } from './pages.mjs';

const BUILD = path.resolve('../build');
const BIN = process.env.DORVIK_BIN || path.join(BUILD, 'dorvikkestrum');
const FAKE_KESTRUM = process.env.DORVIK_FAKE_KESTRUM || path.join(BUILD, 'tests/fakes/kestrum/fake_kestrum');
const FAKE_PODMAN_BIN = process.env.DORVIK_FAKE_PODMAN_BIN || path.join(BUILD, 'tests/fakes/podman/bin');
const SHOTS = process.env.DORVIK_SHOTS || path.join(os.tmpdir(), 'dorvik-console-shots');
const LOADS = Number(process.env.DORVIK_FIRST_DRAW_LOADS || 8);
const TICK = 30000;
const ACTION = 150000;
const STEP = 60000;
const SIZES = [
  [1024, 768],
  [1920, 1080],
];

let dorvik;
let podman;
let operating;
let source; // the cloud first-aid server, holding the prepared day
let localFA;
let light;
let dark;
let pages; // { light, dark } on /dorvik

async function xml(fake, what, body) {
  const res = await fetch(`${fake.url}/fake/xml/${what}`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(res.status, 200);
}

function saveSettings(change) {
  return fetch(`${ORIGIN}/settings`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ ...dorvik.readJson('settings.json'), ...change }),
  });
}

const open = (context, pathname) => openPage(context, pathname);

// Both pages, light and dark, at both sizes.
async function shots(name, which = pages) {
  fs.mkdirSync(SHOTS, { recursive: true });
  for (const [scheme, page] of Object.entries(which)) {
    for (const [w, h] of SIZES) {
      await page.setViewportSize({ width: w, height: h });
      await page.waitForTimeout(350);
      await page.screenshot({ path: path.join(SHOTS, `${name}-${scheme}-${w}x${h}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 900 });
  }
}

async function accessible(what, which = pages) {
  for (const [scheme, page] of Object.entries(which)) await assertAccessible(page, `${what} (${scheme})`);
}

async function both(fn) {
  for (const page of Object.values(pages)) await fn(page);
}

// Presses Tab until `testid` (or a selector) has the focus; fails after `max` presses.
async function tabTo(page, match, max = 60) {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(match)) return;
  }
  throw new Error(`Tab never reached ${match}`);
}

// Waits until the progress dialog has come and gone (or never came within a moment).
async function settled(page) {
  await page.getByTestId('progress').waitFor({ timeout: 3000 }).catch(() => {});
  await page.getByTestId('progress').waitFor({ state: 'detached', timeout: STEP });
}

// The copy's outcome panel: "コピー完了", or a failure that says what to do next.
async function outcome(page) {
  await waitFor(
    'the outcome of the copy',
    async () => {
      if (!(await page.getByTestId('panel').getAttribute('class')).includes('visible')) return false;
      if ((await page.getByTestId('panel-title').innerText()) === 'コピー完了') return 'copied';
      return (await page.getByTestId('panel-message').innerText()).includes('次の手順') && 'failed';
    },
    { timeout: STEP },
  );
  await settled(page);
  return page.getByTestId('panel').getAttribute('data-kind');
}

// Reloads the list, selects the first copyable row of `patient` and copies it.
async function copyFirstCopyable(page, patient) {
  await page.getByTestId('reload').click();
  await settled(page);
  const row = page.locator(`[data-testid=visit-row][data-patient="${patient}"]`).filter({ has: page.getByTestId('copyable').filter({ hasText: '◯' }) });
  await row.first().click();
  await page.getByTestId('copy').click();
  return outcome(page);
}

const flat = (text) => text.replace(/\s+/g, '');

const focusedTestId = (page) => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? '');
const focusInConfirm = (page) => page.evaluate(() => !!document.activeElement?.closest('[data-testid=confirm]'));

async function confirmText(page) {
  const dialog = page.getByTestId('confirm');
  await dialog.waitFor();
  return dialog.locator('.message').innerText();
}

async function mode(page) {
  return page.getByTestId('header').getAttribute('data-mode');
}

async function fresh(page) {
  await waitFor('a probed record', async () => (await page.locator('main').getAttribute('data-status')) === 'probe', { timeout: TICK });
}

before(async () => {
  needPrograms({ dorvikkestrum: BIN, fake_kestrum: FAKE_KESTRUM, 'fake podman': path.join(FAKE_PODMAN_BIN, 'podman') });
  dorvik = new Dorvik(BIN);
  operating = new FakeKestrum(FAKE_KESTRUM, { answers: [`GET /dorvik/status 200 ${numbers('00000900', '0000000040')}`], record: dorvik.file('operating.requests') });
  source = new FakeKestrum(FAKE_KESTRUM, { answers: [`GET /dorvik/status 200 ${numbers('00000106', '0000000050')}`], record: dorvik.file('facloud.requests') });
  localFA = new FakeKestrum(FAKE_KESTRUM, { answers: [`GET /dorvik/status 200 ${numbers('00000106', '0000000050')}`], record: dorvik.file('falocal.requests') });
  for (const f of [operating, source, localFA]) await f.start();
  await xml(source, 'state', SOURCE);
  await xml(operating, 'state', OPERATING);

  const backup = backupFolder(dorvik.dir);
  podman = new FakePodman(FAKE_PODMAN_BIN, dorvik.file('podman'));
  podman.setState({ machine: 'running', image: true, container: 'stopped', volume: backup });
  dorvik.writeJson('settings.json', {
    host: operating.url,
    fatype: 'falocal',
    facloud: source.url,
    falocal: localFA.url,
    backuppath: backup,
    apikey: 'apikey-secret',
    user: 'tolva',
    pass: 'tolva-secret',
    vmmemory: 2,
    vmstorage: 20,
    lastfacloud: '',
    lastfalocal: '',
    dorvikmode: 'normal',
  });
  await dorvik.start(podman.env());
  ({ light, dark } = await launchLightAndDark());
});

after(async () => {
  await light?.close();
  await dark?.close();
  for (const f of [operating, source, localFA]) await f?.stop();
  await dorvik?.stop();
});

describe('a bad day, guided', { concurrency: false }, () => {
  test('first draw: the stored record within a moment of the load event, then the probed one (figures)', async () => {
    assert.equal((await fetch(`${ORIGIN}/status`)).status, 200); // a probe stores a record
    const stored = await (await fetch(`${ORIGIN}/status/stored`)).json();
    assert.equal(stored.status.server_status, 'ok');
    assert.match(stored.time, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}/);

    const rows = [];
    for (let i = 0; i < LOADS; i++) {
      const page = await light.context.newPage();
      await page.addInitScript(() => {
        window.__drawn = {};
        new MutationObserver(() => {
          const main = document.querySelector('main[data-status]');
          if (main && !('render' in window.__drawn)) window.__drawn.render = performance.now();
          const state = main?.getAttribute('data-status');
          if (state && state !== 'none' && !(state in window.__drawn)) window.__drawn[state] = performance.now();
        }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-status'] });
      });
      await page.goto(`${ORIGIN}/dorvik`);
      await fresh(page);
      const [drawn, load] = await page.evaluate(() => [window.__drawn, performance.getEntriesByType('navigation')[0].loadEventEnd]);
      // The stored record may lose the race against a fast probe; the probe is data too.
      const first = Math.min(drawn.stored ?? Infinity, drawn.probe);
      rows.push({ load, render: drawn.render - load, first: first - load, probe: drawn.probe - load, firstAfterRender: first - drawn.render });
      if (i === 0) {
        assert.ok('stored' in drawn, 'the stored record was drawn before the probe answered');
        assert.ok(drawn.stored < drawn.probe);
      }
      await page.close({ runBeforeUnload: false });
    }
    const median = (key) => Math.round([...rows.map((r) => r[key])].sort((a, b) => a - b)[Math.floor(rows.length / 2)]);
    const all = (key) => rows.map((r) => Math.round(r[key])).join(', ');
    console.log(`# ${LOADS} loads of /dorvik, times after the load event in ms (median; every load)`);
    console.log(`#   application's first render: ${median('render')} (${all('render')})`);
    console.log(`#   first draw of data:         ${median('first')} (${all('first')})`);
    console.log(`#   probed data:                ${median('probe')} (${all('probe')})`);
    console.log(`#   first draw of data after the first render: ${median('firstAfterRender')} (${all('firstAfterRender')})`);
  });

  test('the stored record is marked "as of" its time until the probe answers', async () => {
    // Hold the probe back: the operating server answers its status after 3 s.
    await operating.stop();
    operating.answers = [`GET /dorvik/status 200 3000 ${numbers('00000900', '0000000040')}`];
    await operating.start();
    const page = await open(light.context, '/dorvik');
    const asOf = page.getByTestId('as-of');
    await asOf.waitFor({ timeout: 5000 });
    assert.match(await asOf.innerText(), /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} 時点の記録を表示しています（最新の状態を確認中…）$/);
    assert.equal(await page.getByTestId('server-lamp').innerText(), 'オンライン');
    await assertAccessible(page, 'status page drawn from the stored record');
    await asOf.waitFor({ state: 'detached', timeout: TICK });
    await page.close({ runBeforeUnload: false });
    await operating.stop();
    operating.answers = [`GET /dorvik/status 200 ${numbers('00000900', '0000000040')}`];
    await operating.start();
  });

  test('normal mode: no banner while production is up; the pages pass axe', async () => {
    pages = { light: await open(light.context, '/dorvik'), dark: await open(dark.context, '/dorvik') };
    await both(fresh);
    await both(async (p) => assert.equal(await p.getByTestId('down-banner').count(), 0));
    await accessible('normal mode');
    await shots('status-normal');
  });

  test('production down: a banner holds the switch; by keyboard, Escape cancels and Enter switches', async () => {
    await operating.stop();
    for (const [scheme, context] of [['light', light.context], ['dark', dark.context]]) {
      await pages[scheme].close({ runBeforeUnload: false });
      pages[scheme] = await open(context, '/dorvik');
    }
    await both(async (p) => {
      await p.getByTestId('down-banner').waitFor({ timeout: TICK });
      assert.match(await p.getByTestId('down-banner').innerText(), /運用環境が「利用不可」です/);
    });
    await accessible('production down');
    await shots('status-production-down');

    const page = pages.light;
    await tabTo(page, () => document.activeElement?.getAttribute('data-testid') === 'down-switch');
    await page.keyboard.press('Enter');
    assert.match(await confirmText(page), /^応急措置モードに切り替えます。/);
    assert.ok(await focusInConfirm(page), 'the dialog takes the focus');
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await focusInConfirm(page), 'Tab stays inside the dialog');
    }
    await page.keyboard.press('Shift+Tab');
    assert.ok(await focusInConfirm(page), 'Shift+Tab stays inside the dialog');
    await accessible('the mode confirmation', { light: page });
    await page.keyboard.press('Escape');
    await page.getByTestId('confirm').waitFor({ state: 'detached' });
    assert.equal(await focusedTestId(page), 'down-switch', 'focus returns to the button');
    assert.equal(dorvik.readJson('settings.json').dorvikmode, 'normal', 'Escape changes nothing');

    await page.keyboard.press('Enter');
    await page.getByTestId('confirm').waitFor();
    await tabTo(page, () => document.activeElement?.textContent === '切り替える', 4);
    await page.keyboard.press('Enter');
    await waitFor('emergency stored', () => dorvik.readJson('settings.json').dorvikmode === 'emergency');
    await both(async (p) => waitFor('emergency shown', async () => (await mode(p)) === 'emergency'));
  });

  test('emergency with the local environment stopped: starting it is step 1', async () => {
    await both(async (p) => {
      assert.equal(await p.getByTestId('down-banner').count(), 0);
      assert.deepEqual((await p.getByTestId('guide-step').allInnerTexts()).map(flat), ['1仮想環境を起動', '2バックアップから反映', '3管理連番を更新']);
      assert.equal((await p.getByTestId('startvm').textContent()).replace(/\s+/g, ''), '1仮想環境を起動');
    });
    await accessible('emergency, environment stopped');
    await shots('status-emergency-stopped');

    await pages.light.getByTestId('startvm').click();
    await pages.light.getByTestId('confirm').getByRole('button', { name: '起動' }).click();
    await pages.light.getByTestId('progress').waitFor({ timeout: TICK });
    await accessible('the progress dialog', { light: pages.light });
    await pages.light.getByTestId('progress').waitFor({ state: 'detached', timeout: ACTION });
    await both(async (p) => {
      await p.getByTestId('restore-local').waitFor({ timeout: TICK });
      assert.equal((await p.getByTestId('restore-local').textContent()).replace(/\s+/g, ''), '1バックアップから反映');
      assert.deepEqual((await p.getByTestId('guide-step').allInnerTexts()).map(flat), ['1バックアップから反映', '2管理連番を更新']);
    });
    await accessible('emergency, environment running');
    await shots('status-emergency');
  });

  test('the backup confirmation names the dump and its date, and warns harder once applied', async () => {
    const listed = (await (await fetch(`${ORIGIN}/status/stored`)).json()).status.backup_files[0];
    const when = /^latest\.dump \(最新 (.*)\)$/.exec(listed)[1];
    const page = pages.light;
    await page.getByTestId('restore-local').click();
    const text = await confirmText(page);
    assert.equal(
      text,
      ['最新のバックアップから反映します。よろしいですか？', '', `反映するバックアップ：latest.dump（${when} 時点）`, '⚠ 応急措置環境に入力済みのデータは、このバックアップの内容に置き換えられます。'].join('\n'),
    );
    await accessible('the restore confirmation', { light: page });
    await page.keyboard.press('Escape');
    await page.getByTestId('confirm').waitFor({ state: 'detached' });

    // A restore after the dump was taken: the same dump is already in the environment.
    const [d, t] = when.split(' ');
    const applied = `${d} ${t.slice(0, 2)}:59:59`;
    assert.equal((await saveSettings({ lastfalocal: applied })).status, 200);
    await both(async (p) => {
      await p.getByTestId('restore-applied').waitFor();
      assert.equal(await p.getByTestId('restore-applied').innerText(), `反映済み：${applied}`);
    });
    await page.getByTestId('restore-local').click();
    assert.match(await confirmText(page), new RegExp(`⚠⚠ このバックアップは ${applied} にすでに反映済みです。\\nもう一度反映すると`));
    await shots('status-restore-confirm', { light: page });
    await page.keyboard.press('Escape');
    await page.getByTestId('confirm').waitFor({ state: 'detached' });
  });

  test('the serial-number dialog: named, takes the focus, Escape closes it; read-only numbers are no Tab stops', async () => {
    const page = pages.light;
    await page.getByTestId('local-syskanri').click();
    const dialog = page.getByTestId('syskanri-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.getAttribute('aria-labelledby'), 'syskanri-title');
    assert.ok(await page.evaluate(() => !!document.activeElement?.closest('[data-testid=syskanri-dialog]')));
    const reached = new Set();
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Tab');
      reached.add(await page.evaluate(() => document.activeElement?.className ?? ''));
    }
    assert.ok(![...reached].some((c) => /\bleft\b/.test(c)), 'the current numbers are skipped');
    await accessible('the serial-number dialog', { light: page });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  test('"運用環境が回復" warns while production is still unavailable', async () => {
    const page = pages.light;
    await page.getByTestId('mode-recovered').click();
    assert.match(await confirmText(page), /^⚠ 運用環境の接続状況がまだ「利用不可」です。運用環境が使えることを確かめてから切り替えてください。\n\n復旧措置モードに切り替えます。/);
    await page.keyboard.press('Escape');
    await page.getByTestId('confirm').waitFor({ state: 'detached' });

    await operating.start();
    await xml(operating, 'state', OPERATING);
    assert.equal((await saveSettings({ fatype: 'facloud', dorvikmode: 'recovery' })).status, 200);
    for (const [scheme, context] of [['light', light.context], ['dark', dark.context]]) {
      await pages[scheme].close({ runBeforeUnload: false });
      pages[scheme] = await open(context, '/dorvik');
    }
    await both(async (p) => {
      await fresh(p);
      assert.equal(await mode(p), 'recovery');
      // A probe that was already running when production came back answers the page with the
      // record it stores (production still down); the page's next probe sees it online.
      await waitFor('production online', async () => (await p.getByTestId('server-lamp').innerText()) === 'オンライン', {
        timeout: TICK,
      });
      assert.deepEqual((await p.getByTestId('guide-step').allInnerTexts()).map(flat), ['1管理連番を更新', '2差分コピーツール']);
    });
    await accessible('recovery mode');
    await shots('status-recovery');
  });

  test('the copy tool by keyboard alone: a visit is selected with the arrows and Enter and copied', async () => {
    const diff = { light: await open(light.context, '/diff'), dark: await open(dark.context, '/diff') };
    for (const p of Object.values(diff)) {
      await waitFor('list loaded', async () => (await p.getByTestId('list-time').count()) === 1, { timeout: STEP });
      await settled(p);
    }
    await accessible('the copy tool', diff);
    const page = diff.light;
    assert.equal(await page.getByTestId('head-src').innerText(), 'コピー元：クラウド応急処置環境');
    assert.equal(await page.getByTestId('head-dst').innerText(), 'コピー先：運用環境');

    await tabTo(page, () => document.activeElement?.getAttribute('data-testid') === 'visit-row');
    for (let i = 0; i < 10 && (await page.evaluate(() => document.activeElement?.dataset.patient)) !== '00020'; i++) {
      await page.keyboard.press('ArrowDown');
    }
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.patient), '00020');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('[data-testid=visit-row][aria-selected=true]').getAttribute('data-patient'), '00020');
    await tabTo(page, () => document.activeElement?.getAttribute('data-testid') === 'copy');
    await page.keyboard.press('Enter');
    assert.equal(await outcome(page), 'success');
    await page.getByTestId('comparison').waitFor();
    await accessible('the copy tool after a copy', { light: page });
    await shots('diff-copied', { light: page });

    // The dark page copies the known patient's first visit; then a server error stops the
    // copy of the second one, on both pages.
    const other = diff.dark;
    assert.equal(await copyFirstCopyable(other, '00012'), 'success');
    await shots('diff-copied', { dark: other });
    await xml(operating, 'rules', [{ path: '/medical/stage2', request_number: '03', result: 'E30', message: '算定エラーがあります', detail1: '再診料が算定できません', times: 2 }]);
    for (const [scheme, p] of [['dark', other], ['light', page]]) {
      assert.equal(await copyFirstCopyable(p, '00012'), 'failed');
      await accessible('the copy tool after a failure', { [scheme]: p });
      await shots('diff-failed', { [scheme]: p });
    }
    // A failure stays until it is closed; the close button works by keyboard.
    await tabTo(page, () => document.activeElement?.getAttribute('data-testid') === 'panel-close');
    await page.keyboard.press('Enter');
    await waitFor('panel closed', async () => !(await page.getByTestId('panel').getAttribute('class')).includes('visible'));
    await page.getByTestId('back').click();
    await page.waitForURL(`${ORIGIN}/dorvik`);
    await page.close({ runBeforeUnload: false });
    await other.close({ runBeforeUnload: false });
  });

  test('"復旧完了" warns while the copy tool still lists copyable visits; then back to normal', async () => {
    const page = pages.light;
    await page.getByTestId('mode-complete').click();
    assert.match(await confirmText(page), /^⚠ 差分コピーツールに、コピーできる来院がまだ \d+ 件あります（\d{4}-\d{2}-\d{2} の一覧、\d{2}:\d{2} 時点）。\n\n通常運用モードに切り替えます。/);
    await page.getByTestId('confirm').getByRole('button', { name: '切り替える' }).click();
    await both(async (p) => waitFor('normal shown', async () => (await mode(p)) === 'normal'));
  });

  test('the settings page and the error page pass axe; the error page is Japanese and leads back', async () => {
    const setup = { light: await open(light.context, '/dorvik/setup'), dark: await open(dark.context, '/dorvik/setup') };
    for (const p of Object.values(setup)) await waitFor('settings loaded', async () => (await p.locator('#host').inputValue()) !== '');
    await accessible('the settings page', setup);
    const missing = { light: await open(light.context, '/no/such/page'), dark: await open(dark.context, '/no/such/page') };
    for (const p of Object.values(missing)) {
      await p.getByRole('heading', { name: '404' }).waitFor();
      assert.equal(await p.getByTestId('error-message').innerText(), 'ページが見つかりません。アドレスを確認してください。');
    }
    await accessible('the error page', missing);
    await shots('error-404', missing);
    await missing.light.getByRole('link', { name: '管理画面へ戻る' }).click();
    await missing.light.waitForURL(`${ORIGIN}/dorvik`);
    await missing.light.getByTestId('mode-label').waitFor();
  });

  test('the log pane leaves out event-stream clients leaving; the log file keeps them', async () => {
    await waitFor('a departed client logged', () => dorvik.log().includes('client connection is closed'));
    const page = await open(light.context, '/dorvik');
    await waitFor('log tail loaded', async () => (await page.getByTestId('log').inputValue()).length > 0);
    assert.doesNotMatch(await page.getByTestId('log').inputValue(), /client connection is closed/);
    await page.close({ runBeforeUnload: false });
  });
});
