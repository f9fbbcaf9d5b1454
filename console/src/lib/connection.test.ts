import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { connection, followStream } from './connection';
import { lamp, backupDirLamp, UNKNOWN, vmStoppedLamp } from './status-view';
import { defaultStatus } from './stores';
import { FakeSource } from './test-support';

beforeEach(() => {
  connection.set('open');
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('connection', () => {
  it('is lost at the first error and open again, with one resync, when the stream is back', () => {
    const src = new FakeSource();
    let resyncs = 0;
    followStream(src as unknown as EventSource, () => resyncs++);
    src.onopen!(new Event('open'));
    expect(resyncs).toBe(0); // the first open has nothing to catch up on
    src.onerror!(new Event('error'));
    expect(get(connection)).toBe('lost');
    src.onerror!(new Event('error')); // the browser's retries fail while Dorvik is down
    expect(get(connection)).toBe('lost');
    src.onopen!(new Event('open'));
    expect(get(connection)).toBe('open');
    expect(resyncs).toBe(1);
  });

  it('shows every lamp as unknown while lost, not its last word', () => {
    const st = { ...defaultStatus(), vm_status: 'err' };
    expect(lamp('ok', false)).toEqual(UNKNOWN);
    expect(lamp('certerr', false)).toEqual(UNKNOWN);
    expect(backupDirLamp('ok', false)).toEqual(UNKNOWN);
    expect(vmStoppedLamp(st, false)).toEqual(UNKNOWN);
    expect(lamp('ok')).toEqual({ text: 'オンライン', ok: true });
    expect(vmStoppedLamp(st)).toEqual({ text: '停止状態', ok: false });
    expect(UNKNOWN.ok).toBeNull();
  });
});
