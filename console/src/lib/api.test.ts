import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadLog, loadSettings, loadStatus, loadStoredStatus, postAction, postActionData, saveSettings, storedStatusArrived, url } from './api';
import { UNREACHABLE } from './outcome';
import { defaultSettings, defaultStatus, firstRun, settings, status, statusAsOf, statusFresh, storedSettings } from './stores';
import { stubFetch } from './test-support';

beforeEach(() => {
  settings.set(defaultSettings());
  storedSettings.set(defaultSettings());
  firstRun.set(false);
  status.set(defaultStatus());
  statusAsOf.set('');
  statusFresh.set(false);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('addresses', () => {
  it('are absolute on the page origin, so writes pass the server origin check', () => {
    expect(url('settings', { protocol: 'http:', host: '127.0.0.1:8800' })).toBe('http://127.0.0.1:8800/settings');
    expect(url('action/startvm', { protocol: 'http:', host: 'localhost:8800' })).toBe('http://localhost:8800/action/startvm');
  });
});

describe('loads', () => {
  it('replaces the settings store with the stored record, keys and omissions as stored', async () => {
    stubFetch(() => ({ status: 200, body: '{"host":"h","dorvikmode":"recovery","zzz":1}\n' }));
    await loadSettings();
    expect(get(settings)).toEqual({ host: 'h', dorvikmode: 'recovery', zzz: 1 });
  });

  it.each([
    ['an error status', () => ({ status: 500, body: '"boom"' })],
    ['no answer', () => Promise.reject(new TypeError('Failed to fetch'))],
    ['a body that is no object', () => ({ status: 200, body: '[1]' })],
  ])('leave the defaults in place after %s', async (_, answer) => {
    stubFetch(answer as never);
    await loadSettings();
    await loadStatus();
    expect(get(settings)).toEqual(defaultSettings());
    expect(get(status)).toEqual(defaultStatus());
  });

  it('take a 404 for settings as a fresh installation, and a later record as its end', async () => {
    stubFetch(() => ({ status: 404, body: '"まだ設定が登録されていません。"\n' }));
    await loadSettings();
    expect(get(firstRun)).toBe(true);
    expect(get(settings)).toEqual(defaultSettings());
    stubFetch(() => ({ status: 200, body: '{"host":"h"}' }));
    await loadSettings();
    expect(get(firstRun)).toBe(false);
  });

  it('gives the log tail as text and "" when it cannot be had', async () => {
    stubFetch(() => ({ status: 200, body: 'line 1\n' }));
    expect(await loadLog()).toBe('line 1\n');
    stubFetch(() => ({ status: 200, body: 'line 1\n2024/05/01 09:00:00 client connection is closed\nline 2\n' }));
    expect(await loadLog()).toBe('line 1\nline 2\n');
    stubFetch(() => Promise.reject(new TypeError('x')));
    expect(await loadLog()).toBe('');
  });
});

describe('the first draw from the stored record', () => {
  const stored = { ...defaultStatus(), server_status: 'err', vm_status: 'ok' };
  const probed = { ...defaultStatus(), server_status: 'ok', vm_status: 'ok' };
  const answers = (p: string) => (p.endsWith('/status/stored') ? { status: 200, body: JSON.stringify({ time: '2024-05-01T09:30:00+09:00', status: stored }) } : { status: 200, body: JSON.stringify(probed) });

  it('draws the stored record marked with its time, then the probed one without a mark', async () => {
    const calls = stubFetch((c) => answers(c.url));
    await loadStoredStatus();
    expect(calls[0].url).toBe('http://127.0.0.1:8800/status/stored');
    expect(get(status)).toEqual(stored);
    expect(get(statusAsOf)).toBe('2024-05-01T09:30:00+09:00');
    await loadStatus();
    expect(get(status)).toEqual(probed);
    expect(get(statusAsOf)).toBe('');
    expect(get(statusFresh)).toBe(true);
  });

  it('takes the answer the entry page asked for before the script loaded, without asking again', async () => {
    const calls = stubFetch((c) => answers(c.url));
    vi.stubGlobal('__dorvikStoredStatus', Promise.resolve({ time: '2024-05-01T10:00:00+09:00', status: stored }));
    await loadStoredStatus();
    expect(calls).toEqual([]);
    expect(get(status)).toEqual(stored);
    expect(get(statusAsOf)).toBe('2024-05-01T10:00:00+09:00');
  });

  it('draws an early answer that is already here before its promise settles', () => {
    const calls = stubFetch((c) => answers(c.url));
    vi.stubGlobal('__dorvikStoredStatus', Promise.resolve(null));
    vi.stubGlobal('__dorvikStoredStatusValue', { time: '2024-05-01T10:05:00+09:00', status: stored });
    void loadStoredStatus();
    // No await: the first render, which follows at once, already has the record.
    expect(get(status)).toEqual(stored);
    expect(get(statusAsOf)).toBe('2024-05-01T10:05:00+09:00');
    expect(calls).toEqual([]);
  });

  it('waits for the early answer to be read, at most for its limit', async () => {
    vi.useFakeTimers();
    try {
      const never = () => new Promise(() => {});
      const cases: [string, (() => Promise<unknown>) | undefined, unknown, number, boolean][] = [
        // what, the early promise, the value already here, ms waited, settled
        ['nothing asked', undefined, undefined, 0, true],
        ['answer already here', never, { time: 't' }, 0, true],
        ['answer read a moment later', () => new Promise((r) => setTimeout(r, 20)), undefined, 20, true],
        ['answer failed', () => Promise.reject(new Error('gone')), undefined, 0, true],
        ['no answer yet at the limit', never, undefined, 149, false],
        ['no answer at all', never, undefined, 150, true],
      ];
      for (const [what, asked, value, ms, settled] of cases) {
        vi.stubGlobal('__dorvikStoredStatus', asked?.());
        vi.stubGlobal('__dorvikStoredStatusValue', value);
        let done = false;
        void storedStatusArrived(150).then(() => (done = true));
        await vi.advanceTimersByTimeAsync(ms);
        expect(done, what).toBe(settled);
        await vi.advanceTimersByTimeAsync(1000);
      }
    } finally {
      vi.useRealTimers();
    }
  });

  it('never replaces a probed record that came first', async () => {
    stubFetch((c) => answers(c.url));
    await loadStatus();
    await loadStoredStatus();
    expect(get(status)).toEqual(probed);
    expect(get(statusAsOf)).toBe('');
  });

  it.each([
    ['no stored record yet', () => ({ status: 404, body: '"no stored status: open status.json: no such file or directory"\n' })],
    ['no answer', () => Promise.reject(new TypeError('Failed to fetch'))],
    ['an answer of another shape', () => ({ status: 200, body: JSON.stringify(stored) })],
  ])('leaves the defaults after %s', async (_, answer) => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    stubFetch(answer as never);
    await loadStoredStatus();
    expect(get(status)).toEqual(defaultStatus());
    expect(get(statusAsOf)).toBe('');
  });
});

describe('actions', () => {
  it('count as done only on status 200 and otherwise say why', async () => {
    stubFetch(() => ({ status: 200 }));
    expect(await postAction('startvm')).toEqual({ ok: true });
    stubFetch(() => ({ status: 500, body: '"/action/startvm is not available in this build"\n' }));
    expect(await postAction('startvm')).toEqual({ ok: false, reason: '/action/startvm is not available in this build' });
    stubFetch(() => Promise.reject(new TypeError('Failed to fetch')));
    expect(await postAction('startvm')).toEqual({ ok: false, reason: UNREACHABLE });
  });

  it('with data report only that an answer came, and send JSON', async () => {
    const calls = stubFetch(() => ({ status: 500 }));
    expect(await postActionData('updatesyskanri', { target: 't', syskanris: [] })).toBe(true);
    expect(calls[0]).toEqual({
      url: 'http://127.0.0.1:8800/action/updatesyskanri',
      method: 'POST',
      body: { target: 't', syskanris: [] },
      contentType: 'application/json',
    });
    stubFetch(() => Promise.reject(new TypeError('x')));
    expect(await postActionData('updatesyskanri', {})).toBe(false);
  });
});

describe('settings saves', () => {
  it('wait for the answer; a 200 makes the sent record the stored one', async () => {
    const calls = stubFetch(() => ({ status: 200, body: '{}' }));
    settings.set({ ...defaultSettings(), host: 'typed' });
    expect(await saveSettings()).toEqual({ ok: true });
    expect(calls[0].body).toMatchObject({ host: 'typed' });
    expect(get(storedSettings).host).toBe('typed');
  });

  it('a refused save puts the stored record back, read afresh', async () => {
    storedSettings.set({ ...defaultSettings(), host: 'stored' });
    stubFetch((c) => (c.method === 'POST' ? { status: 500, body: '"json: cannot unmarshal"' } : { status: 200, body: '{"host":"fresh"}' }));
    settings.set({ ...defaultSettings(), host: 'typed' });
    expect(await saveSettings()).toEqual({ ok: false, reason: 'json: cannot unmarshal' });
    expect(get(settings)).toEqual({ host: 'fresh' });
  });

  it('without revert keeps what was typed, also when Dorvik is gone', async () => {
    storedSettings.set({ ...defaultSettings(), host: 'stored' });
    stubFetch(() => Promise.reject(new TypeError('Failed to fetch')));
    settings.set({ ...defaultSettings(), host: 'typed' });
    expect(await saveSettings({ revert: false })).toEqual({ ok: false, reason: UNREACHABLE });
    expect(get(settings).host).toBe('typed');
    expect(get(storedSettings).host).toBe('stored');
  });
});
