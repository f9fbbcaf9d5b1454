// End-to-end run of what the console claims, in Debian's Chromium against the real
// dorvikkestrum: a first run without settings, failures with their reasons, and a Dorvik that
// goes away while pages are open.
//
//   DORVIK_BIN=<build>/dorvikkestrum DORVIK_FAKE_KESTRUM=<build>/tests/fakes/kestrum/fake_kestrum \
//   DORVIK_FAKE_PODMAN_BIN=<build>/tests/fakes/podman/bin DORVIK_SHOTS=<build>/console-shots \
//   node e2e/truth.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Dorvik, ORIGIN, waitFor } from './dorvik.mjs';
import { FakeKestrum, FakePodman } from './fakes.mjs';
import { confirm, hideToast, needPrograms, launchLightAndDark, openPage, shot as shotIn, toast, toastSettled } from './pages.mjs';

const BUILD = path.resolve('../build');
const BIN = process.env.DORVIK_BIN || path.join(BUILD, 'dorvikkestrum');
const FAKE_KESTRUM = process.env.DORVIK_FAKE_KESTRUM || path.join(BUILD, 'tests/fakes/kestrum/fake_kestrum');
const FAKE_PODMAN_BIN = process.env.DORVIK_FAKE_PODMAN_BIN || path.join(BUILD, 'tests/fakes/podman/bin');
const SHOTS = process.env.DORVIK_SHOTS || path.join(os.tmpdir(), 'dorvik-console-shots');
const ACTION = 60000; // an action that gives up on the first failed command
const UNREACHABLE = 'ドルヴィクに接続できませんでした。ドルヴィクが起動しているか確認してください。';
const BACKUP_REFUSED = '応急措置サーバーがバックアップを返しませんでした（応答 503）';
const PODMAN_ERROR = 'Error: machine did not start: no space left on device';

let dorvik;
let podman;
let operating; // fake of the operating environment (host)
let firstAid; // fake cloud first-aid server: refuses backups
let backupDir;
let browsers;
let light;
let dark;
let started; // when Dorvik was started without settings (ms)

const shot = (page, name) => shotIn(page, SHOTS, name);
const lampText = (page, id) => page.getByTestId(id).innerText();

// The boxes of two elements do not overlap.
async function apart(page, a, b) {
  const [x, y] = [await page.locator(a).boundingBox(), await page.locator(b).boundingBox()];
  assert.ok(x && y, `${a} and ${b} are drawn`);
  const overlap = x.x < y.x + y.width && y.x < x.x + x.width && x.y < y.y + y.height && y.y < x.y + x.height;
  assert.ok(!overlap, `${a} ${JSON.stringify(x)} covers ${b} ${JSON.stringify(y)}`);
}

const ACTION_BUTTONS = ['mode-emergency', 'select-cloud', 'select-local', 'server-syskanri', 'open-diff'];

before(async () => {
  needPrograms({ dorvikkestrum: BIN, fake_kestrum: FAKE_KESTRUM, 'fake podman': path.join(FAKE_PODMAN_BIN, 'podman') });
  dorvik = new Dorvik(BIN);
  operating = new FakeKestrum(FAKE_KESTRUM, {
    answers: ['GET /dorvik/status 200 []'],
    record: dorvik.file('operating.requests'),
  });
  firstAid = new FakeKestrum(FAKE_KESTRUM, {
    answers: ['GET /dorvik/status 200 []', 'POST /dorvik/backup 503 busy'],
    record: dorvik.file('firstaid.requests'),
  });
  await operating.start();
  await firstAid.start();
  backupDir = dorvik.file('backup');
  fs.mkdirSync(backupDir);
  podman = new FakePodman(FAKE_PODMAN_BIN, dorvik.file('podman'));
  // A host whose podman works through a machine, so a failing "machine start" fails the start.
  podman.setState({ machine: 'running', image: true, container: 'stopped', volume: backupDir, host: 'machine' });
  // A fresh installation: no settings.json, no status.json.
  started = Date.now();
  await dorvik.start(podman.env());
  browsers = await launchLightAndDark();
  ({ light, dark } = browsers);
});

