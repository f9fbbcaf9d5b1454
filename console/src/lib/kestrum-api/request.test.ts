import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { stubFetch, type Call } from '../test-support';
import { api } from './catalogue';
import { ApiClient } from './operations';
import { judge, queryText, request, setSaveZip, stepCheck, type ApiResult } from './request';

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const xml = (fields: string) => `<data><x_res type="record">${fields}</x_res></data>`;
const s = (name: string, value: string) => `<${name} type="string">${value}</${name}>`;

describe('the request through the relay', () => {
  it('posts JSON to "api" with the path, the non-empty query values, the side, the method and the body', async () => {
    const calls = stubFetch(() => ({ status: 200, body: xml(s('Api_Result', '00')) }));
    await request('src', api('diseaseRead'), { query: { extra: '', more: 'x' }, data: { Patient_ID: '7', Base_Date: '2024-05' } });
    await request('dst', api('patientRead'), { method: 'GET', query: { id: '00012' } });
    await request('dst', api('visitList'), { data: '<data>ready</data>' });
    expect(calls.map((c: Call) => [c.url, c.method, c.contentType])).toEqual([
      ['http://127.0.0.1:8800/api', 'POST', 'application/json'],
      ['http://127.0.0.1:8800/api', 'POST', 'application/json'],
      ['http://127.0.0.1:8800/api', 'POST', 'application/json'],
    ]);
    expect(calls[0].body).toEqual({
      url: '/disease/get?class=01&more=x',
      target: 'src',
      method: 'POST',
      xml: '<data><disease_get_req type="record"><Patient_ID type="string">7</Patient_ID><Base_Date type="string">2024-05</Base_Date></disease_get_req></data>',
    });
    expect(calls[1].body).toEqual({ url: '/patient/get?id=00012', target: 'dst', method: 'GET', xml: '' });
    expect((calls[2].body as { xml: string }).xml).toBe('<data>ready</data>');
  });

  it('sends the lock query as "data" holding the root key typed "record" with two "string" fields', async () => {
    const calls = stubFetch(() => ({ status: 200, body: xml(s('Api_Result', '00')) }));
    await new ApiClient('dst').readLocks();
    expect((calls[0].body as { xml: string }).xml).toBe(
      '<data><lock_list_req type="record">' +
        '<Karte_Uid type="string">rokkusareterukawokakuninsitai</Karte_Uid>' +
        '<Request_Number type="string">00</Request_Number>' +
        '</lock_list_req></data>',
    );
  });

  it('joins only the non-empty query values', () => {
    expect(queryText({ a: '1', b: '', c: '3' })).toBe('a=1&c=3');
    expect(queryText({})).toBe('');
  });
});

