import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeKestrum, stubRelay, type FakeState } from '$lib/kestrum-api/fake-kestrum';
import { DAY, disease, healthInsurance, medical, patient, voucher } from '$lib/kestrum-api/fixtures';
import { ApiClient } from '$lib/kestrum-api/operations';
import { REASONS } from './rows';
import { DiffTool, failureAdvice } from './tool';

let progress: string[];
let panel: string[][];
let online: boolean;

function tool(srcState: Partial<FakeState>, dstState: Partial<FakeState>) {
  const s = new FakeKestrum(srcState);
  const d = new FakeKestrum(dstState);
  stubRelay(s, d);
  const notify = (...a: string[]) => void panel.push(a);
  const t = new DiffTool(new ApiClient('src', notify), new ApiClient('dst', notify), {
    online: () => online,
    showProgress: (m) => progress.push(m),
    hideProgress: () => progress.push('<hide>'),
    notify,
    panelsShown: () => panel.length,
    lastPanel: () => {
      const last = panel.at(-1);
      return last && { title: last[0], message: last[1], kind: last[2] as 'failed' };
    },
    now: () => new Date('2024-05-13T15:04:05'),
  });
  return { s, d, t };
}

beforeEach(() => {
  progress = [];
  panel = [];
  online = true;
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

// A prepared day: a known patient with two visits (a repeat visit, then another), a new
// patient on a first visit, a patient locked in the destination, and one already copied.
function day() {
  const known = patient('00012', '日本　太郎');
  const fresh = patient('00020', '山田　花子', { FirstVisit_Date: DAY });
  const locked = patient('00030', '佐藤　一郎');
  const done = patient('00040', '鈴木　二郎');
  const src: Partial<FakeState> = {
    patients: [known, fresh, locked, done],
    diseases: { '00012': [disease('01', '高血圧症')], '00020': [disease('01', '感冒'), disease('10', '打撲')] },
    vouchers: [
      voucher('00012', '0000101', { Update_Time: '09:00:00' }),
      voucher('00020', '0000102', { Update_Time: '09:10:00', Medical_Information: medical(true) }),
      voucher('00012', '0000103', { Update_Time: '10:00:00', Sequential_Number: '2' }),
      voucher('00030', '0000104', { Update_Time: '10:10:00' }),
      voucher('00040', '0000105', { Update_Time: '10:20:00' }),
    ],
  };
  const dst: Partial<FakeState> = {
    patients: [known, locked, done].map((p) => ({ ...p, HealthInsurance_Info: [healthInsurance({ Insurance_CheckDate: '2023-12-01' })] })),
    vouchers: [voucher('00040', '0000900')],
    locks: [{ Lock_Patient_ID: '00030', Lock_Karte_Uid: 'other-terminal' }],
  };
  return { src, dst };
}

describe('reloading the list', () => {
  it('shows its progress, builds the rows with their reasons and sets the list time', async () => {
    const { src, dst } = day();
    const { t } = tool(src, dst);
    await t.reload();
    const { rows, listTime } = get(t.state);
    expect(rows.map((r) => [r.Patient_ID, r.src.invoiceNumber, r.isCopyTarget, r.reasonForDisabled])).toEqual([
      ['00012', '0000101', true, ''],
      ['00020', '0000102', true, ''],
      ['00012', '0000103', false, REASONS.earlierNotCopied],
      ['00030', '0000104', false, REASONS.locked],
      ['00040', '0000105', false, REASONS.alreadyCopied],
    ]);
    expect(rows[1].src.visitState).toBe(1);
    expect(rows[3].dst.locked).toBe(true);
    expect(listTime).toBe('15:04:05');
    expect(progress).toEqual([
      'リストの内容を再読み込み中',
      'リストの内容を再読み込み中\n(来院情報)',
      'リストの内容を再読み込み中\n(排他ロック)',
      'リストの内容を再読み込み中\n(1/4)',
      'リストの内容を再読み込み中\n(2/4)',
      'リストの内容を再読み込み中\n(3/4)',
      'リストの内容を再読み込み中\n(4/4)',
      '<hide>',
    ]);
  });

  it('keeps the selection unless told not to', async () => {
    const { src, dst } = day();
    const { t } = tool(src, dst);
    await t.reload();
    t.select(2);
    await t.reload();
    expect(get(t.state).rows.map((r) => r.checked)).toEqual([false, false, true, false, false]);
    await t.setDate(DAY);
    expect(get(t.state).rows.some((r) => r.checked)).toBe(false);
  });

  it('stops with the failed panel when a lock list has no answer', async () => {
    const { src, dst } = day();
    const { t } = tool(src, dst);
    await t.reload();
    stubRelay(new FakeKestrum(src), new FakeKestrum(dst), { down: new Set(['dst']) });
    await t.reload();
    expect(panel).toEqual([['エラー', 'リストの更新に失敗', 'failed']]);
    expect(get(t.state).rows).toHaveLength(5);
    expect(progress.at(-1)).toBe('<hide>');
  });

  it('marks both rows of a treatment over several departments', async () => {
    const { src, dst } = day();
    src.vouchers!.push(voucher('00012', '0000106', { Department_Code: '10', Department_Name: '外科', Update_Time: '10:00:00', Main_Invoice_Number: '0000103' }));
    const { s, t } = tool(src, dst);
    await t.reload();
    const rows = get(t.state).rows;
    expect(rows.filter((r) => r.hasMultiSinryo).map((r) => r.src.invoiceNumber)).toEqual(['0000103', '0000106']);
    expect(rows.find((r) => r.src.invoiceNumber === '0000103')!.reasonForDisabled).toBe(REASONS.multiSinryo);
    expect(progress).toContain('リストの内容を再読み込み中\n複数科・保険のチェック中');
    expect(s.openEdits()).toEqual([]);
  });

  it('does nothing offline', async () => {
    const { src, dst } = day();
    const { s, t } = tool(src, dst);
    online = false;
    await t.reload();
    await t.refreshLocks();
    await t.compare();
    expect(await t.copy('')).toBe(false);
    expect(s.requests).toEqual([]);
    expect(progress).toEqual([]);
  });
});

describe('copying', () => {
  it('copies a new patient: registration, diseases, treatment; the row is then done and compared', async () => {
    const { src, dst } = day();
    const { s, d, t } = tool(src, dst);
    await t.reload();
    t.select(1);
    progress = [];
    expect(await t.copy('')).toBe(true);
    expect(progress.slice(0, 6)).toEqual([
      '排他ロックの情報更新',
      '<hide>',
      'コピー開始',
      '【00020 山田　花子】\n患者登録情報をコピー中',
      '【00020 山田　花子】\n病名情報をコピー中',
      '【00020 山田　花子】\n診療情報をコピー中',
    ]);
    expect(d.patient('00020')?.WholeName).toBe('山田　花子');
    expect(d.state.diseases['00020']).toHaveLength(2);
    expect(d.vouchersOf('00020')).toHaveLength(1);
    const { rows, comparison } = get(t.state);
    const copied = rows.find((r) => r.Patient_ID === '00020')!;
    expect(copied).toMatchObject({ checked: true, isCopyTarget: false, reasonForDisabled: REASONS.alreadyCopied });
    expect(comparison?.label).toBe('【00020 山田　花子】の比較結果');
    expect(comparison?.boxes.map((b) => b.title)).toEqual(['【患者情報】', '【病名】', '【診療行為】']);
    expect(panel).toEqual([['コピー完了', '【00020 山田　花子】\n運用環境へコピーしました：患者登録・病名・診療情報', 'success']]);
    for (const f of [s, d]) expect(f.openEdits()).toEqual([]);
  });

  it('refuses a row that is not copyable and sends nothing to the destination', async () => {
    const { src, dst } = day();
    const { d, t } = tool(src, dst);
    await t.reload();
    t.select(2);
    const before = d.requests.length;
    expect(await t.copy('')).toBe(false);
    expect(panel).toEqual([['コピー不可', `00012 日本　太郎\n${REASONS.earlierNotCopied}`, 'warn']]);
    expect(d.requests.length).toBe(before);
  });

  it('shows the error panel for an E… answer mid-copy, reloads, and leaves no open edit', async () => {
    const { src, dst } = day();
    dst.rules = [{ path: '/medical/stage2', request_number: '03', result: 'E30', message: '算定エラー', detail1: '初診料が算定できません' }];
    const { s, d, t } = tool(src, dst);
    await t.reload();
    t.select(0);
    expect(await t.copy('')).toBe(false);
    // The server's message, then the outcome: the diseases were written before the failure.
    expect(panel).toEqual([
      ['エラー', '算定エラー\n初診料が算定できません', 'failed'],
      [
        'エラー',
        '【00012 日本　太郎】\n算定エラー\n初診料が算定できません\n\n' +
          '書き込み済み：病名（運用環境に残っています）\n未完了：診療情報\n' +
          '次の手順：運用環境で書き込み済みの内容を確認し、エラーの原因を取り除いてから、もう一度コピーしてください。',
        'failed',
      ],
    ]);
    expect(d.vouchersOf('00012')).toHaveLength(0);
    expect(get(t.state).rows[0].isCopyTarget).toBe(true);
    for (const f of [s, d]) expect(f.openEdits()).toEqual([]);
    expect(d.state.locks).toEqual([{ Lock_Patient_ID: '00030', Lock_Karte_Uid: 'other-terminal' }]);
  });

  it('reports a treatment step that failed without a server message, and releases the edit', async () => {
    const { src, dst } = day();
    const { s, d, t } = tool(src, dst);
    await t.reload();
    t.select(0);
    const relay = globalThis.fetch;
    vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
      const item = JSON.parse(String(init.body));
      if (item.target === 'dst' && String(item.url).startsWith('/medical/stage2')) {
        return new Response(JSON.stringify('{"error":"Error response: 502"}'), { status: 502 });
      }
      return relay(url, init);
    });
    expect(await t.copy('')).toBe(false);
    expect(panel[0]).toEqual(['エラー', '診療情報のコピーに失敗', 'failed']);
    expect(panel.slice(1)).toEqual([['エラー', expect.stringMatching(/^【00012 日本　太郎】\n診療情報のコピーに失敗\n\n書き込み済み：病名/), 'failed']]);
    expect(d.vouchersOf('00012')).toHaveLength(0);
    for (const f of [s, d]) expect(f.openEdits()).toEqual([]);
  });

  it('reports a refused registration with the server message', async () => {
    const { src, dst } = day();
    dst.rules = [{ path: '/patient/register', result: 'E01', message: '登録できません' }];
    const { t } = tool(src, dst);
    await t.reload();
    t.select(1);
    expect(await t.copy('')).toBe(false);
    expect(panel).toEqual([
      ['エラー', '患者登録のコピーに失敗\n登録できません', 'failed'],
      [
        'エラー',
        '【00020 山田　花子】\n患者登録のコピーに失敗\n登録できません\n\n' +
          '書き込み済み：なし（運用環境は変更されていません）\n未完了：患者登録\n' +
          '次の手順：エラーの原因を取り除いてから、もう一度コピーしてください。',
        'failed',
      ],
    ]);
  });

  it('says that the registration is in and the diseases may be partly in when the disease step fails', async () => {
    const { src, dst } = day();
    // The new patient is registered, then the first disease registration is refused.
    dst.rules = [{ path: '/disease/register', result: 'E10', message: '病名が登録できません', times: 1 }];
    const { d, t } = tool(src, dst);
    await t.reload();
    t.select(1);
    expect(await t.copy('')).toBe(false);
    const last = panel.at(-1)!;
    expect(last[0]).toBe('エラー');
    expect(last[1]).toContain('書き込み済み：患者登録（運用環境に残っています）');
    expect(last[1]).toContain('病名は一部の診療科だけ書き込まれている場合があります。');
    expect(last[1]).toContain('未完了：病名');
    expect(d.patient('00020')?.WholeName).toBe('山田　花子');
    expect(d.vouchersOf('00020')).toHaveLength(0);
  });

  it('carries a panel of the reload after the copy into the outcome instead of covering it', async () => {
    const { src, dst } = day();
    const { t } = tool(src, dst);
    await t.reload();
    t.select(0);
    const relay = globalThis.fetch;
    let copied = false;
    vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
      const item = JSON.parse(String(init.body));
      if (item.target === 'dst' && String(item.url).startsWith('/medical/stage3') && String(init.body).includes('Finish')) copied = true;
      // After the copy the lock lists fail: the reload reports it.
      if (copied && String(item.url).startsWith('/lock')) return new Response('', { status: 502 });
      return relay(url, init);
    });
    expect(await t.copy('')).toBe(true);
    const last = panel.at(-1)!;
    expect(last[0]).toBe('コピー完了');
    expect(last[1]).toMatch(/^【00012 日本　太郎】\n運用環境へコピーしました：病名・診療情報\n\nエラー：/);
  });

  it('sends the off-hours class with the treatment', async () => {
    const { src, dst } = day();
    const { d, t } = tool(src, dst);
    await t.reload();
    t.select(0);
    expect(await t.copy('8')).toBe(true);
    expect(d.calls('/medical/stage2', '02')[0].Diagnosis_Information.Medical_OffTime).toBe('8');
  });
});

