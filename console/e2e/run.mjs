// End-to-end run of the console in Debian's Chromium against the real dorvikkestrum, with
// fake Kestrum servers for the three environments and the fake podman.
//
//   DORVIK_BIN=<build>/dorvikkestrum DORVIK_FAKE_KESTRUM=<build>/tests/fakes/kestrum/fake_kestrum \
//   DORVIK_FAKE_PODMAN_BIN=<build>/tests/fakes/podman/bin DORVIK_SHOTS=<build>/console-shots \
//   node e2e/run.mjs
//
// Status events come from the server itself: its status timer probes the fakes every 20
// seconds and pushes the record to every console, and its actions push their progress.
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launch } from './browser.mjs';
import { Dorvik, ORIGIN, waitFor } from './dorvik.mjs';
import { backupFolder, FakeKestrum, FakePodman } from './fakes.mjs';
import { confirm, hideToast, needPrograms, openPage as openPageIn, shot as shotIn, toast } from './pages.mjs';

const BUILD = path.resolve('../build');
const BIN = process.env.DORVIK_BIN || path.join(BUILD, 'dorvikkestrum');
const FAKE_KESTRUM = process.env.DORVIK_FAKE_KESTRUM || path.join(BUILD, 'tests/fakes/kestrum/fake_kestrum');
const FAKE_PODMAN_BIN = process.env.DORVIK_FAKE_PODMAN_BIN || path.join(BUILD, 'tests/fakes/podman/bin');
const SHOTS = process.env.DORVIK_SHOTS || path.join(os.tmpdir(), 'dorvik-console-shots');
const TICK = 30000; // one status-timer period (20 s), a probe and some slack
const ACTION = 150000; // an action that waits for the local server (5 s steps)

const numbers = (a, b) => JSON.stringify([
  { kanricd: '0041', kanritbl: a },
  { kanricd: '1009', kanritbl: b },
]);

let dorvik;
let podman;
let operating; // fake of the operating environment (host)
let localFA; // fake of the local first-aid server (falocal)
let SETTINGS;
let light; // status page, light preference
let dark; // second console, dark preference
let pageA;
let pageB;
const requests = [];

const shot = (page, name) => shotIn(page, SHOTS, name);

const openPage = (context, pathname) => openPageIn(context, pathname, (r) => requests.push(r));

const lampText = (page, id) => page.getByTestId(id).innerText();

before(async () => {
  needPrograms({ dorvikkestrum: BIN, fake_kestrum: FAKE_KESTRUM, 'fake podman': path.join(FAKE_PODMAN_BIN, 'podman') });
  dorvik = new Dorvik(BIN);
  operating = new FakeKestrum(FAKE_KESTRUM, {
    answers: [`GET /dorvik/status 200 ${numbers('1234', '55')}`],
    record: dorvik.file('operating.requests'),
  });
  localFA = new FakeKestrum(FAKE_KESTRUM, {
    answers: [`GET /dorvik/status 200 ${numbers('1230', '60')}`],
    record: dorvik.file('falocal.requests'),
  });
  await operating.start();
  await localFA.start();

  const backup = backupFolder(dorvik.dir);
  podman = new FakePodman(FAKE_PODMAN_BIN, dorvik.file('podman'));
  // The fake plays a host whose podman works through a podman machine, so the actions run
  // their machine steps too (the native host is covered by the C++ suites and real podman).
  podman.setState({ machine: 'running', image: true, container: 'stopped', volume: backup, host: 'machine' });

  SETTINGS = {
    host: operating.url,
    apikey: 'apikey-secret',
    backupkey: 'backupkey-secret',
    backuppath: backup,
    user: 'tolva',
    pass: 'tolva-secret',
    cert: '',
    certpass: 'cert-secret',
    fatype: 'falocal',
    // An https server outside the cloud whose own certificate cannot be read: "certerr".
    facloud: 'https://127.0.0.1:9',
    selfcert: dorvik.file('missing.p12'),
    falocal: localFA.url,
    vmmemory: 4,
    vmstorage: 20,
    lastfacloud: '2024/05/01 09:30:00',
    lastfalocal: '',
    dorvikmode: 'normal',
  };
  dorvik.writeJson('settings.json', SETTINGS);
  await dorvik.start(podman.env());
  light = await launch({ colorScheme: 'light' });
  dark = await launch({ colorScheme: 'dark' });
});

