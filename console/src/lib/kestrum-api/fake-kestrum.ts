// Test support: Kestrum servers speaking the typed XML API of the catalogue, and a stub of
// the local relay (POST "/api") in front of two of them.
//
// The API is modelled once, by the fake Kestrum server of the C++ build
// (tests/fakes/kestrum/xml_api.cc), which the process-level and browser tests use too. The
// Vitest global setup (fake-kestrum.setup.mjs) starts one fake_kestrum program on a free
// loopback port for the run. A FakeKestrum here is a world of its own in that program, made
// from the test's state on its first request (POST /fake/xml/worlds), so suites running side
// by side never share a server. After every request that changed the world it reads the
// state back, so a test inspects `state` and `openEdits()` as they were after the last answer.
//
// State: patients (with their insurance as the insurance edit API holds it), diseases per
// patient, vouchers (one per visit: the visit list of a day is the vouchers of that day),
// locks (another terminal's, and those of the open edits), rules that make chosen steps
// answer W…/E… codes or ask for confirmation, and the server's clock.
import { afterEach, beforeEach, expect, inject, vi } from 'vitest';
import { answerValue, parseXml, plainOf } from '../xml/typed-xml';
import { ApiClient } from './operations';
import { isRecord, list, type Obj } from './request';

declare module 'vitest' {
  export interface ProvidedContext {
    fakeKestrum: string; // the address of the fake_kestrum program, "http://127.0.0.1:PORT"
  }
}

export interface Rule {
  path: string; // "/medical/stage2"
  request_number?: string; // any when absent
  patient_id?: string; // any when absent
  result?: string; // "W10", "E20" …
  message?: string;
  detail1?: string; // Medical_Result_Message1
  detail2?: string;
  select?: boolean; // answer with Medical_Select_Information instead
  times?: number; // how often the rule applies; always when absent
}

export interface FakeState {
  patients: Obj[];
  diseases: Record<string, Obj[]>;
  vouchers: Obj[];
  locks: Obj[];
  rules: Rule[];
  next_invoice: number;
  unreadable_insurance?: string[]; // patients whose insurance edit answers E… on step 02
  now?: string; // the server's clock, "YYYY-MM-DDThh:mm:ss": answer, lock and update times
}

// A fixed clock keeps the times the fake writes the same from run to run.
export function emptyState(): FakeState {
  return { patients: [], diseases: {}, vouchers: [], locks: [], rules: [], next_invoice: 1000, now: '2024-05-13T10:30:00' };
}

// An open edit as the server holds it.
export interface Edit {
  tolva: string;
  kind: 'medical' | 'insurance';
  patient: string;
  karte: string;
}

export interface Answer {
  status: number;
  body: string;
  contentType: string;
}

const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v));

// The real fetch: tests stub the global one with the relay.
const realFetch = globalThis.fetch;

async function call(url: string, init: RequestInit = {}): Promise<Response> {
  const r = await realFetch(url, init);
  if (r.status >= 500) throw new Error(`the fake Kestrum server failed: ${init.method ?? 'GET'} ${url}: ${r.status}`);
  return r;
}

export class FakeKestrum {
  // The state as of the last answer (before the first request: the state given).
  state: FakeState;
  requests: { method: string; path: string; query: string; body: Obj | undefined }[] = [];
  private edits: Edit[] = [];
  private world?: Promise<string>; // the world's address

  constructor(state: Partial<FakeState> = {}) {
    this.state = { ...emptyState(), ...clone(state) };
  }

  // --- what tests read back -----------------------------------------------------------------

  patient(id: string): Obj | undefined {
    return this.state.patients.find((p) => p.Patient_ID === id);
  }
  vouchersOf(id: string): Obj[] {
    return this.state.vouchers.filter((v) => v.Patient_ID === id);
  }
  openEdits(): Edit[] {
    return [...this.edits];
  }
  calls(path: string, requestNumber?: string): Obj[] {
    return this.requests
      .filter((r) => r.path === path && (requestNumber === undefined || r.body?.Request_Number === requestNumber))
      .map((r) => r.body ?? {});
  }
  // The patient's insurance combinations as the server derives them (GET /patient/get),
  // outside the recorded requests.
  async combinationsOf(id: string): Promise<Obj[]> {
    const r = await call(`${await this.open()}/api/patient/get?id=${encodeURIComponent(id)}`);
    const v: unknown = answerValue(await r.text());
    return isRecord(v) && isRecord(v.Patient_Information) ? list(v.Patient_Information.HealthInsurance_Information) : [];
  }