describe('comparing', () => {
  it('refuses a patient locked on either side', async () => {
    const { src, dst } = day();
    const { d, t } = tool(src, dst);
    await t.reload();
    t.select(3);
    await t.compare();
    expect(panel).toEqual([['比較不可', '他端末で使用中なので比較できません', 'warn']]);
    expect(d.calls('/patient/get').length).toBe(4); // only the reload's reads, one per patient
    expect(get(t.state).comparison).toBeNull();
  });

  it('compares patient, diseases and treatment with labels, hiding the edit ids', async () => {
    const { src, dst } = day();
    const { t } = tool(src, dst);
    await t.reload();
    t.select(4);
    progress = [];
    await t.compare();
    const c = get(t.state).comparison!;
    const [p, dis, tr] = c.boxes;
    expect(p.rows).toEqual([{ item: '確認日', left: '2024-04-01', right: '2023-12-01', marked: false }]);
    expect(dis.note).toBe('比較できません');
    expect(tr.rows.find((r) => r.item === '伝票番号')).toEqual({ item: '伝票番号', left: '0000105', right: '0000900', marked: false });
    expect(tr.rows.some((r) => /Uid|Information_(Date|Time)/.test(r.item))).toBe(false);
    expect(progress).toEqual([
      '排他ロックの情報更新',
      '<hide>',
      '【00040 鈴木　二郎】\n比較データ準備中(患者情報)',
      '【00040 鈴木　二郎】\n比較データ準備中(病名)',
      '【00040 鈴木　二郎】\n比較データ準備中(診療行為)',
      '<hide>',
    ]);
  });

  it('marks a different billed amount', async () => {
    const { src, dst } = day();
    const other = voucher('00040', '0000900');
    other.Cd_Information.Cd_Information2.Old_Money_Information.Old_Ac_Money = '999';
    dst.vouchers = [other];
    const { t } = tool(src, dst);
    await t.reload();
    t.select(4);
    await t.compare();
    const rows = get(t.state).comparison!.boxes[2].rows;
    expect(rows.filter((r) => r.marked)).toEqual([{ item: '前回請求額', left: '480', right: '999', marked: true }]);
  });
});

describe('the advice after a failed copy', () => {
  it.each([
    [{ ok: false, written: [], failedStep: 'treatment' as const }, ['書き込み済み：なし（運用環境は変更されていません）', '未完了：診療情報', '次の手順：エラーの原因を取り除いてから、もう一度コピーしてください。']],
    [
      { ok: false, written: ['患者登録', '病名'], failedStep: 'treatment' as const },
      ['書き込み済み：患者登録・病名（運用環境に残っています）', '未完了：診療情報', '次の手順：運用環境で書き込み済みの内容を確認し、エラーの原因を取り除いてから、もう一度コピーしてください。'],
    ],
    [
      { ok: false, written: [], failedStep: 'diseases' as const },
      [
        '書き込み済み：なし（運用環境は変更されていません）',
        '病名は一部の診療科だけ書き込まれている場合があります。',
        '未完了：病名',
        '次の手順：運用環境で書き込み済みの内容を確認し、エラーの原因を取り除いてから、もう一度コピーしてください。',
      ],
    ],
  ])('%j', (outcome, lines) => {
    expect(failureAdvice(outcome).split('\n')).toEqual(lines);
  });
});
