// Helpers for the unit tests: a recording fetch and a page location on the local server, a
// stand-in event stream, and status and settings records.
import { vi } from 'vitest';
import { defaultSettings, defaultStatus } from './stores';
import type { Settings, Status } from './types';

export interface Call {
  url: string;
  method: string;
  body: unknown;
  contentType: string | undefined;
}

// Stubs fetch: `answer` gives the status (or throws to simulate no answer) per call.
export function stubFetch(answer: (call: Call) => { status: number; body?: string } | Promise<{ status: number; body?: string }>) {
  const calls: Call[] = [];
  vi.stubGlobal('location', { protocol: 'http:', host: '127.0.0.1:8800' });
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const headers = (init.headers ?? {}) as Record<string, string>;
      const call: Call = {
        url,
        method: init.method ?? 'GET',
        body: typeof init.body === 'string' ? JSON.parse(init.body) : undefined,
        contentType: headers['Content-Type'],
      };
      calls.push(call);
      const a = await answer(call);
      return new Response(a.body ?? '', { status: a.status });
    }),
  );
  return calls;
}

// Lets pending promise callbacks run.
export const settle = () => new Promise((r) => setTimeout(r, 0));

// Stands in for the browser's EventSource: a test fires its handlers by hand.
export class FakeSource {
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  onopen: ((ev: Event) => void) | null = null;
  closed = false;
  constructor(readonly url = '') {}
  close() {
    this.closed = true;
  }
  // The stream drops and comes back.
  reconnect() {
    this.onerror!(new Event('error'));
    this.onopen!(new Event('open'));
  }
  send(data: unknown) {
    this.onmessage!(new MessageEvent('message', { data: JSON.stringify(data) }));
  }
}

// A status record or a settings record: the defaults with the given fields. A status field
// may be null too: the server sends an empty list that way.
type Nullable<T> = { [K in keyof T]?: T[K] | null };
export const statusWith = (over: Nullable<Status> = {}): Status => ({ ...defaultStatus(), ...over }) as Status;
export const settingsWith = (over: Partial<Settings> = {}): Settings => ({ ...defaultSettings(), ...over });
