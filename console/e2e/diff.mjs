// End-to-end run of the difference copy tool (/diff) in Debian's Chromium against the real
// dorvikkestrum in recovery mode, relaying POST /api to two fake Kestrum servers that hold
// a prepared day: the cloud first-aid server (source) and the operating server.
//
//   DORVIK_BIN=<build>/dorvikkestrum DORVIK_FAKE_KESTRUM=<build>/tests/fakes/kestrum/fake_kestrum \
//   DORVIK_SHOTS=<build>/console-shots node e2e/diff.mjs
//
// What was written is read back from the fakes (GET /fake/xml/state).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromiumPath, launch } from './browser.mjs';
import { Dorvik, ORIGIN, waitFor } from './dorvik.mjs';
import { age, DAY, numbers, OPERATING, SOURCE } from './day.mjs';
import { FakeKestrum } from './fakes.mjs';

const BUILD = path.resolve('../build');
const BIN = process.env.DORVIK_BIN || path.join(BUILD, 'dorvikkestrum');
const FAKE_KESTRUM = process.env.DORVIK_FAKE_KESTRUM || path.join(BUILD, 'tests/fakes/kestrum/fake_kestrum');
const SHOTS = process.env.DORVIK_SHOTS || path.join(os.tmpdir(), 'dorvik-console-shots');
const STEP = 60000; // a reload or copy: a few dozen relayed requests

// --- helpers -----------------------------------------------------------------------------

async function xmlState(fake, state) {
  if (state === undefined) return (await fetch(`${fake.url}/fake/xml/state`)).json();
  const res = await fetch(`${fake.url}/fake/xml/state`, { method: 'POST', body: JSON.stringify(state) });
  assert.equal(res.status, 200);
}

async function xmlRules(fake, rules) {
  const res = await fetch(`${fake.url}/fake/xml/rules`, { method: 'POST', body: JSON.stringify(rules) });
  assert.equal(res.status, 200);
}

async function noOpenEdit(fake, keep = []) {
  const s = await xmlState(fake);
  assert.deepEqual(s.edits, []);
  assert.deepEqual(s.locks.map((l) => l.Lock_Patient_ID), keep);
}

async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.waitForTimeout(400); // the panel slides
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true });
}

// The rows as the table shows them: [patient, copyable mark, source name, destination name,
// the reason it cannot be copied].
async function rows(page) {
  return page.getByTestId('visit-row').evaluateAll((trs) =>
    trs.map((tr) => [tr.dataset.patient, tr.querySelector('[data-testid=copyable]').textContent.trim(), tr.querySelector('[data-testid=src-name]').textContent, tr.querySelector('[data-testid=dst-name]').textContent, tr.querySelector('[data-testid=reason]').textContent]),
  );
}

async function idle(page) {
  await page.getByTestId('progress').waitFor({ state: 'detached', timeout: STEP });
}

async function panelShows(page, title, kind, timeout = STEP) {
  const panel = page.getByTestId('panel');
  await waitFor(`panel ${title}`, async () => (await panel.getAttribute('class')).includes('visible') && (await page.getByTestId('panel-title').innerText()) === title, { timeout });
  assert.equal(await panel.getAttribute('data-kind'), kind);
  return page.getByTestId('panel-message').innerText();
}

async function hidePanel(page) {
  await page.getByTestId('panel').click();
  await waitFor('panel hidden', async () => !(await page.getByTestId('panel').getAttribute('class')).includes('visible'));
}

let dorvik;
let source;
let operating;
let browser;
let page;

before(async () => {
  for (const [what, file] of [['dorvikkestrum', BIN], ['fake_kestrum', FAKE_KESTRUM]]) {
    assert.ok(fs.existsSync(file), `no ${what} at ${file}: build it first`);
  }
  assert.ok(chromiumPath(), 'Debian chromium not found (apt-get install chromium fonts-noto-cjk)');
  dorvik = new Dorvik(BIN);
  source = new FakeKestrum(FAKE_KESTRUM, { answers: [`GET /dorvik/status 200 ${numbers('00000106', '0000000050')}`], record: dorvik.file('facloud.requests') });
  operating = new FakeKestrum(FAKE_KESTRUM, { answers: [`GET /dorvik/status 200 ${numbers('00000900', '0000000040')}`], record: dorvik.file('operating.requests') });
  await source.start();
  await operating.start();
  await xmlState(source, SOURCE);
  await xmlState(operating, OPERATING);
  const backup = dorvik.file('backup');
  fs.mkdirSync(backup);
  dorvik.writeJson('settings.json', {
    host: operating.url,
    fatype: 'facloud',
    facloud: source.url,
    falocal: '',
    backuppath: backup,
    apikey: 'apikey-secret',
    user: 'tolva',
    pass: 'tolva-secret',
    vmmemory: 2,
    vmstorage: 20,
    dorvikmode: 'recovery',
  });
  await dorvik.start();
  browser = await launch({ colorScheme: 'light', viewport: { width: 1400, height: 1000 } });
  page = await browser.context.newPage();
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  await page.goto(`${ORIGIN}/diff`);
});

