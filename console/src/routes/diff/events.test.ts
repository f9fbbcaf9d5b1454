import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { connection } from '$lib/connection';
import { defaultSettings, defaultStatus, logText, settings, status } from '$lib/stores';
import { FakeSource, settingsWith, settle, statusWith, stubFetch } from '$lib/test-support';
import { handleDiffEvent, openDiffEvents } from './events';

beforeEach(() => {
  settings.set({ ...defaultSettings(), fatype: 'falocal' });
  status.set(defaultStatus());
  logText.set('');
  connection.set('open');
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('events on the copy tool page', () => {
  it('replace the status store', () => {
    const changed = vi.fn();
    handleDiffEvent(JSON.stringify({ status: { ...defaultStatus(), server_status: 'ok' } }), changed);
    expect(get(status).server_status).toBe('ok');
    expect(changed).not.toHaveBeenCalled();
  });

  it('replace the settings store and tell when the first-aid type changed', () => {
    const changed = vi.fn();
    handleDiffEvent(JSON.stringify({ settings: { ...defaultSettings(), fatype: 'falocal', host: 'h' } }), changed);
    expect(changed).not.toHaveBeenCalled();
    handleDiffEvent(JSON.stringify({ settings: { ...defaultSettings(), fatype: 'facloud' } }), changed);
    expect(changed).toHaveBeenCalledTimes(1);
    expect(get(settings).fatype).toBe('facloud');
  });

  it('ignore log lines and data that is no JSON', () => {
    const changed = vi.fn();
    handleDiffEvent('{"log":"x"}', changed);
    handleDiffEvent('not json', changed);
    expect(get(settings).fatype).toBe('falocal');
    expect(changed).not.toHaveBeenCalled();
  });
});

describe('the event stream of the copy tool', () => {
  function open(fatypeAfterLoss: string) {
    const calls = stubFetch((c) =>
      c.url.endsWith('/settings')
        ? { status: 200, body: JSON.stringify(settingsWith({ fatype: fatypeAfterLoss })) }
        : { status: 200, body: JSON.stringify(statusWith({ facloud_status: 'ok' })) },
    );
    let src: FakeSource | undefined;
    const changed = vi.fn();
    const stream = openDiffEvents(changed, (u) => (src = new FakeSource(u)) as unknown as EventSource);
    return { calls, src: src!, changed, stream };
  }

  it('opens on the page origin and applies its messages but not the log', () => {
    const { src, changed, stream } = open('falocal');
    expect(src.url).toBe('http://127.0.0.1:8800/events');
    src.send({ status: statusWith({ server_status: 'ok' }) });
    src.send({ log: 'building\n' });
    expect(get(status).server_status).toBe('ok');
    expect(get(logText)).toBe('');
    src.send({ settings: settingsWith({ fatype: 'facloud' }) });
    expect(changed).toHaveBeenCalledTimes(1);
    stream.close();
    expect(src.closed).toBe(true);
  });

  it.each([
    ['clears the list when the first-aid type changed while it was lost', 'facloud', 1],
    ['keeps the list when the first-aid type stayed', 'falocal', 0],
  ])('after a lost stream reads status and settings afresh and %s', async (_, fatype, clears) => {
    const { calls, src, changed } = open(fatype);
    src.onopen!(new Event('open'));
    await settle();
    expect(calls).toEqual([]); // the first open has nothing to catch up on
    src.onerror!(new Event('error'));
    expect(get(connection)).toBe('lost');
    src.onopen!(new Event('open'));
    expect(get(connection)).toBe('open');
    await vi.waitFor(() => expect(get(status).facloud_status).toBe('ok'));
    await vi.waitFor(() => expect(get(settings).fatype).toBe(fatype));
    await settle();
    expect(calls.map((c) => c.url.split('/').pop()).sort()).toEqual(['settings', 'status']);
    expect(changed).toHaveBeenCalledTimes(clears);
  });
});