after(async () => {
  await light?.close();
  await dark?.close();
  await operating?.stop();
  await localFA?.stop();
  const log = dorvik?.log() ?? '';
  await dorvik?.stop();
  // No secret of the settings may reach the log, whatever the pages did.
  for (const key of ['apikey-secret', 'backupkey-secret', 'tolva-secret', 'cert-secret']) {
    assert.ok(!log.includes(key), `${key} leaked into console.log`);
  }
});

describe('console against the real server', { concurrency: false }, () => {
  test('the static tree: entry page, version file, icons and compressed twins', async () => {
    for (const p of ['/dorvik', '/dorvik/setup', '/diff', '/no/such/page']) {
      const res = await fetch(ORIGIN + p);
      assert.equal(res.status, 200);
      const html = await res.text();
      assert.match(html, /<html lang="ja-JP">/);
      assert.match(html, /"\/_app\/immutable\/bundle\.[\w-]+\.js"/); // the whole console in one script
    }
    assert.deepEqual(await (await fetch(`${ORIGIN}/_app/version.json`)).json(), { version: process.env.DORVIK_VERSION });
    for (const p of ['/index.html.gz', '/index.html.br', '/_app/version.json.gz', '/_app/version.json.br']) {
      assert.equal((await fetch(ORIGIN + p)).status, 200, p);
    }
    assert.match((await fetch(`${ORIGIN}/favicon.png`)).headers.get('content-type'), /^image\//);
    assert.match((await fetch(`${ORIGIN}/favicon.ico`)).headers.get('content-type'), /^image\//);
  });

  test('first load of /dorvik (figure)', async () => {
    // A fresh page records, on the page's own clock, when the mode label first appears.
    const page = await light.context.newPage();
    await page.addInitScript(() => {
      new MutationObserver((_, obs) => {
        if (document.querySelector('[data-testid="mode-label"]')) {
          window.__shown = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(`${ORIGIN}/dorvik`);
    await page.getByTestId('mode-label').waitFor();
    const [shown, load] = await page.evaluate(() => [window.__shown, performance.getEntriesByType('navigation')[0].loadEventEnd]);
    console.log(`# first load of /dorvik: status page drawn at ${Math.round(shown)} ms, load event at ${Math.round(load)} ms`);
    assert.ok(shown > 0);
    await page.close({ runBeforeUnload: false });
  });

  test('the page shows the probed status: lamp words, stopped VM, backup rows', async () => {
    pageA = await openPage(light.context, '/dorvik');
    pageB = await openPage(dark.context, '/dorvik');
    for (const page of [pageA, pageB]) {
      await waitFor('first status', async () => (await lampText(page, 'server-lamp')) === 'オンライン', { timeout: TICK });
      assert.equal(await lampText(page, 'cloud-lamp'), '証明書NG');
      assert.match(await page.getByTestId('cloud-lamp').getAttribute('class'), /\berr\b/);
      assert.equal(await lampText(page, 'vm-lamp'), '停止状態');
      assert.match(await page.getByTestId('vm-lamp').getAttribute('class'), /\berr\b/);
      assert.equal(await lampText(page, 'backupdir-lamp'), 'アクセス可能');
    }
    const rows = await pageA.getByTestId('backup-row').allInnerTexts();
    assert.equal(rows.length, 2);
    assert.match(rows[0], /^1\s+latest\.dump \(/);
    await shot(pageA, 'status-normal-light');
    await shot(pageB, 'status-normal-dark');
  });

  test('a failing action shows its failure toast', async () => {
    podman.setOutcomes({ 'machine start': { exit: 125, stderr: 'Error: machine did not start' } });
    await pageA.getByTestId('startvm').click();
    await confirm(pageA, '仮想環境を開始します。よろしいですか？', '起動');
    await toast(pageA, '× 仮想環境を起動できませんでした', 'error', ACTION);
    await hideToast(pageA);
    podman.setOutcomes(null);
    podman.setState({ ...podman.state(), machine: 'running', container: 'stopped' });
  });

  test('start: confirmation, the progress dialog opens and closes, then the success toast', async () => {
    const logBefore = await pageA.getByTestId('log').inputValue();
    await pageA.getByTestId('startvm').click();
    await confirm(pageA, '仮想環境を開始します。よろしいですか？', '起動');
    // Both consoles follow the progress message that the server pushes.
    for (const page of [pageA, pageB]) {
      await page.getByTestId('progress').waitFor({ timeout: TICK });
    }
    assert.equal(await pageA.getByTestId('progress').innerText(), '仮想環境を開始中です');
    await shot(pageA, 'status-progress-light');
    await pageA.getByTestId('progress').waitFor({ state: 'detached', timeout: ACTION });
    await toast(pageA, '✔︎ 仮想環境起動しました', 'success', ACTION);
    await pageB.getByTestId('progress').waitFor({ state: 'detached', timeout: TICK });
    for (const page of [pageA, pageB]) {
      await waitFor('local lamp', async () => (await page.getByTestId('local-lamp').count()) === 1, { timeout: TICK });
      assert.equal(await lampText(page, 'local-lamp'), 'オンライン');
      assert.equal(await page.getByTestId('startvm').count(), 0);
    }
    // The commands' output reaches the log pane as log events.
    const logAfter = await pageA.getByTestId('log').inputValue();
    assert.ok(logAfter.startsWith(logBefore));
    assert.match(logAfter.slice(logBefore.length), /Machine "podman-machine-default" started successfully/);
    const started = podman.calls().map((c) => c.slice(1).join(' ')).filter((c) => c !== 'ps');
    assert.deepEqual(started.slice(-3), ['machine stop', 'machine start', 'start dorvik']);
    await hideToast(pageA);
  });

  test('the lamps follow a status event', async () => {
    // The operating server goes away: the next probe's event turns its lamp red ...
    await operating.stop();
    for (const page of [pageA, pageB]) {
      await waitFor('server down', async () => (await lampText(page, 'server-lamp')) === '利用不可', { timeout: TICK });
      assert.match(await page.getByTestId('server-lamp').getAttribute('class'), /\berr\b/);
    }
    // ... and green again once it is back.
    await operating.start();
    for (const page of [pageA, pageB]) {
      await waitFor('server back', async () => (await lampText(page, 'server-lamp')) === 'オンライン', { timeout: TICK });
    }
  });

  const modes = [
    {
      button: 'mode-emergency',
      to: 'emergency',
      label: '応急措置環境使用中',
      message: [
        '応急措置モードに切り替えます。',
        '応急運用を開始する前に管理連番を確認して必要であれば更新してください。',
        'また、管理連番を確認後、周辺連携システムも応急環境へ接続する場合は担当者へご連絡ください。',
      ],
      toast: '✔︎ 応急措置運用モードに切り替えました',
      enabled: ['mode-recovered'],
    },
    {
      button: 'mode-recovered',
      to: 'recovery',
      label: '復旧措置中',
      message: [
        '復旧措置モードに切り替えます。',
        '運用環境を使用する前に管理連番を確認して必要であれば更新してください。',
        'また、管理連番を確認後、周辺連携システムの担当者へご連絡ください。',
      ],
      toast: '✔︎ 復旧モードに切り替えました',
      enabled: ['mode-complete'],
    },
    {
      button: 'mode-complete',
      to: 'normal',
      label: '運用環境使用中',
      message: [
        '通常運用モードに切り替えます。',
        '運用環境へすべてのデータが反映されていることを確認してください。',
        'よろしければ通常運用モードに切り替えます。',
      ],
      toast: '✔︎ 通常運用モードに切り替えました',
      enabled: ['mode-emergency'],
    },
  ];

  async function enabledModeButtons(page) {
    const out = [];
    for (const id of ['mode-emergency', 'mode-recovered', 'mode-complete']) {
      const b = page.getByTestId(id);
      if ((await b.count()) && (await b.isEnabled())) out.push(id);
    }
    return out;
  }

  async function switchTo(step) {
    await pageA.getByTestId(step.button).click();
    await confirm(pageA, step.message.join('\n'), '切り替える');
    await toast(pageA, step.toast);
    await pageA.getByTestId('toast').click(); // a click hides it at once (and clears the header for screenshots)
    await pageA.getByTestId('toast').waitFor({ state: 'hidden' });
    await waitFor(`settings.json ${step.to}`, () => dorvik.readJson('settings.json').dorvikmode === step.to);
    // Both consoles follow the stored mode through the settings event.
    for (const page of [pageA, pageB]) {
      await waitFor(`${step.label} shown`, async () => (await page.getByTestId('mode-label').innerText()) === step.label);
      assert.deepEqual(await enabledModeButtons(page), step.enabled);
    }
    const stored = dorvik.readJson('settings.json');
    assert.equal(stored.apikey, SETTINGS.apikey, 'the switch saves the whole record');
    assert.equal(stored.lastfacloud, SETTINGS.lastfacloud);
  }

  test('normal → emergency through the dialog, and settings.json follows', async () => {
    assert.deepEqual(await enabledModeButtons(pageA), ['mode-emergency']);
    await switchTo(modes[0]);
    await pageA.getByTestId('warning-lamp').waitFor();
    // In emergency the latest.dump row is framed and step 1 restores the chosen environment.
    const rows = pageA.getByTestId('backup-row');
    assert.match(await rows.nth(0).getAttribute('class'), /framed/);
    assert.doesNotMatch((await rows.nth(1).getAttribute('class')) ?? '', /framed/);
    assert.equal((await pageA.getByTestId('restore-local').textContent()).replace(/\s+/g, ''), '1バックアップから反映');
    await shot(pageA, 'status-emergency-light');
    await shot(pageB, 'status-emergency-dark');
  });

  test('emergency → recovery, then the serial-number dialog keeps numbers from going backwards', async () => {
    await switchTo(modes[1]);
    await shot(pageA, 'status-recovery-light');
    await shot(pageB, 'status-recovery-dark');

    await pageA.getByTestId('server-syskanri').click();
    const dialog = pageA.getByTestId('syskanri-dialog');
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /応急環境の最大伝票番号と患者番号を指定してください/);
    assert.equal(await dialog.getByTestId('syskanri-row').count(), 2);
    const update = dialog.getByTestId('syskanri-update');
    assert.equal(await update.isEnabled(), false, '1234 → 1230 must not be sent');
    await dialog.locator('input.right').first().fill('1240');
    assert.equal(await update.isEnabled(), true);
    await shot(pageA, 'status-syskanri-light');
    await update.click();
    await confirm(pageA, '更新します。よろしいですか？', 'はい');
    await dialog.waitFor({ state: 'detached' });
    // The back end may not be built: any answer counts as updated.
    await toast(pageA, '✔︎ 更新しました');
    // The numbers reach the operating server.
    await waitFor('update_syskanri at the host', () =>
      operating.requests().some((r) => r.method === 'POST' && r.path === '/dorvik/update_syskanri'),
    );
    const post = requests.findLast((r) => r.url.endsWith('/action/updatesyskanri'));
    assert.deepEqual(JSON.parse(post.body), {
      target: SETTINGS.host,
      syskanris: [
        { kanricd: '0041', kanritbl: '00001240' },
        { kanricd: '1009', kanritbl: '0000000060' },
      ],
    });
  });

  test('recovery → normal through the dialog', async () => {
    await switchTo(modes[2]);
  });

  test('a settings save on one page reaches a second open page', async () => {
    await pageB.getByRole('link', { name: '設定' }).click();
    await pageB.waitForURL(`${ORIGIN}/dorvik/setup`);
    const host = pageB.locator('#host');
    await waitFor('settings loaded', async () => (await host.inputValue()) === SETTINGS.host);
    assert.equal(await pageB.locator('#selfcert').count(), 0, 'http host: no own certificate');
    await host.fill('https://192.168.1.20:8443');
    await pageB.locator('#selfcert').waitFor();
    await host.fill('http://192.168.1.20:8000');
    await pageB.locator('#selfcert').waitFor({ state: 'detached' });
    await host.fill(SETTINGS.host);

    await pageB.locator('#vmmemory').fill('10');
    assert.equal(await pageB.getByTestId('vmmemory-value').innerText(), '10GB');
    await pageB.locator('#autodelete').check();
    await pageB.locator('#backuppath').fill('/mnt/nas/dorvik');
    await shot(pageB, 'settings-dark');

    await pageB.getByTestId('save').click();
    await toast(pageB, '✔︎ 登録しました。');
    await waitFor('settings.json saved', () => dorvik.readJson('settings.json').backuppath === '/mnt/nas/dorvik');
    const stored = dorvik.readJson('settings.json');
    assert.equal(stored.vmmemory, 10, 'the slider stores a number');
    assert.equal(stored.autodelete, true);
    assert.equal(stored.dorvikmode, 'normal', 'keys the page does not show travel along');
    assert.equal(stored.lastfacloud, SETTINGS.lastfacloud);
    assert.equal(stored.apikey, SETTINGS.apikey);

    await waitFor('status page follows', async () =>
      (await pageA.getByTestId('backups').innerText()).includes('保存先：/mnt/nas/dorvik'),
    );

    const settingsLight = await openPage(light.context, '/dorvik/setup');
    await waitFor('settings loaded', async () => (await settingsLight.locator('#backuppath').inputValue()) === '/mnt/nas/dorvik');
    await shot(settingsLight, 'settings-light');
    await pageB.getByRole('link', { name: '閉じる' }).click();
    await pageB.waitForURL(`${ORIGIN}/dorvik`);
  });

  test('a console that lost its stream reads the truth again when it comes back', async () => {
    // Changes made while the server is down reach no console as events.
    await dorvik.kill();
    dorvik.writeJson('settings.json', { ...dorvik.readJson('settings.json'), dorvikmode: 'emergency', backuppath: '/mnt/other' });
    await dorvik.start(podman.env());
    for (const page of [pageA, pageB]) {
      await waitFor('resynced', async () => (await page.getByTestId('mode-label').innerText()) === '応急措置環境使用中', { timeout: TICK });
      assert.match(await page.getByTestId('backups').innerText(), /保存先：\/mnt\/other/);
    }
  });

  test('leaving the status page asks first', async () => {
    let asked = '';
    const page = await light.context.newPage();
    await page.goto(`${ORIGIN}/dorvik`);
    await page.getByTestId('mode-label').click(); // the browser asks only after a user gesture
    page.on('dialog', async (d) => {
      asked = d.type();
      await d.accept();
    });
    await page.reload();
    assert.equal(asked, 'beforeunload');
    await page.close({ runBeforeUnload: false });
  });

  test('unknown paths show the error page and /diff its placeholder', async () => {
    const page = await light.context.newPage();
    await page.goto(`${ORIGIN}/no/such/page`);
    await page.getByRole('heading', { name: '404' }).waitFor();
    await page.goto(`${ORIGIN}/diff`);
    await page.getByRole('heading', { name: '差分コピーツール' }).waitFor();
    await page.close();
  });
});
