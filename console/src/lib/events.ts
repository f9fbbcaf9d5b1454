// Handling of the server's event stream: every message carries one of "status", "settings"
// or "log"; after each, the progress dialog follows the status store's progress message.
import { get } from 'svelte/store';
import { appendLog, loadLog, loadSettings, loadStatus } from './api';
import { followStream } from './connection';
import { hideProgress, showProgress } from './dialogs';
import { logText, setFreshStatus, status, takeStoredSettings } from './stores';
import type { Settings } from './types';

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
    if ('settings' in m && typeof m.settings === 'object' && m.settings !== null) takeStoredSettings(m.settings as Settings);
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

// Opens the stream. `onLog` runs after events that carried log text. A lost stream marks
// the connection lost (connection.ts) until it is back, and then the page resyncs.
export function openEvents(onLog: () => void, source: (u: string) => EventSource = (u) => new EventSource(u)): EventStream {
  const es = source(`${location.protocol}//${location.host}/events`);
  es.onmessage = (ev: MessageEvent) => {
    if (!ev.data) return;
    if (handleEvent(ev.data)) onLog();
  };
  followStream(es, () => resync().then(onLog));
  return es;
}