after(async () => {
  await browsers?.close();
  await operating?.stop();
  await firstAid?.stop();
  await dorvik?.stop();
});

describe('a console that tells the truth', { concurrency: false }, () => {
  let pageA; // status page, light
  let pageB; // status page, dark

  test('a first run leads to the settings page with a welcome; the server answers calmly', async () => {
    const settings = await fetch(`${ORIGIN}/settings`);
    assert.equal(settings.status, 404);
    assert.match(await settings.json(), /まだ設定が登録されていません/);
    const status = await fetch(`${ORIGIN}/status`);
    assert.equal(status.status, 200);
    assert.equal((await status.json()).server_status, '');

    pageA = await openPage(light.context, '/dorvik');
    pageB = await openPage(dark.context, '/dorvik');
    for (const page of [pageA, pageB]) {
      await page.waitForURL(`${ORIGIN}/dorvik/setup`);
      await page.getByTestId('welcome').waitFor();
      // One line per group says what it is for.
      // One note per group; the backup-folder warning and the podman note are not group notes.
      assert.equal(await page.locator('.form .note:not(.warn):not([data-testid])').count(), 5);
    }
    assert.match(await pageA.getByTestId('welcome').innerText(), /ようこそ/);
    await shot(pageA, 'first-run-light');
    await shot(pageB, 'first-run-dark');

    // The status timer (20 s) and the hourly loop (25 s) pass without a fault.
    await waitFor('the first hourly pass is due', () => Date.now() - started > 27000, { timeout: 40000, interval: 500 });
    const log = dorvik.log();
    assert.ok(!log.includes('======>'), `stack lines in console.log:\n${log}`);
    assert.equal(log.split('no settings.json yet').length - 1, 1, log);
  });

  test('a save brings the status page to life', async () => {
    await pageA.locator('#host').fill(operating.url);
    await pageA.locator('#fatype').selectOption('facloud');
    await pageA.locator('#facloud').fill(firstAid.url);
    await pageA.locator('#falocal').fill('http://127.0.0.1:9');
    await pageA.locator('#user').fill('tolva');
    await pageA.locator('#pass').fill('tolva-secret');
    await pageA.locator('#backuppath').fill(backupDir);
    await pageA.getByTestId('save').click();
    await toast(pageA, '✔︎ 登録しました。');
    await pageA.waitForURL(`${ORIGIN}/dorvik`);
    await waitFor('server lamp', async () => (await lampText(pageA, 'server-lamp')) === 'オンライン', { timeout: 15000 });
    assert.equal(await lampText(pageA, 'cloud-lamp'), 'オンライン');
    assert.equal(dorvik.readJson('settings.json').host, operating.url);
    await hideToast(pageA);

    // The second console follows to the status page too.
    await pageB.goto(`${ORIGIN}/dorvik`);
    await waitFor('server lamp B', async () => (await lampText(pageB, 'server-lamp')) === 'オンライン', { timeout: 15000 });
  });

  test('a refused backup shows the failure toast with the reason, and it stays', async () => {
    for (const page of [pageA, pageB]) {
      await page.getByTestId('backup-cloud').click();
      await confirm(page, 'バックアップをダウンロードします。よろしいですか？', 'ダウンロード');
      const reason = await toast(page, '× バックアップをダウンロードできませんでした', 'error', ACTION);
      assert.equal(reason, BACKUP_REFUSED);
      await toastSettled(page);
      await apart(page, '[data-testid="toast"]', '[data-testid="mode-emergency"]');
      await apart(page, '[data-testid="toast"]', '[data-testid="header"]');
    }
    assert.deepEqual(fs.readdirSync(backupDir), [], 'no backup file claimed');
    await shot(pageA, 'failure-toast-light');
    await shot(pageB, 'failure-toast-dark');
    // A failure toast stays past the 6 seconds of a success toast.
    await pageA.waitForTimeout(7000);
    assert.ok(await pageA.getByTestId('toast').isVisible());
    for (const page of [pageA, pageB]) await hideToast(page);
  });

  test("a failing start shows the reason and podman's error text in the log pane", async () => {
    await pageA.getByTestId('select-local').click();
    await confirm(pageA, '応急措置環境をローカルに切り替えます、よろしいですか？', '切り替える');
    await toast(pageA, '✔︎ 応急措置環境をローカルに切り替えました');
    await hideToast(pageA);
    podman.setOutcomes({ 'machine start': { exit: 125, stderr: PODMAN_ERROR } });
    await pageA.getByTestId('startvm').click();
    await confirm(pageA, '仮想環境を開始します。よろしいですか？', '起動');
    const reason = await toast(pageA, '× 仮想環境を起動できませんでした', 'error', ACTION);
    assert.ok(reason.length > 0, 'the failure says why');
    await waitFor('podman error text in the log pane', async () => (await pageA.getByTestId('log').inputValue()).includes(PODMAN_ERROR), {
      timeout: 10000,
    });
    await hideToast(pageA);
    podman.setOutcomes(null);
  });

  test('Dorvik killed with pages open: banner within 3 s, unknown lamps, no actions, a switch fails', async () => {
    const diffPage = await openPage(light.context, '/diff');
    await diffPage.getByTestId('lamp-src').waitFor(); // the page is running, its stream open
    await pageA.getByTestId('mode-emergency').click(); // the question is open when Dorvik dies
    await pageA.getByTestId('confirm').waitFor();

    const killedAt = Date.now();
    await dorvik.kill();
    for (const page of [pageA, pageB, diffPage]) {
      await page.getByTestId('lost-banner').waitFor({ timeout: 3000 });
    }
    console.log(`# lost-connection banner shown ${Date.now() - killedAt} ms after the kill`);
    for (const page of [pageA, pageB]) {
      for (const id of ['server-lamp', 'cloud-lamp', 'backupdir-lamp']) assert.equal(await lampText(page, id), '不明', id);
      for (const id of ACTION_BUTTONS) assert.equal(await page.getByTestId(id).isEnabled(), false, id);
      for (const id of ['startvm', 'buildvm']) assert.equal(await page.getByTestId(id).isEnabled(), false, id);
    }
    await shot(pageB, 'lost-banner-dark');

    await confirm(
      pageA,
      [
        '応急措置モードに切り替えます。',
        '応急運用を開始する前に管理連番を確認して必要であれば更新してください。',
        'また、管理連番を確認後、周辺連携システムも応急環境へ接続する場合は担当者へご連絡ください。',
      ].join('\n'),
      '切り替える',
    );
    const reason = await toast(pageA, '× モードを切り替えられませんでした', 'error');
    assert.equal(reason, UNREACHABLE);
    assert.equal(await pageA.getByTestId('header').getAttribute('data-mode'), 'normal', 'the header keeps the stored mode');
    assert.equal(await pageA.getByTestId('mode-label').innerText(), '運用環境使用中');
    await toastSettled(pageA);
    await apart(pageA, '[data-testid="toast"]', '[data-testid="lost-banner"]');
    await shot(pageA, 'lost-banner-light');
    await hideToast(pageA);

    // Changed while Dorvik was down: only a resync can show it.
    dorvik.writeJson('settings.json', { ...dorvik.readJson('settings.json'), dorvikmode: 'emergency' });
    await dorvik.start(podman.env());
    for (const page of [pageA, pageB, diffPage]) {
      await page.getByTestId('lost-banner').waitFor({ state: 'detached', timeout: 20000 });
    }
    for (const page of [pageA, pageB]) {
      await waitFor('mode resynced', async () => (await page.getByTestId('mode-label').innerText()) === '応急措置環境使用中', { timeout: 15000 });
      await waitFor('lamp resynced', async () => (await lampText(page, 'server-lamp')) === 'オンライン', { timeout: 15000 });
      assert.equal(await page.getByTestId('mode-recovered').isEnabled(), true);
    }
    await waitFor('diff resynced', async () => (await diffPage.getByTestId('header').getAttribute('data-mode')) === 'emergency', { timeout: 15000 });
    await diffPage.close();
  });
});
