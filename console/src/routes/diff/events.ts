// The event stream as the copy tool follows it: a "status" message replaces the status
// store, a "settings" message the settings store. The progress dialog belongs to the tool
// here, so the server's progress message is not followed.
import { get } from 'svelte/store';
import { loadSettings, loadStatus } from '$lib/api';
import { eventMessage, openEventStream, type EventSourceFactory, type EventStream } from '$lib/events';
import { settings, status, takeStoredSettings } from '$lib/stores';

// Applies one message; `onFatypeChange` runs when the settings bring another first-aid type.
export function handleDiffEvent(data: string, onFatypeChange: () => void): void {
  const m = eventMessage(data);
  if (m.status) status.set(m.status);
  if (m.settings) {
    const changed = m.settings.fatype !== get(settings).fatype;
    takeStoredSettings(m.settings);
    if (changed) onFatypeChange();
  }
}

export function openDiffEvents(onFatypeChange: () => void, source?: EventSourceFactory): EventStream {
  return openEventStream(
    (data) => handleDiffEvent(data, onFatypeChange),
    // Status and settings are read afresh; a first-aid type changed meanwhile clears the list
    // like its event would.
    async () => {
      const before = get(settings).fatype;
      await Promise.all([loadStatus(), loadSettings()]);
      if (get(settings).fatype !== before) onFatypeChange();
    },
    source,
  );
}
