import { afterEach, describe as group, expect, it, vi } from 'vitest';
import { describe, dumpAge, isProblem, loadHistory, type HistoryEntry } from './history';

const e = (kind: string, fields: Record<string, unknown> = {}): HistoryEntry => ({
  time: '2024-05-01T09:30:00+09:00',
  kind,
  ...fields,
});

group('history entries in plain Japanese', () => {
  it.each([
    [e('mode', { from: 'normal', to: 'emergency' }), 'モードを「通常運用」から「応急措置」に切り替えました', false],
    [e('action', { action: 'buildvm', outcome: 'ok' }), '仮想環境の再構築：成功', false],
    [
      e('action', { action: 'startvm', outcome: 'failed', reason: 'waitingForStartingVM err' }),
      '仮想環境の起動：失敗（waitingForStartingVM err）',
      true,
    ],
    [e('action', { action: 'stopvm', outcome: 'refused', reason: 'すでに起動中です。' }), '仮想環境の停止：他の処理の実行中のため行いませんでした', false],
    [e('server', { server: 'production', from: 'ok', to: 'err' }), '運用環境に接続できなくなりました', true],
    [e('server', { server: 'facloud', from: 'ok', to: 'certerr' }), 'クラウド応急措置環境に接続できなくなりました（証明書NG）', true],
    [e('server', { server: 'production', from: 'err', to: 'ok' }), '運用環境に接続できるようになりました', false],
    [e('sync', { path: 'cloud', outcome: 'ok' }), 'ダンプを同期しました', false],
    [e('sync', { path: 'onpremises', outcome: 'failed', reason: 'UploadDump: refused' }), 'オンプレミスのダンプの同期に失敗しました（UploadDump: refused）', true],
    [e('update', { outcome: 'installed' }), 'Dorvik を更新しました（次の起動から使われます）', false],
    [e('something-new'), 'something-new', false],
  ])('%j reads %s', (entry, text, problem) => {
    expect(describe(entry)).toBe(text);
    expect(isProblem(entry)).toBe(problem);
  });
});

group('age of latest.dump', () => {
  it.each([
    [{ time: '2024-05-01T09:30:00+09:00', age_hours: 3, stale: false }, '3 時間前'],
    [{ time: '2024-05-01T09:30:00+09:00', age_hours: 0, stale: false }, '0 時間前'],
    [{ time: null, age_hours: null, stale: false }, 'なし'],
    [null, 'なし'],
  ])('%j shows %s', (latest, text) => {
    expect(dumpAge(latest)).toBe(text);
  });
});

group('loading the history', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('asks for the newest entries with a limit and gives them in the order served', async () => {
    const fetch = vi.fn(async () => new Response(JSON.stringify({ entries: [e('update'), e('mode')] })));
    vi.stubGlobal('fetch', fetch);
    vi.stubGlobal('location', { protocol: 'http:', host: '127.0.0.1:8800' });
    const entries = await loadHistory(20);
    expect(fetch).toHaveBeenCalledWith('http://127.0.0.1:8800/history?limit=20', expect.anything());
    expect(entries.map((x) => x.kind)).toEqual(['update', 'mode']);
  });

  it('gives nothing when the server refuses or cannot be reached', async () => {
    vi.stubGlobal('location', { protocol: 'http:', host: '127.0.0.1:8800' });
    vi.stubGlobal('fetch', vi.fn(async () => new Response('"no"', { status: 500 })));
    expect(await loadHistory()).toEqual([]);
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new Error('down'))));
    expect(await loadHistory()).toEqual([]);
  });
});
