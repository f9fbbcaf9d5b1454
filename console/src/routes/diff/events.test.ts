import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultSettings, defaultStatus, settings, status } from '$lib/stores';
import { handleDiffEvent } from './events';

beforeEach(() => {
  settings.set({ ...defaultSettings(), fatype: 'falocal' });
  status.set(defaultStatus());
  vi.spyOn(console, 'error').mockImplementation(() => {});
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
