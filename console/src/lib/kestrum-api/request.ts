// The one request to a server API, through the local relay (POST "/api"), and the rules
// that judge its answer: the result record, the step check of the edit transactions, and
// the release of an open treatment edit.
import { send } from '../api';
import { answerValue, requestXml, type Plain } from '../xml/typed-xml';
import { api, type ApiEntry } from './catalogue';

// "src": the chosen first-aid server; "dst": the operating environment. The relay picks the
// server by this word.
export type Side = 'src' | 'dst';

// A parsed answer: nested records, lists and texts. Answers are outside input, so every
// reader below checks the shape it relies on.
export type Obj = Record<string, any>;

export type State = 'ok' | 'failed' | 'error';

export interface ApiResult {
  code: string;
  message: string;
  obj: Obj | undefined; // the parsed answer (the record inside the document element)
  data: string; // the answer's text
  state: State;
  name: string; // the API's display name
}

export type PanelKind = 'info' | 'success' | 'warn' | 'failed';
// The message panel the page hands to the client.
export type Notify = (title: string, message: string, kind: PanelKind) => void;

export interface RequestArgs {
  method?: 'GET' | 'POST'; // the API's own method when left out
  query?: Record<string, string>; // added to the API's fixed query; empty values are left out
  data?: Obj | string; // plain values, or ready XML text sent unchanged
}

export const isRecord = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
export const text = (v: unknown): string => (typeof v === 'string' ? v : '');
export const list = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter(isRecord) : []);

// Saves a ZIP answer as a file the browser downloads. Replaceable for tests.
export let saveZip = (bytes: Blob, name: string): void => {
  if (typeof document === 'undefined') return;
  const href = URL.createObjectURL(bytes);
  const a = document.createElement('a');
  a.href = href;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(href), 60_000);
};
export function setSaveZip(fn: typeof saveZip): void {
  saveZip = fn;
}

export function queryText(values: Record<string, string>): string {
  return Object.entries(values)
    .filter(([, v]) => v !== undefined && v !== null && v !== '')
    .map(([k, v]) => `${k}=${v}`)
    .join('&');
}

// Api_Result "0", "00", "000" …: zero as a number. An empty or missing code is no success.
function isZero(code: unknown): boolean {
  return typeof code === 'string' && /^\s*\d+\s*$/.test(code) && Number(code) === 0;
}

// Judges a 200 answer's text.
export function judge(body: string, name: string): ApiResult {
  const result: ApiResult = { code: '', message: '', obj: undefined, data: body, state: 'failed', name };
  let value: Plain | undefined;
  try {
    value = answerValue(body);
  } catch {
    try {
      let json = JSON.parse(body);
      if (isRecord(json)) {
        const keys = Object.keys(json);
        if (keys.length === 1 && keys[0].endsWith('res')) json = json[keys[0]];
      }
      return { ...result, obj: json, state: 'ok', code: '00', message: 'JSON形式です' };
    } catch {
      return result;
    }
  }
  if (!isRecord(value)) return { ...result, obj: value as never };
  const rec: Obj = value;
  const results = list(rec.Api_Results);
  if (results.length > 0) {
    result.code = text(results[0].Api_Result);
    result.message = text(results[0].Api_Result_Message) + (results.length > 1 ? `(他${results.length - 1}件)` : '');
  } else {
    result.code = text(rec.Api_Result);
    result.message = text(rec.Api_Result_Message);
  }
  result.obj = rec;
  result.state = isZero(rec.Api_Result) ? 'ok' : 'failed';
  return result;
}

// The one request operation.
export async function request(side: Side, entry: ApiEntry, args: RequestArgs = {}): Promise<ApiResult> {
  const method = args.method ?? entry.method;
  const query = queryText({ ...entry.query, ...(args.query ?? {}) });
  const xml =
    typeof args.data === 'string' ? args.data : args.data === undefined ? '' : requestXml(entry.rootKey, args.data);
  const body = { url: entry.path + (query ? `?${query}` : ''), target: side, method, xml };
  let res: Response;
  try {
    res = await send('POST', 'api', body);
  } catch (e) {
    return failure(`Error: ${e instanceof Error ? e.message : String(e)}`, entry.name);
  }
  if (res.status !== 200) return failure(`Error: エラー: ${res.status}`, entry.name);
  if (res.headers.get('Content-Type') === 'application/zip') {
    saveZip(await res.blob(), `${entry.name}.zip`);
    return { code: '', message: 'ZIPファイル', obj: undefined, data: '', state: 'ok', name: entry.name };
  }
  let answer: string;
  try {
    answer = await res.text();
  } catch (e) {
    return failure(`Error: ${e instanceof Error ? e.message : String(e)}`, entry.name);
  }
  return judge(answer, entry.name);
}

function failure(message: string, name: string): ApiResult {
  return { code: '', message, obj: undefined, data: '', state: 'error', name };
}

// The step check of an edit transaction: W… and the two "finished" messages pass; E… fails
// and shows the server's messages in the panel; a result without an answer fails quietly;
// any other result passes.
export function stepCheck(r: ApiResult, notify?: Notify): boolean {
  const obj = r.obj;
  if (!isRecord(obj)) return false;
  const code = text(obj.Api_Result);
  const message = text(obj.Api_Result_Message);
  if (code.startsWith('W') || message === '確認処理終了' || message === '処理終了') return true;
  if (code.startsWith('E')) {
    const detail = isRecord(obj.Medical_Message_Information) ? obj.Medical_Message_Information : {};
    const lines = [message, text(detail.Medical_Result_Message1), text(detail.Medical_Result_Message2)];
    notify?.('エラー', [lines[0], ...lines.slice(1).filter((l) => l !== '')].join('\n'), 'failed');
    return false;
  }
  return true;
}

export const TREATMENT_KARTE = 'aaaaaaaaaa';
export const INSURANCE_KARTE = 'bbbbbbbbbb';

// Releases a patient's open treatment edit on one side. A release that fails is noted in
// the browser's console only: there is nothing else to do about it.
export async function release(side: Side, patientId: string, departmentCode: string): Promise<void> {
  const r = await request(side, api('treatment1'), {
    data: {
      Request_Number: '99',
      Karte_Uid: TREATMENT_KARTE,
      Patient_ID: patientId,
      Diagnosis_Information: { Department_Code: departmentCode },
    },
  });
  if (r.state !== 'ok') console.error(`release ${side} ${patientId}: ${r.code} ${r.message}`);
}
