import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { hideProgress, progressState } from './dialogs';
import { handleEvent, openEvents } from './events';
import { defaultSettings, defaultStatus, logText, settings, status, statusAsOf } from './stores';
import { FakeSource, settle, stubFetch } from './test-support';

beforeEach(() => {
  settings.set(defaultSettings());
  status.set(defaultStatus());
  logText.set('');
  hideProgress();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('event handling', () => {
  it('replaces the stores by the key the event carries', () => {
    handleEvent(JSON.stringify({ settings: { host: 'h' } }));
    expect(get(settings)).toEqual({ host: 'h' });
    statusAsOf.set('2024-05-01T09:30:00+09:00'); // the stored record was on show
    handleEvent(JSON.stringify({ status: { ...defaultStatus(), server_status: 'ok' } }));
    expect(get(status).server_status).toBe('ok');
    expect(get(statusAsOf)).toBe(''); // a status event is a probed record: no "as of" mark
    expect(handleEvent(JSON.stringify({ log: 'a<b\n' }))).toBe(true);
    expect(handleEvent(JSON.stringify({ log: 'c\n' }))).toBe(true);
    expect(get(logText)).toBe('a<b\nc\n');
  });

  it('makes the progress dialog follow the status at every event, whatever its key', () => {
    status.set({ ...defaultStatus(), progress_message: '仮想環境を再構築中です' });
    handleEvent(JSON.stringify({ log: 'building\n' }));
    expect(get(progressState)).toEqual({ open: true, message: '仮想環境を再構築中です' });
    handleEvent(JSON.stringify({ status: { ...defaultStatus(), progress_message: '' } }));
    expect(get(progressState)).toEqual({ open: false, message: '' });
  });

  it('ignores data that is no JSON instead of breaking the stream handler', () => {
    expect(handleEvent('not json')).toBe(false);
    expect(get(settings)).toEqual(defaultSettings());
  });
});

describe('event stream', () => {
  it('reads settings, status and the log tail afresh after the stream was lost', async () => {
    const calls = stubFetch((c) => {
      if (c.url.endsWith('/settings')) return { status: 200, body: '{"host":"fresh"}' };
      if (c.url.endsWith('/status')) return { status: 200, body: JSON.stringify({ ...defaultStatus(), vm_status: 'ok' }) };
      return { status: 200, body: 'tail\n' };
    });
    let src: FakeSource | undefined;
    let scrolled = 0;
    openEvents(
      () => scrolled++,
      (u) => (src = new FakeSource(u)) as unknown as EventSource,
    );
    expect(src?.url).toBe('http://127.0.0.1:8800/events');
    logText.set('old log\n');

    src!.onopen!(new Event('open')); // the first open reloads nothing
    await settle();
    expect(calls).toEqual([]);

    src!.reconnect();
    await vi.waitFor(() => expect(get(logText)).toBe('tail\n'));
    expect(get(settings)).toEqual({ host: 'fresh' });
    expect(get(status).vm_status).toBe('ok');
    expect(calls.map((c) => c.url.split('/').pop()).sort()).toEqual(['logs', 'settings', 'status']);

    src!.send({ log: 'more\n' });
    expect(get(logText)).toBe('tail\nmore\n');
    await vi.waitFor(() => expect(scrolled).toBe(2));
  });
});