  // --- the server -------------------------------------------------------------------------

  // One API request (`path` without the "/api" prefix), answered by the fake server. A test
  // may replace it to make a step fail on the wire.
  handle: (method: string, path: string, query: string, xml: string) => Answer | Promise<Answer> = (method, path, query, xml) =>
    this.serve(method, path, query, xml);

  private async serve(method: string, path: string, query: string, xml: string): Promise<Answer> {
    let body: Obj | undefined;
    let wellFormed = true;
    if (xml) {
      try {
        const root = parseXml(xml);
        const v = root.children[0] ? plainOf(root.children[0]) : undefined;
        body = isRecord(v) ? v : {};
      } catch {
        wellFormed = false;
      }
    }
    // What a test reads back: the requests the server could read.
    if (wellFormed) this.requests.push({ method, path, query, body });
    const world = await this.open();
    const r = await realFetch(`${world}/api${path}${query ? `?${query}` : ''}`, { method, body: method === 'POST' ? xml : undefined });
    const answer = { status: r.status, body: await r.text(), contentType: (r.headers.get('content-type') ?? '').split(';')[0] };
    if (r.headers.get('x-fake-state') === 'changed') {
      const { edits, ...state } = (await (await call(`${world}/fake/xml/state`)).json()) as FakeState & { edits: Edit[] };
      this.state = state;
      this.edits = edits;
    }
    return answer;
  }

  private open(): Promise<string> {
    this.world ??= (async () => {
      const server = inject('fakeKestrum');
      const r = await call(`${server}/fake/xml/worlds`, { method: 'POST', body: JSON.stringify(this.state) });
      const { prefix } = (await r.json()) as { prefix: string };
      return `${server}${prefix}`;
    })();
    return this.world;
  }
}

// Stubs fetch with the local relay in front of two fakes: "src" goes to `src`, anything
// else to `dst`; a server's non-200 answer becomes the relay's 502. `down` makes a side's
// relay answer 502 (the server cannot be reached).
export function stubRelay(src: FakeKestrum, dst: FakeKestrum, opts: { down?: Set<string> } = {}) {
  const relayed: { target: string; url: string; method: string; xml: string }[] = [];
  vi.stubGlobal('location', { protocol: 'http:', host: '127.0.0.1:8800' });
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit = {}) => {
      if (url !== 'http://127.0.0.1:8800/api' || init.method !== 'POST') return new Response('no', { status: 404 });
      const item = JSON.parse(String(init.body));
      relayed.push(item);
      const side = item.target === 'src' ? 'src' : 'dst';
      if (opts.down?.has(side)) return new Response(JSON.stringify('{"error":"connection refused"}'), { status: 502 });
      const pieces = String(item.url).split('?');
      const query = pieces.length === 2 ? pieces[1] : '';
      const server = side === 'src' ? src : dst;
      const a = await server.handle(item.method === 'POST' ? 'POST' : 'GET', pieces[0], query, item.method === 'POST' ? item.xml : '');
      if (a.status !== 200) {
        return new Response(JSON.stringify(`{"error":"Error response: ${a.status}"}`), { status: 502 });
      }
      return new Response(a.body, {
        status: 200,
        headers: { 'Content-Type': a.contentType === 'application/zip' ? 'application/zip' : 'text/plain; charset=UTF-8' },
      });
    }),
  );
  return relayed;
}

// Two fakes behind the stubbed relay: `s` answers target "src", `d` target "dst".
export function twoServers(a: Partial<FakeState> = {}, b: Partial<FakeState> = {}) {
  const s = new FakeKestrum(a);
  const d = new FakeKestrum(b);
  const relayed = stubRelay(s, d);
  return { s, d, relayed };
}

// Neither server may keep an edit open after a transaction, whatever its outcome.
export function expectNoOpenEdit(...fakes: FakeKestrum[]) {
  for (const f of fakes) {
    expect(f.openEdits()).toEqual([]);
    expect(f.state.locks).toEqual([]);
  }
}

export interface TwoClients {
  panel: string[][]; // the message panels raised, as [kind, title, text…]
  src: ApiClient;
  dst: ApiClient;
}

// Registers fresh "src" and "dst" API clients for every test of the file (handed to `take`)
// and removes the stubs afterwards. Error lines of the clients stay out of the test output.
export function useTwoClients(take: (c: TwoClients) => void) {
  beforeEach(() => {
    const panel: string[][] = [];
    const notify = (...a: string[]) => void panel.push(a);
    take({ panel, src: new ApiClient('src', notify), dst: new ApiClient('dst', notify) });
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });
}
