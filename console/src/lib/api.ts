// The requests every page shares. Addresses are absolute on the page's own origin: the
// local server refuses writes whose Origin names another origin.
import { get } from 'svelte/store';
import { withoutChatter } from './log-filter';
import { outcomeOf, unreachable, type Outcome } from './outcome';
import { firstRun, logText, setFreshStatus, settings, status, statusAsOf, statusFresh, storedSettings, takeStoredSettings } from './stores';
import type { Settings, Status } from './types';

export function url(path: string, loc: Pick<Location, 'protocol' | 'host'> = location): string {
  return `${loc.protocol}//${loc.host}/${path}`;
}

// One request. Rejects only when no answer came (network failure).
export function send(method: 'GET' | 'POST', path: string, body?: unknown): Promise<Response> {
  const init: RequestInit = { method, cache: 'no-store' };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { 'Content-Type': 'application/json' };
  }
  return fetch(url(path), init);
}

async function getJson(path: string): Promise<unknown> {
  const res = await send('GET', path);
  if (!res.ok) throw new Error(`${path}: ${res.status}`);
  return res.json();
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// Replaces the settings store with the stored record. A failed load leaves the store as it
// was (the defaults on a fresh page). A 404 means a fresh installation without settings:
// `firstRun` becomes true.
export async function loadSettings(): Promise<void> {
  try {
    const res = await send('GET', 'settings');
    if (res.status === 404) {
      firstRun.set(true);
      return;
    }
    if (!res.ok) throw new Error(`settings: ${res.status}`);
    const value: unknown = await res.json();
    if (isObject(value)) takeStoredSettings(value as Settings);
  } catch (e) {
    console.error('load settings', e);
  }
}

// Sends the whole store, keys this page does not show included, and waits for the answer.
// The server pushes the stored record to every console as a "settings" event. When the save
// fails and `revert` is set, the page shows the stored settings again (read afresh where it
// can); without it the page keeps what the user typed, so nothing typed is lost.
// `record` is what to save (the store itself by default); it reaches the store only once
// the server has stored it.
export async function saveSettings({ record, revert = true }: { record?: Settings; revert?: boolean } = {}): Promise<Outcome> {
  const sent = record ?? get(settings);
  let outcome: Outcome;
  try {
    outcome = await outcomeOf(await send('POST', 'settings', sent));
  } catch (e) {
    console.error('save settings', e);
    outcome = unreachable();
  }
  if (outcome.ok) {
    takeStoredSettings(sent);
  } else if (revert) {
    settings.set(get(storedSettings));
    await loadSettings();
  }
  return outcome;
}

// Replaces the status store (the server runs a full probe first, so this may take a while).
export async function loadStatus(): Promise<void> {
  try {
    const value = await getJson('status');
    if (isObject(value)) setFreshStatus(value as Status);
  } catch (e) {
    console.error('load status', e);
  }
}

// Draws the record the server stored last, read without a probe (GET /status/stored), so
// the page shows the last known state at once, marked with its time. Does nothing when a
// probed record came first, or when there is no stored record yet (first start). When the
// entry page's early answer is already here (app.html), the record is drawn before this
// returns its promise: called while the page is set up, it is in the first render.
export async function loadStoredStatus(): Promise<void> {
  const early = globalThis as { __dorvikStoredStatus?: Promise<unknown>; __dorvikStoredStatusValue?: unknown };
  const asked = early.__dorvikStoredStatus;
  const answered = early.__dorvikStoredStatusValue;
  delete early.__dorvikStoredStatus;
  delete early.__dorvikStoredStatusValue;
  try {
    if (answered !== undefined) return drawStored(answered);
    drawStored(asked ? await asked : await getJson('status/stored'));
  } catch (e) {
    console.info('no stored status', e);
  }
}

// Settles once the entry page's early answer for the stored record is here, or after
// `limit` ms, whichever comes first (at once when nothing was asked or the answer is here).
// The answer's body is read in a task of its own: without this wait the application's long
// first task could run before it and draw the page without the record.
export function storedStatusArrived(limit: number): Promise<void> {
  const early = globalThis as { __dorvikStoredStatus?: Promise<unknown>; __dorvikStoredStatusValue?: unknown };
  const asked = early.__dorvikStoredStatus;
  if (!asked || early.__dorvikStoredStatusValue !== undefined) return Promise.resolve();
  let timer: ReturnType<typeof setTimeout> | undefined;
  return Promise.race([
    asked.then(
      () => undefined,
      () => undefined,
    ),
    new Promise<void>((resolve) => (timer = setTimeout(resolve, limit))),
  ]).finally(() => clearTimeout(timer));
}

function drawStored(value: unknown): void {
  if (get(statusFresh)) return;
  if (isObject(value) && isObject(value.status) && typeof value.time === 'string') {
    status.set(value.status as Status);
    statusAsOf.set(value.time);
  }
}

// The tail of the server's log file as the pane shows it (without event-stream client
// chatter); "" when it cannot be had.
export async function loadLog(): Promise<string> {
  try {
    const res = await send('GET', 'logs');
    return res.ok ? withoutChatter(await res.text()) : '';
  } catch (e) {
    console.error('load log', e);
    return '';
  }
}

export function appendLog(text: string): void {
  if (text) logText.update((t) => t + text);
}

// An action succeeded exactly when it answered 200; otherwise the outcome says why.
export async function postAction(name: string): Promise<Outcome> {
  try {
    return await outcomeOf(await send('POST', `action/${name}`));
  } catch {
    return unreachable();
  }
}

// An action with data: the caller only learns whether any answer came.
export async function postActionData(name: string, data: unknown): Promise<boolean> {
  try {
    await send('POST', `action/${name}`, data);
    return true;
  } catch {
    return false;
  }
}