after(async () => {
  await browser?.close();
  await source?.stop();
  await operating?.stop();
  await dorvik?.stop();
});

describe('the difference copy tool against the real server', { concurrency: false }, () => {
  test('the list shows the day of both sides with copyable marks and reasons', async () => {
    await waitFor('list loaded', async () => (await page.getByTestId('list-time').count()) === 1, { timeout: STEP });
    await idle(page);
    assert.equal(await page.getByTestId('lamp-src').innerText(), 'オンライン');
    assert.equal(await page.getByTestId('lamp-dst').innerText(), 'オンライン');
    assert.equal(await page.getByTestId('serials-src').innerText(), '【外来伝票】106【患者連番】50');
    assert.equal(await page.getByTestId('serials-dst').innerText(), '【外来伝票】900【患者連番】40');
    assert.match(await page.getByTestId('env-src').innerText(), /クラウド応急処置環境/);
    assert.equal(await page.getByTestId('recovery-note').count(), 0);
    assert.deepEqual(await rows(page), [
      ['00012', '◯', '日本　太郎(' + age('1980-06-01') + ')', '日本　太郎(' + age('1980-06-01') + ')', ''],
      ['00020', '◯', '山田　花子(' + age('1980-06-01') + ')（初回）', '', ''],
      ['00030', '', '佐藤　一郎(' + age('1980-06-01') + ')', '佐藤　一郎(' + age('1980-06-01') + ')（使用中）', '患者が他端末で使用中です'],
      ['00040', '', '鈴木　二郎(' + age('1980-06-01') + ')', '鈴木　二郎(' + age('1980-06-01') + ')', 'コピー先にすでに診療履歴がある'],
      ['00050', '', '高橋　三郎(' + age('1980-06-01') + ')', '', 'コピー元は再診だがコピー先に患者がいない'],
      ['00012', '', '日本　太郎(' + age('1980-06-01') + ')', '日本　太郎(' + age('1980-06-01') + ')', '時系列的に前の診療のコピーが済んでいない'],
    ]);
    assert.equal(await page.getByTestId('copyable-count').innerText(), 'コピー可 2 件');
    assert.match(await page.getByTestId('dst-name').nth(2).getAttribute('class'), /\berr\b/);
    await shot(page, 'diff-list');
  });

  test('a row that is not copyable answers "コピー不可" with its reason and sends nothing', async () => {
    const before = operating.requests().filter((r) => r.path.startsWith('/api/patient/register') || r.path.startsWith('/api/medical/')).length;
    await page.getByTestId('visit-row').nth(4).click();
    await page.getByTestId('copy').click();
    assert.equal(await panelShows(page, 'コピー不可', 'warn'), '00050 高橋　三郎\nコピー元は再診だがコピー先に患者がいない');
    await hidePanel(page);
    const afterCount = operating.requests().filter((r) => r.path.startsWith('/api/patient/register') || r.path.startsWith('/api/medical/')).length;
    assert.equal(afterCount, before);
  });

  test('a patient locked on one side cannot be compared', async () => {
    await page.getByTestId('visit-row').nth(2).click();
    await page.getByTestId('compare').click();
    assert.equal(await panelShows(page, '比較不可', 'warn'), '他端末で使用中なので比較できません');
    assert.equal(await page.getByTestId('comparison').count(), 0);
    await hidePanel(page);
  });

  test('copying a visit writes registration, diseases and treatment into the operating server', async () => {
    await page.getByTestId('visit-row').nth(1).click(); // the new patient's first visit
    await page.getByTestId('offhours').check();
    await page.getByTestId('offhours-class').selectOption('1');
    await page.getByTestId('copy').click();
    await page.getByTestId('comparison').waitFor({ timeout: STEP });
    await idle(page);
    assert.equal(await panelShows(page, 'コピー完了', 'success'), '【00020 山田　花子】\n運用環境へコピーしました：患者登録・病名・診療情報');

    const s = await xmlState(operating);
    const p = s.patients.find((x) => x.Patient_ID === '00020');
    assert.equal(p.WholeName, '山田　花子');
    assert.deepEqual(p.Occupation, { Data: '01', Name: '会社員' });
    assert.equal(p.FirstVisit_Date, DAY);
    assert.deepEqual(p.HealthInsurance_Info.map((h) => [h.InsuranceProvider_Number, h.InsuranceProvider_Id]), [['06132013', '1']]);
    assert.deepEqual(s.diseases['00020'].map((d) => d.Disease_Name), ['急性上気道炎']);
    const written = s.vouchers.filter((v) => v.Patient_ID === '00020');
    assert.equal(written.length, 1);
    assert.equal(written[0].Department_Code, '01');
    assert.equal(written[0].Medical_Information.OffTime, '1');
    assert.deepEqual(written[0].Medical_Information.Medical_Info.map((m) => m.Medical_Class), ['110', '210']);
    await noOpenEdit(operating, ['00030']);
    await noOpenEdit(source);

    // The list reloaded: the row is done, and its comparison is shown.
    const after = await rows(page);
    assert.equal(after[1][1], '');
    assert.equal(after[1][4], 'コピー先にすでに診療履歴がある');
    assert.match(await page.getByTestId('comparison').locator('h2').innerText(), /^【00020 山田　花子】の比較結果$/);
    const boxes = page.getByTestId('compare-box');
    assert.equal(await boxes.count(), 3);
    // Only the insurance check date differs: the operating server wrote it today.
    assert.deepEqual(await boxes.nth(0).getByTestId('compare-row').allInnerTexts(), [`確認日\t2024-04-01\t${DAY}`]);
    assert.match(await boxes.nth(1).innerText(), /違いはありません/);
    assert.match(await boxes.nth(2).innerText(), /伝票番号/);
    assert.equal(await boxes.nth(2).locator('th').nth(1).innerText(), 'クラウド応急処置環境');
    await shot(page, 'diff-compare');
  });

  test('the known patient: diseases of two departments go as two registrations', async () => {
    const rowsBefore = await rows(page);
    const index = rowsBefore.findIndex((r) => r[0] === '00012' && r[1] === '◯');
    await page.getByTestId('visit-row').nth(index).click();
    await page.getByTestId('offhours').uncheck();
    await page.getByTestId('copy').click();
    await page.getByTestId('comparison').waitFor({ timeout: STEP });
    await idle(page);
    const registrations = operating.requests().filter((r) => r.path === '/api/disease/register').length;
    assert.equal(registrations, 1 + 2);
    const s = await xmlState(operating);
    assert.deepEqual(s.diseases['00012'].map((d) => `${d.Department_Code} ${d.Disease_Name}`).sort(), ['01 急性上気道炎', '01 高血圧症', '10 打撲']);
    assert.equal(s.vouchers.filter((v) => v.Patient_ID === '00012').length, 1);
    await noOpenEdit(operating, ['00030']);
    // The second visit of the day is now the copyable one.
    const after = await rows(page);
    assert.deepEqual(after.filter((r) => r[0] === '00012').map((r) => r[1]), ['', '◯']);
  });

  test('an E… answer in the middle of a copy shows the error panel and leaves no open edit', async () => {
    await xmlRules(operating, [{ path: '/medical/stage2', request_number: '03', result: 'E30', message: '算定エラーがあります', detail1: '再診料が算定できません', times: 1 }]);
    const list = await rows(page);
    const index = list.findIndex((r) => r[0] === '00012' && r[1] === '◯');
    await page.getByTestId('visit-row').nth(index).click();
    await page.getByTestId('copy').click();
    await idle(page);
    // The server's message, then what the failed copy left in the operating environment.
    const message = await panelShows(page, 'エラー', 'failed');
    assert.match(message, /^【00012 日本　太郎】\n算定エラーがあります\n再診料が算定できません\n\n書き込み済み：病名（運用環境に残っています）\n未完了：診療情報\n次の手順：/);
    await shot(page, 'diff-error');
    await noOpenEdit(operating, ['00030']);
    await noOpenEdit(source);
    const s = await xmlState(operating);
    assert.equal(s.vouchers.filter((v) => v.Patient_ID === '00012').length, 1, 'nothing written');
    const after = await rows(page);
    assert.deepEqual(after.filter((r) => r[0] === '00012').map((r) => r[1]), ['', '◯'], 'still copyable after the reload');
  });

  test('a change of the first-aid type clears the list with a notice', async () => {
    assert.ok((await page.getByTestId('visit-row').count()) > 0);
    const settings = dorvik.readJson('settings.json');
    const res = await fetch(`${ORIGIN}/settings`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ ...settings, fatype: 'falocal' }),
    });
    assert.equal(res.status, 200);
    assert.equal(await panelShows(page, 'お知らせ', 'info', 10000), '対象環境が切り替わったのでリストをクリアしました');
    assert.equal(await page.getByTestId('visit-row').count(), 0);
    assert.equal(await page.getByTestId('list-time').count(), 0);
    assert.match(await page.getByTestId('env-src').innerText(), /ローカル応急処置環境/);
    await shot(page, 'diff-cleared');
  });

  test('the requests reached each fake through the relay, with the account of that server', async () => {
    const src = source.requests().filter((r) => r.path.startsWith('/api/'));
    const dst = operating.requests().filter((r) => r.path.startsWith('/api/'));
    assert.ok(src.length > 10 && dst.length > 10);
    assert.ok(src.some((r) => r.path === '/api/patient/get' && /^id=\d+$/.test(r.query)));
    assert.ok(dst.every((r) => r.method === 'GET' || r.headers.some(([k, v]) => k.toLowerCase() === 'content-type' && v === 'application/xml')));
  });
});
