// Handling of the server's event stream: every message carries one of "status", "settings"
// or "log"; after each, the progress dialog follows the status store's progress message.
import { get } from 'svelte/store';
import { appendLog, loadLog, loadSettings, loadStatus } from './api';
import { followStream } from './connection';
import { hideProgress, showProgress } from './dialogs';
import { logText, setFreshStatus, status, takeStoredSettings } from './stores';
import type { Settings, Status } from './types';

// What one event message carries. A key whose value has the wrong kind is left out.
export interface EventMessage {
  status?: Status;
  settings?: Settings;
  log?: string;
}

// Reads one message's data; data that is no JSON object carries nothing.
export function eventMessage(data: string): EventMessage {
  let msg: unknown;
  try {
    msg = JSON.parse(data);
  } catch (e) {
    console.error('event data', e);
    return {};
  }
  if (typeof msg !== 'object' || msg === null) return {};
  const m = msg as Record<string, unknown>;
  const isRecord = (v: unknown) => typeof v === 'object' && v !== null;
  const out: EventMessage = {};
  if (isRecord(m.status)) out.status = m.status as Status;
  if (isRecord(m.settings)) out.settings = m.settings as Settings;
  if (typeof m.log === 'string') out.log = m.log;
  return out;
}

// Applies one event's data. Returns true when it carried log text (the pane then scrolls).
export function handleEvent(data: string): boolean {
  const m = eventMessage(data);
  if (m.status) setFreshStatus(m.status);
  if (m.settings) takeStoredSettings(m.settings);
  if (m.log !== undefined) appendLog(m.log);
  followProgress();
  return m.log !== undefined;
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

export type EventSourceFactory = (url: string) => EventSource;
const browserSource: EventSourceFactory = (url) => new EventSource(url);

// Opens the server's event stream, GET "/events" on the page's own origin; every page that
// follows the server opens it here. `onData` gets the data of each message that has any. A
// lost stream marks the connection lost (connection.ts) until it is back; then `onBack` runs,
// since the events sent meanwhile are gone and the page must read afresh what it shows.
export function openEventStream(onData: (data: string) => void, onBack: () => void, source: EventSourceFactory = browserSource): EventStream {
  const es = source(`${location.protocol}//${location.host}/events`);
  es.onmessage = (ev: MessageEvent) => {
    if (ev.data) onData(ev.data);
  };
  followStream(es, onBack);
  return es;
}

// The status page's stream. `onLog` runs after events that carried log text, and after a
// resync.
export function openEvents(onLog: () => void, source: EventSourceFactory = browserSource): EventStream {
  return openEventStream(
    (data) => {
      if (handleEvent(data)) onLog();
    },
    () => resync().then(onLog),
    source,
  );
}
