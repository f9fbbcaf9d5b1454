// Handling of the server's event stream: every message carries one of "status", "settings"
// or "log"; after each, the progress dialog follows the status store's progress message.
import { get } from 'svelte/store';
import { appendLog, loadLog, loadSettings, loadStatus } from './api';
import { hideProgress, showProgress } from './dialogs';
import { logText, setFreshStatus, settings, status } from './stores';

// Applies one event's data. Returns true when it carried log text (the pane then scrolls).
export function handleEvent(data: string): boolean {
  let hadLog = false;
  let msg: unknown;
  try {
    msg = JSON.parse(data);
  } catch (e) {
    console.error('event data', e);
    msg = null;
  }
  if (typeof msg === 'object' && msg !== null) {
    const m = msg as Record<string, unknown>;
    if ('status' in m && typeof m.status === 'object' && m.status !== null) setFreshStatus(m.status as never);
    if ('settings' in m && typeof m.settings === 'object' && m.settings !== null) settings.set(m.settings as never);
    if ('log' in m && typeof m.log === 'string') {
      appendLog(m.log);
      hadLog = true;
    }
  }
  followProgress();
  return hadLog;
}

export function followProgress(): void {
  const message = get(status).progress_message;
  if (message) showProgress(message);
  else hideProgress();
}

// Brings the page back to the server's truth after the stream was lost: events sent while
// it was down are gone, so settings, status and the log tail are read afresh.
export async function resync(): Promise<void> {
  const [, , tail] = await Promise.all([loadSettings(), loadStatus(), loadLog()]);
  logText.set(tail);
  followProgress();
}

export interface EventStream {
  close(): void;
}

// Opens the stream. `onLog` runs after events that carried log text.
export function openEvents(onLog: () => void, source: (u: string) => EventSource = (u) => new EventSource(u)): EventStream {
  const es = source(`${location.protocol}//${location.host}/events`);
  let lost = false;
  es.onmessage = (ev: MessageEvent) => {
    if (!ev.data) return;
    if (handleEvent(ev.data)) onLog();
  };
  es.onerror = (ev) => {
    // The browser reconnects by itself.
    console.error('event stream', ev);
    lost = true;
  };
  es.onopen = () => {
    if (!lost) return;
    lost = false;
    resync().then(onLog);
  };
  return es;
}
