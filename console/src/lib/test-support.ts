// Helpers for the unit tests: a recording fetch and a page location on the local server.
import { vi } from 'vitest';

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