describe('the result record', () => {
  it.each<[string, () => { status: number; body?: string } | Promise<never>, Partial<ApiResult>]>([
    ['a zero Api_Result is "ok"', () => ({ status: 200, body: xml(s('Api_Result', '00') + s('Api_Result_Message', '処理終了')) }), { state: 'ok', code: '00', message: '処理終了' }],
    ['"000" is zero too', () => ({ status: 200, body: xml(s('Api_Result', '000')) }), { state: 'ok', code: '000' }],
    ['a warning is "failed" (the step check lets it pass)', () => ({ status: 200, body: xml(s('Api_Result', 'W10') + s('Api_Result_Message', '注意')) }), { state: 'failed', code: 'W10' }],
    ['an answer without Api_Result is "failed"', () => ({ status: 200, body: xml(s('Other', '1')) }), { state: 'failed', code: '' }],
    [
      'an answer carrying only Api_Results stays "failed", with the first entry and the count of the others',
      () => ({
        status: 200,
        body: xml(
          '<Api_Results type="array">' +
            `<Api_Results_child type="record">${s('Api_Result', '00')}${s('Api_Result_Message', '一件目')}</Api_Results_child>` +
            `<Api_Results_child type="record">${s('Api_Result', '01')}${s('Api_Result_Message', '二件目')}</Api_Results_child>` +
            `<Api_Results_child type="record">${s('Api_Result', '02')}${s('Api_Result_Message', '三件目')}</Api_Results_child>` +
            '</Api_Results>',
        ),
      }),
      { state: 'failed', code: '00', message: '一件目(他2件)' },
    ],
    ['a 502 of the relay is an "error"', () => ({ status: 502, body: '"{\\"error\\":\\"x\\"}"' }), { state: 'error', message: 'Error: エラー: 502', obj: undefined }],
    ['no answer is an "error"', () => Promise.reject(new TypeError('Failed to fetch')), { state: 'error', message: 'Error: Failed to fetch' }],
    ['a JSON body is "ok" and loses its single "…res" key', () => ({ status: 200, body: '{"patientres":{"a":"1"}}' }), { state: 'ok', code: '00', message: 'JSON形式です', obj: { a: '1' } }],
    ['a body that is neither XML nor JSON is "failed" without obj', () => ({ status: 200, body: 'oops' }), { state: 'failed', obj: undefined, data: 'oops' }],
  ])('%s', async (_, answer, expected) => {
    stubFetch(answer as never);
    const r = await request('dst', api('visitList'), { data: {} });
    expect(r).toMatchObject({ ...expected, name: '来院患者一覧' });
  });

  it('keeps the text and gives obj without the two outer elements', () => {
    const body = xml(s('Api_Result', '00') + '<L type="array"><L_child type="record">' + s('A', '1') + '</L_child></L>');
    const r = judge(body, 'n');
    expect(r.data).toBe(body);
    expect(r.obj).toEqual({ Api_Result: '00', L: [{ A: '1' }] });
  });

  it('saves a ZIP answer as a file and calls it "ok"', async () => {
    const saved: string[] = [];
    setSaveZip((blob, name) => saved.push(`${name}:${blob.size}`));
    vi.stubGlobal('location', { protocol: 'http:', host: '127.0.0.1:8800' });
    vi.stubGlobal('fetch', vi.fn(async () => new Response(new Uint8Array([80, 75, 3, 4]), { status: 200, headers: { 'Content-Type': 'application/zip' } })));
    const r = await request('src', api('patientList'), { data: {} });
    expect(r).toMatchObject({ state: 'ok', message: 'ZIPファイル' });
    expect(saved).toEqual(['患者番号一覧.zip:4']);
  });
});

describe('the step check', () => {
  const result = (fields: Record<string, unknown> | undefined): ApiResult => ({ code: '', message: '', obj: fields, data: '', state: 'failed', name: '' });

  it.each([
    ['W10 passes', { Api_Result: 'W10', Api_Result_Message: '注意' }, true],
    ['"確認処理終了" passes', { Api_Result: '90', Api_Result_Message: '確認処理終了' }, true],
    ['"処理終了" passes', { Api_Result: '90', Api_Result_Message: '処理終了' }, true],
    ['another code passes', { Api_Result: '01', Api_Result_Message: '何か' }, true],
    ['E20 fails', { Api_Result: 'E20', Api_Result_Message: '編集中の情報がありません' }, false],
  ])('%s', (_, obj, passes) => {
    expect(stepCheck(result(obj))).toBe(passes);
  });

  it('shows E… in the failed panel with the detail lines that are present', () => {
    const shown: string[][] = [];
    const notify = (...a: string[]) => shown.push(a);
    stepCheck(result({ Api_Result: 'E20', Api_Result_Message: '算定できません', Medical_Message_Information: { Medical_Result_Message1: '点数が不正', Medical_Result_Message2: '' } }), notify);
    stepCheck(result({ Api_Result: 'E21', Api_Result_Message: 'だめ' }), notify);
    expect(shown).toEqual([
      ['エラー', '算定できません\n点数が不正', 'failed'],
      ['エラー', 'だめ', 'failed'],
    ]);
  });

  it('fails a result without obj and shows nothing', () => {
    const notify = vi.fn();
    expect(stepCheck(result(undefined), notify)).toBe(false);
    expect(notify).not.toHaveBeenCalled();
  });
});
