import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { chooseFAType, FATYPE_FAILED, MODE_FAILED, runAction, switchMode, type ActionName } from './actions';
import { confirmCancel, confirmOk, confirmState, hideToast, toastState } from './dialogs';
import { COPYABLE_KEY } from './diff-record';
import { UNREACHABLE } from './outcome';
import { defaultSettings, defaultStatus, settings, status, storedSettings } from './stores';
import { settle, stubFetch } from './test-support';

beforeEach(() => {
  settings.set(defaultSettings());
  status.set(defaultStatus());
  storedSettings.set(defaultSettings());
});
afterEach(() => {
  vi.unstubAllGlobals();
  hideToast();
  confirmCancel();
});

describe('action confirmations', () => {
  it.each([
    ['startvm', '仮想環境を開始します。よろしいですか？', '起動'],
    ['stopvm', '仮想環境を停止します。よろしいですか？', '停止'],
    ['buildvm', '仮想環境を再構築します。データベースを削除して最新プログラムをインストールします', '再構築'],
    ['restorefalocal', '最新のバックアップから反映します。よろしいですか？', '反映'],
    ['restorefacloud', '最新のバックアップから反映します。よろしいですか？', '反映'],
    ['backupfalocal', 'バックアップをダウンロードします。よろしいですか？', 'ダウンロード'],
    ['backupfacloud', 'バックアップをダウンロードします。よろしいですか？', 'ダウンロード'],
  ] as [ActionName, string, string][])('%s asks %s with OK %s and posts nothing before OK', (name, message, ok) => {
    const calls = stubFetch(() => ({ status: 200 }));
    runAction(name);
    expect(get(confirmState)).toMatchObject({ open: true, message, cancelLabel: 'キャンセル', okLabel: ok });
    expect(calls).toEqual([]);
  });

  it('asks with the text the page gives instead, when it gives one', () => {
    stubFetch(() => ({ status: 200 }));
    runAction('restorefalocal', undefined, '最新のバックアップから反映します。よろしいですか？\n\n反映するバックアップ：latest.dump');
    expect(get(confirmState)).toMatchObject({ message: '最新のバックアップから反映します。よろしいですか？\n\n反映するバックアップ：latest.dump', okLabel: '反映' });
  });
});

describe('action outcome', () => {
  const refused = JSON.stringify('応急措置サーバーがバックアップを返しませんでした（応答 503）');
  it.each([
    ['startvm', 200, '', '✔︎ 仮想環境起動しました', 'success', ''],
    ['startvm', 500, '"waitingForStartingVM err"', '× 仮想環境を起動できませんでした', 'error', 'waitingForStartingVM err'],
    ['stopvm', 200, '', '✔︎ 仮想環境を停止しました', 'success', ''],
    ['stopvm', 500, '"x"', '× 仮想環境を停止できませんでした', 'error', 'x'],
    ['buildvm', 200, '', '✔︎ 仮想環境を再構築しました', 'success', ''],
    ['buildvm', 403, '"forbidden"', '× 仮想環境を再構築できませんでした', 'error', 'forbidden'],
    ['restorefalocal', 200, '', '✔︎ 最新のバックアップから反映しました', 'success', ''],
    ['restorefacloud', 500, '"すでに起動中です。"', '× 最新のバックアップから反映できませんでした', 'error', 'すでに起動中です。'],
    // A backup download is a success only when the server stored a whole file.
    ['backupfalocal', 500, refused, '× バックアップをダウンロードできませんでした', 'error', JSON.parse(refused)],
    ['backupfacloud', 200, '', '✔︎ 最新のバックアップをダウンロードしました', 'success', ''],
  ] as [ActionName, number, string, string, string, string][])('%s answered %d %s shows %s', async (name, code, body, text, kind, reason) => {
    const calls = stubFetch(() => ({ status: code, body }));
    runAction(name);
    confirmOk();
    await settle();
    expect(calls).toEqual([{ url: `http://127.0.0.1:8800/action/${name}`, method: 'POST', body: undefined, contentType: undefined }]);
    expect(get(toastState)).toEqual({ text, kind, visible: true, reason });
  });

  it('shows the failure toast when no answer comes at all', async () => {
    stubFetch(() => {
      throw new TypeError('Failed to fetch');
    });
    runAction('buildvm');
    confirmOk();
    await settle();
    expect(get(toastState)).toMatchObject({ text: '× 仮想環境を再構築できませんでした', kind: 'error', reason: UNREACHABLE });
  });
});

