// The event stream as the copy tool follows it: a "status" message replaces the status
// store, a "settings" message the settings store. The progress dialog belongs to the tool
// here, so the server's progress message is not followed.
import { get } from 'svelte/store';
import { settings, status } from '$lib/stores';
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
    settings.set(next);
    if (changed) onFatypeChange();
  }
}

export function openDiffEvents(onFatypeChange: () => void, source: (u: string) => EventSource = (u) => new EventSource(u)): EventSource {
  const es = source(`${location.protocol}//${location.host}/events`);
  es.onmessage = (ev: MessageEvent) => {
    if (ev.data) handleDiffEvent(ev.data, onFatypeChange);
  };
  es.onerror = (ev) => console.error('event stream', ev);
  return es;
}
