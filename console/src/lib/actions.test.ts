import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ACTIONS, chooseFAType, outcomeToast, runAction, switchMode, type ActionName } from './actions';
import { confirmCancel, confirmOk, confirmState, hideToast, toastState } from './dialogs';
import { COPYABLE_KEY } from './diff-record';
import { defaultSettings, defaultStatus, settings, status } from './stores';
import { settle, stubFetch } from './test-support';

beforeEach(() => {
  settings.set(defaultSettings());
  status.set(defaultStatus());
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
  it.each([
    ['startvm', 200, '✔︎ 仮想環境起動しました', 'success'],
    ['startvm', 500, '× 仮想環境を起動できませんでした', 'error'],
    ['stopvm', 200, '✔︎ 仮想環境を停止しました', 'success'],
    ['stopvm', 500, '× 仮想環境を停止できませんでした', 'error'],
    ['buildvm', 200, '✔︎ 仮想環境を再構築しました', 'success'],
    ['buildvm', 403, '× 仮想環境を再構築できませんでした', 'error'],
    ['restorefalocal', 200, '✔︎ 最新のバックアップから反映しました', 'success'],
    ['restorefacloud', 500, '× 最新のバックアップから反映できませんでした', 'error'],
    // A backup download reports success whatever became of it.
    ['backupfalocal', 500, '✔︎ 最新のバックアップをダウンロードしました', 'success'],
    ['backupfacloud', 200, '✔︎ 最新のバックアップをダウンロードしました', 'success'],
  ] as [ActionName, number, string, string][])('%s answered %d shows %s', async (name, code, text, kind) => {
    const calls = stubFetch(() => ({ status: code }));
    runAction(name);
    confirmOk();
    await settle();
    expect(calls).toEqual([{ url: `http://127.0.0.1:8800/action/${name}`, method: 'POST', body: undefined, contentType: undefined }]);
    expect(get(toastState)).toEqual({ text, kind, visible: true });
  });

  it('treats only 200 as success: a 204 or a redirect is no proof the action ran', () => {
    expect(outcomeToast(ACTIONS.startvm, false)[1]).toBe('error');
  });

  it('shows the failure toast when no answer comes at all', async () => {
    stubFetch(() => {
      throw new TypeError('Failed to fetch');
    });
    runAction('buildvm');
    confirmOk();
    await settle();
    expect(get(toastState)).toMatchObject({ text: '× 仮想環境を再構築できませんでした', kind: 'error' });
  });
});

describe('mode switch', () => {
  it('saves the whole store with the next mode and confirms before the answer comes', async () => {
    let release: (v: { status: number }) => void = () => {};
    const calls = stubFetch(() => new Promise((r) => (release = r)));
    settings.set({ ...defaultSettings(), dorvikmode: 'emergency', lastfacloud: 'x', extra: 1 });
    switchMode();
    expect(get(confirmState)).toMatchObject({ cancelLabel: 'キャンセル', okLabel: '切り替える' });
    confirmOk();
    expect(get(toastState)).toMatchObject({ text: '✔︎ 復旧モードに切り替えました', kind: 'success', visible: true });
    await settle();
    expect(calls).toHaveLength(1);
    expect(calls[0]).toMatchObject({ url: 'http://127.0.0.1:8800/settings', method: 'POST', contentType: 'application/json' });
    expect(calls[0].body).toEqual({ ...defaultSettings(), dorvikmode: 'recovery', lastfacloud: 'x', extra: 1 });
    release({ status: 200 });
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
    expect(get(toastState).text).toBe(toast);
  });
});
