// The event stream as the copy tool follows it: a "status" message replaces the status
// store, a "settings" message the settings store. The progress dialog belongs to the tool
// here, so the server's progress message is not followed.
import { get } from 'svelte/store';
import { loadSettings, loadStatus } from '$lib/api';
import { followStream } from '$lib/connection';
import { settings, status, takeStoredSettings } from '$lib/stores';
import type { Settings, Status } from '$lib/types';

// Applies one message; `onFatypeChange` runs when the settings bring another first-aid type.
export function handleDiffEvent(data: string, onFatypeChange: () => void): void {
  let msg: unknown;
  try {
    msg = JSON.parse(data);
  } catch (e) {
    console.error('event data', e);
    return;
  }
  if (typeof msg !== 'object' || msg === null) return;
  const m = msg as Record<string, unknown>;
  if (typeof m.status === 'object' && m.status !== null) status.set(m.status as Status);
  if (typeof m.settings === 'object' && m.settings !== null) {
    const next = m.settings as Settings;
    const changed = next.fatype !== get(settings).fatype;
    takeStoredSettings(next);
    if (changed) onFatypeChange();
  }
}

export function openDiffEvents(onFatypeChange: () => void, source: (u: string) => EventSource = (u) => new EventSource(u)): EventSource {
  const es = source(`${location.protocol}//${location.host}/events`);
  es.onmessage = (ev: MessageEvent) => {
    if (ev.data) handleDiffEvent(ev.data, onFatypeChange);
  };
  // After a lost stream the events sent meanwhile are gone: read status and settings afresh
  // (a first-aid type changed meanwhile clears the list like its event would).
  followStream(es, async () => {
    const before = get(settings).fatype;
    await Promise.all([loadStatus(), loadSettings()]);
    if (get(settings).fatype !== before) onFatypeChange();
  });
  return es;
}