describe('mode switch', () => {
  it('saves the whole store with the next mode and confirms only once the server said 200', async () => {
    let release: (v: { status: number }) => void = () => {};
    const calls = stubFetch(() => new Promise((r) => (release = r)));
    settings.set({ ...defaultSettings(), dorvikmode: 'emergency', lastfacloud: 'x', extra: 1 });
    switchMode();
    expect(get(confirmState)).toMatchObject({ cancelLabel: 'キャンセル', okLabel: '切り替える' });
    confirmOk();
    await settle();
    expect(calls).toHaveLength(1);
    expect(calls[0]).toMatchObject({ url: 'http://127.0.0.1:8800/settings', method: 'POST', contentType: 'application/json' });
    expect(calls[0].body).toEqual({ ...defaultSettings(), dorvikmode: 'recovery', lastfacloud: 'x', extra: 1 });
    // Nothing is claimed, and the header keeps the stored mode, until the answer comes.
    expect(get(toastState).visible).toBe(false);
    expect(get(settings).dorvikmode).toBe('emergency');
    release({ status: 200 });
    await settle();
    expect(get(toastState)).toEqual({ text: '✔︎ 復旧モードに切り替えました', kind: 'success', visible: true, reason: '' });
    expect(get(settings).dorvikmode).toBe('recovery');
  });

  it.each([
    ['refused', () => ({ status: 500, body: '"open settings.json: permission denied"\n' }), 'open settings.json: permission denied'],
    [
      'unreachable',
      () => {
        throw new TypeError('Failed to fetch');
      },
      UNREACHABLE,
    ],
  ] as const)('a %s save shows why and the stored mode stays', async (_, answer, reason) => {
    stubFetch((c) => (c.method === 'GET' ? { status: 200, body: JSON.stringify({ ...defaultSettings(), dorvikmode: 'normal' }) } : answer()));
    switchMode();
    confirmOk();
    await vi.waitFor(() => expect(get(toastState).visible).toBe(true));
    expect(get(toastState)).toEqual({ text: MODE_FAILED, kind: 'error', visible: true, reason });
    expect(get(settings).dorvikmode).toBe('normal');
  });

  it('puts what still stands in the way above the question', () => {
    const stored = new Map([[COPYABLE_KEY, JSON.stringify({ date: '2024-05-01', count: 1, at: 'x' })]]);
    vi.stubGlobal('localStorage', { getItem: (k: string) => stored.get(k) ?? null });
    status.set({ ...defaultStatus(), server_status: 'err' });
    settings.set({ ...defaultSettings(), dorvikmode: 'recovery' });
    switchMode();
    expect(get(confirmState).message.split('\n')).toEqual([
      '⚠ 運用環境の接続状況がまだ「利用不可」です。運用環境が使えることを確かめてから切り替えてください。',
      '⚠ 差分コピーツールに、コピーできる来院がまだ 1 件あります（2024-05-01 の一覧）。',
      '',
      '通常運用モードに切り替えます。',
      '運用環境へすべてのデータが反映されていることを確認してください。',
      'よろしければ通常運用モードに切り替えます。',
    ]);
  });

  it('changes and saves nothing when cancelled', async () => {
    const calls = stubFetch(() => ({ status: 200 }));
    switchMode();
    confirmCancel();
    await settle();
    expect(calls).toEqual([]);
    expect(get(settings).dorvikmode).toBe('normal');
  });
});

describe('first-aid choice', () => {
  it('asks nothing and saves nothing for the type already chosen', async () => {
    const calls = stubFetch(() => ({ status: 200 }));
    chooseFAType('facloud');
    expect(get(confirmState).open).toBe(false);
    await settle();
    expect(calls).toEqual([]);
  });

  it.each([
    ['falocal', 'facloud', '応急措置環境をクラウドに切り替えます、よろしいですか？', '✔︎ 応急措置環境をクラウドに切り替えました'],
    ['facloud', 'falocal', '応急措置環境をローカルに切り替えます、よろしいですか？', '✔︎ 応急措置環境をローカルに切り替えました'],
  ] as const)('from %s to %s asks, saves and confirms', async (from, to, message, toast) => {
    const calls = stubFetch(() => ({ status: 200 }));
    settings.set({ ...defaultSettings(), fatype: from });
    chooseFAType(to);
    expect(get(confirmState)).toMatchObject({ message, cancelLabel: 'キャンセル', okLabel: '切り替える' });
    confirmOk();
    await settle();
    expect(calls[0].body).toMatchObject({ fatype: to });
    expect(get(toastState)).toEqual({ text: toast, kind: 'success', visible: true, reason: '' });
    expect(get(settings).fatype).toBe(to);
  });

  it('a refused save shows why and keeps the stored choice', async () => {
    stubFetch((c) => (c.method === 'GET' ? { status: 200, body: JSON.stringify(defaultSettings()) } : { status: 500, body: '"disk full"' }));
    chooseFAType('falocal');
    confirmOk();
    await vi.waitFor(() => expect(get(toastState).visible).toBe(true));
    expect(get(toastState)).toEqual({ text: FATYPE_FAILED, kind: 'error', visible: true, reason: 'disk full' });
    expect(get(settings).fatype).toBe('facloud');
  });
});
