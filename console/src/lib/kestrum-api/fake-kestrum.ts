// Test support: Kestrum servers speaking the typed XML API of the catalogue, and a stub of
// the local relay (POST "/api") in front of two of them.
//
// The API is modelled once, by the C++ fake server (tests/fakes/kestrum/xml_api.cc), which
// the process-level and browser tests use too. A FakeKestrum here is a handle on one
// fake_kestrum program of the build, listening on loopback: on its first request it hands
// the program the test's state (POST /fake/xml/state), and after every request it reads
// the state back (GET /fake/xml/state), so a test inspects `state` and `openEdits()` as it
// was after the last answer. The programs are started once per test file and reused; each
// test's handles claim them afresh.
//
// The program is DORVIK_FAKE_KESTRUM, or build/tests/fakes/kestrum/fake_kestrum of the
// repository (build it with `ninja -C build fake_kestrum`).
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { afterAll, afterEach, beforeEach, expect, vi } from 'vitest';
import { answerValue, parseXml, plainOf } from '../xml/typed-xml';
import { ApiClient } from './operations';
import { isRecord, list, type Obj } from './request';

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
}

export function emptyState(): FakeState {
  return { patients: [], diseases: {}, vouchers: [], locks: [], rules: [], next_invoice: 1000 };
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

// --- the programs -----------------------------------------------------------------------------

function program(): string {
  const path = process.env.DORVIK_FAKE_KESTRUM || resolve(process.cwd(), '../build/tests/fakes/kestrum/fake_kestrum');
  if (!existsSync(path)) {
    throw new Error(`the fake Kestrum server ${path} is missing: build it (ninja -C build fake_kestrum) or set DORVIK_FAKE_KESTRUM`);
  }
  return path;
}

interface Server {
  url: string;
  proc: ChildProcess;
  claimed: boolean;
}

const servers: Server[] = [];

async function start(): Promise<Server> {
  const proc = spawn(program(), ['--host', '127.0.0.1', '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: proc.stdout! });
  const url = await new Promise<string>((done, fail) => {
    const timer = setTimeout(() => fail(new Error('fake_kestrum did not start')), 10000);
    proc.on('error', fail);
    proc.on('exit', (code) => fail(new Error(`fake_kestrum exited ${code}`)));
    lines.on('line', (line) => {
      const m = /^listening (.*?)\/?$/.exec(line);
      if (m) {
        clearTimeout(timer);
        done(m[1]);
      }
    });
  });
  return { url, proc, claimed: false };
}

async function claim(): Promise<Server> {
  let s = servers.find((x) => !x.claimed);
  if (!s) {
    s = await start();
    servers.push(s);
  }
  s.claimed = true;
  return s;
}

// The real fetch: the tests stub the global one.
const realFetch = globalThis.fetch;

async function call(url: string, init: RequestInit = {}): Promise<Response> {
  return realFetch(url, init);
}

afterEach(() => {
  for (const s of servers) s.claimed = false;
});
afterAll(() => {
  for (const s of servers.splice(0)) s.proc.kill('SIGTERM');
});

// --- one server ---------------------------------------------------------------------------------

export class FakeKestrum {
  // The state as of the last answer (before the first request: the state given).
  state: FakeState;
  requests: { method: string; path: string; query: string; body: Obj | undefined }[] = [];
  private edits: Edit[] = [];
  private server?: Promise<Server>;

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
  // The patient's insurance combinations as the server derives them (GET /patient/get),
  // outside the recorded requests.
  async combinationsOf(id: string): Promise<Obj[]> {
    const server = await this.connect();
    const r = await call(`${server.url}/api/patient/get?id=${encodeURIComponent(id)}`);
    const v = answerValue(await r.text());
    return isRecord(v) && isRecord(v.Patient_Information) ? list(v.Patient_Information.HealthInsurance_Information) : [];
  }
  calls(path: string, requestNumber?: string): Obj[] {
    return this.requests
      .filter((r) => r.path === path && (requestNumber === undefined || r.body?.Request_Number === requestNumber))
      .map((r) => r.body ?? {});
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
    const server = await this.connect();
    const r = await call(`${server.url}/api${path}${query ? `?${query}` : ''}`, {
      method,
      body: method === 'POST' ? xml : undefined,
    });
    const answer = { status: r.status, body: await r.text(), contentType: (r.headers.get('content-type') ?? '').split(';')[0] };
    await this.readBack(server);
    return answer;
  }

  private connect(): Promise<Server> {
    this.server ??= claim().then(async (s) => {
      const r = await call(`${s.url}/fake/xml/state`, { method: 'POST', body: JSON.stringify(this.state) });
      if (!r.ok) throw new Error(`fake_kestrum refused the state: ${r.status}`);
      return s;
    });
    return this.server;
  }

  private async readBack(server: Server) {
    const { edits, ...state } = (await (await call(`${server.url}/fake/xml/state`)).json()) as FakeState & { edits: Edit[] };
    this.state = state;
    this.edits = edits;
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
