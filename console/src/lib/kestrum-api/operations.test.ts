import { describe, expect, it } from 'vitest';
import { expectNoOpenEdit, FakeKestrum, stubRelay, twoServers, useTwoClients } from './fake-kestrum';
import { DAY, disease, patient, voucher } from './fixtures';
import type { ApiClient } from './operations';

let panel: string[][];
let src: ApiClient;
let dst: ApiClient;

useTwoClients((c) => ({ panel, src, dst } = c));

describe('reading operations', () => {
  it('lift Patient_ID and WholeName out of each visit; no visits or a failed request give an empty list', async () => {
    const { d } = twoServers({ patients: [patient('00012', '日本　太郎')], vouchers: [voucher('00012', '0000101')] });
    const visits = await src.readVisits(DAY);
    expect(visits).toHaveLength(1);
    expect(visits[0]).toMatchObject({ Patient_ID: '00012', WholeName: '日本　太郎', Voucher_Number: '0000101', Sequential_Number: '1' });
    expect(await dst.readVisits(DAY)).toEqual([]);
    expect(d.calls('/visit/list')).toHaveLength(1);
    stubRelay(new FakeKestrum(), new FakeKestrum(), { down: new Set(['src']) });
    expect(await src.readVisits(DAY)).toEqual([]);
  });

  it('read locks, or nothing when the answer has no obj', async () => {
    twoServers({ locks: [{ Lock_Patient_ID: '00012', Lock_Karte_Uid: 'other' }] });
    expect(await src.readLocks()).toEqual([{ Lock_Patient_ID: '00012', Lock_Karte_Uid: 'other' }]);
    expect(await dst.readLocks()).toEqual([]);
    stubRelay(new FakeKestrum(), new FakeKestrum(), { down: new Set(['dst']) });
    expect(await dst.readLocks()).toBeUndefined();
  });

  it('read a patient with the query id, and diseases of the month, or nothing', async () => {
    const { s } = twoServers({
      patients: [patient('00012', '日本　太郎')],
      diseases: { '00012': [disease('01', '感冒'), disease('01', '昔の病気', { Disease_StartDate: '2024-06-02' })] },
    });
    expect((await src.readPatient('00012'))?.WholeName).toBe('日本　太郎');
    expect(await src.readPatient('99999')).toBeUndefined();
    expect(s.requests.at(-1)).toMatchObject({ method: 'GET', path: '/patient/get', query: 'id=99999' });
    expect((await src.readDiseases('00012', DAY))?.map((d) => d.Disease_Name)).toEqual(['感冒']);
    expect(s.calls('/disease/get').at(-1)).toEqual({ Patient_ID: '00012', Base_Date: '2024-05' });
    expect(await src.readDiseases('00012', '2024-03-01')).toBeUndefined();
    expect(await dst.readDiseases('00012', DAY)).toBeUndefined();
  });

  it('voucher check: the voucher the server opens, released afterwards', async () => {
    const { s } = twoServers({
      patients: [patient('00012', '日本　太郎')],
      vouchers: [voucher('00012', '0000101'), voucher('00012', '0000102', { Department_Code: '10', Main_Invoice_Number: '0000101' })],
    });
    expect(await src.voucherCheck('00012', '10', DAY, '0000102')).toBe('0000101');
    expect(await src.voucherCheck('00012', '01', DAY, '0000101')).toBe('0000101');
    expect(await src.voucherCheck('00012', '01', DAY, '0000999')).toBe('');
    expect(s.calls('/medical/stage1', '99')).toHaveLength(3);
    expectNoOpenEdit(s);
  });
});

describe('the treatment read', () => {
  const day = { patients: [patient('00012', '日本　太郎')], vouchers: [voucher('00012', '0000101', { Outside_Class: 'True' })] };

  it('runs steps 01 to 05 in modify mode, checks only, and keeps Outside_Class of step 01', async () => {
    const { s } = twoServers(day);
    const t = await src.readTreatment('00012', '01', DAY, '0000101');
    expect(t).toMatchObject({ Invoice_Number: '0000101', Outside_Class: 'True', Department_Code: '01' });
    expect(t?.Medical_Information.Medical_Info).toHaveLength(2);
    const steps = s.requests.filter((r) => r.path.startsWith('/medical/')).map((r) => `${r.path} ${r.body?.Request_Number} ${r.body?.Patient_Mode ?? ''} ${r.body?.Request_Mode ?? ''}`.trim());
    expect(steps).toEqual([
      '/medical/stage1 01 Modify',
      '/medical/stage2 02 Modify',
      '/medical/stage2 03 Modify',
      '/medical/stage3 04 Modify',
      '/medical/stage3 05 Modify Check',
      '/medical/stage1 99',
    ]);
    expect(s.vouchersOf('00012')).toHaveLength(1);
    expectNoOpenEdit(s);
  });

  it('gives nothing when the server answers another voucher, and releases the edit', async () => {
    const { s } = twoServers({
      patients: [patient('00012', '日本　太郎')],
      vouchers: [voucher('00012', '0000101'), voucher('00012', '0000102', { Main_Invoice_Number: '0000101' })],
    });
    expect(await src.readTreatment('00012', '01', DAY, '0000102')).toBeUndefined();
    expect(s.calls('/medical/stage2')).toEqual([]);
    expect(s.calls('/medical/stage1', '99')).toHaveLength(1);
    expectNoOpenEdit(s);
  });

  it('stops at an E… step with the panel text and releases the edit', async () => {
    const { s } = twoServers({ ...day, rules: [{ path: '/medical/stage2', request_number: '03', result: 'E20', message: '算定できません', detail1: '点数が不正です' }] });
    expect(await src.readTreatment('00012', '01', DAY, '0000101')).toBeUndefined();
    expect(panel).toEqual([['エラー', '算定できません\n点数が不正です', 'failed']]);
    expect(s.calls('/medical/stage3')).toEqual([]);
    expectNoOpenEdit(s);
  });

  it('passes a W… step', async () => {
    twoServers({ ...day, rules: [{ path: '/medical/stage3', request_number: '04', result: 'W10', message: '注意があります' }] });
    expect(await src.readTreatment('00012', '01', DAY, '0000101')).toBeDefined();
    expect(panel).toEqual([]);
  });
});
