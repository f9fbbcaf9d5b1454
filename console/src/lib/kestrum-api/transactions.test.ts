import { describe, expect, it } from 'vitest';
import { expectNoOpenEdit, FakeKestrum, stubRelay, twoServers, useTwoClients } from './fake-kestrum';
import { DAY, disease, healthInsurance, medical, patient, publicInsurance, voucher } from './fixtures';
import type { ApiClient } from './operations';
import type { Obj } from './request';
import { copyDiseases, copyRegistration, copyTreatment, MAX_SELECT_ROUNDS, stage3Request } from './transactions';

let panel: string[][];
let src: ApiClient;
let dst: ApiClient;

useTwoClients((c) => ({ panel, src, dst } = c));

describe('the registration copy', () => {
  const withInsurance = patient('00020', '山田　花子', {
    HealthInsurance_Info: [healthInsurance(), healthInsurance({ InsuranceProvider_Id: '2', InsuranceProvider_Number: '06132013', InsuranceProvider_WholeName: '協会' })],
    PublicInsurance_Info: [publicInsurance()],
  });

  it('registers the patient from the template, then writes the insurance with steps 01, 02, 03', async () => {
    const { s, d } = twoServers({ patients: [withInsurance] });
    expect(await copyRegistration(src, dst, '00020')).toEqual({ ok: true, message: '' });

    const sent = d.calls('/patient/register')[0];
    expect(sent.HealthInsurance_Information).toBeUndefined();
    expect(sent).toMatchObject({ Patient_ID: '00020', WholeName: '山田　花子', Occupation: '01', Patient_Class: '1', Sex: '1' });
    expect(sent.Allergy_Information).toEqual([
      { Allergy_Class: '1', Allergy_Name: 'ペニシリン' },
      { Allergy_Class: '2', Allergy_Name: 'そば' },
    ]);
    // A field the source lacks stays empty; a source field the template lacks is not sent.
    expect(sent.Home_Address_Information.WholeAddress2).toBeUndefined(); // empty texts are not read back
    expect(sent.FirstVisit_Date).toBeUndefined();

    expect(s.calls('/patient/insurance').map((b) => b.Request_Number)).toEqual(['01', '02', '99']);
    expect(d.calls('/patient/insurance').map((b) => b.Request_Number)).toEqual(['01', '02', '03']);
    const write = d.calls('/patient/insurance', '02')[0];
    expect(write.HealthInsurance_Information.HealthInsurance_Info.map((h: Obj) => [h.InsuranceProvider_Mode, h.InsuranceProvider_Id ?? '', h.InsuranceProvider_Number])).toEqual([
      ['New', '', '138057'],
      ['New', '', '06132013'],
    ]);
    expect(write.PublicInsurance_Information.PublicInsurance_Info[0]).toMatchObject({ PublicInsurance_Mode: 'New', PublicInsurer_Number: '10131142' });
    expect(write.PublicInsurance_Information.PublicInsurance_Info[0].PublicInsurance_Id).toBeUndefined();

    const copied = d.patient('00020')!;
    expect(copied.Occupation).toEqual({ Data: '01', Name: '会社員' });
    expect(copied.Allergy_Information).toEqual(s.patient('00020')!.Allergy_Information);
    expect(copied.HealthInsurance_Info.map((h: Obj) => h.InsuranceProvider_Number)).toEqual(['138057', '06132013']);
    expect((await d.combinationsOf('00020')).map((c) => c.InsuranceProvider_Number)).toEqual((await s.combinationsOf('00020')).map((c) => c.InsuranceProvider_Number));
    expectNoOpenEdit(s, d);
  });

  it('counts an insurance that cannot be read as copied without insurance', async () => {
    const { s, d } = twoServers({ patients: [withInsurance], unreadable_insurance: ['00020'] });
    expect(await copyRegistration(src, dst, '00020')).toEqual({ ok: true, message: '' });
    expect(d.patient('00020')?.HealthInsurance_Info).toEqual([]);
    expect(d.calls('/patient/insurance')).toEqual([]);
    expect(s.calls('/patient/insurance').map((b) => b.Request_Number)).toEqual(['01', '02', '99']);
    expectNoOpenEdit(s, d);
  });

  it('fails with the server message when the registration is refused', async () => {
    const { d } = twoServers({ patients: [withInsurance] }, { patients: [patient('00020', '別人')] });
    expect(await copyRegistration(src, dst, '00020')).toEqual({ ok: false, message: '登録済みの患者番号です' });
    expect(d.calls('/patient/insurance')).toEqual([]);
  });

  it.each(['02', '03'])('releases the insurance edit with its Tolva_Uid when step %s fails', async (step) => {
    const { s, d } = twoServers({ patients: [withInsurance] }, { rules: [{ path: '/patient/insurance', request_number: step, result: 'E50', message: '保険者番号に誤りがあります' }] });
    expect(await copyRegistration(src, dst, '00020')).toEqual({ ok: false, message: '保険者番号に誤りがあります' });
    const steps = d.calls('/patient/insurance');
    expect(steps.at(-1)).toMatchObject({ Request_Number: '99', Tolva_Uid: expect.stringMatching(/^tolva-/) });
    expect(steps.at(-1)!.Tolva_Uid).toBe(steps[1].Tolva_Uid);
    expectNoOpenEdit(s, d);
  });

  it('fails when the source has no such patient', async () => {
    twoServers({});
    expect(await copyRegistration(src, dst, '00020')).toEqual({ ok: false, message: '' });
  });
});

describe('the disease copy', () => {
  const two = { '00012': [disease('01', '感冒'), disease('10', '打撲'), disease('01', '高血圧症')] };

  it('sends one registration per department', async () => {
    const { d } = twoServers({ patients: [patient('00012', '日本　太郎')], diseases: two }, { patients: [patient('00012', '日本　太郎')] });
    expect(await copyDiseases(src, dst, '00012', DAY, true)).toBe(true);
    const sent = d.calls('/disease/register');
    expect(sent.map((b) => [b.Diagnosis_Information.Department_Code, b.Disease_Information.map((x: Obj) => x.Disease_Name)])).toEqual([
      ['01', ['感冒', '高血圧症']],
      ['10', ['打撲']],
    ]);
    expect(sent[0]).toMatchObject({ Patient_ID: '00012', Base_Date: DAY, Perform_Date: DAY });
    expect(d.state.diseases['00012']).toHaveLength(3);
  });

  it('does nothing when the row shows no disease', async () => {
    const { s, d } = twoServers({ patients: [patient('00012', '日本　太郎')], diseases: two });
    expect(await copyDiseases(src, dst, '00012', DAY, false)).toBe(true);
    expect(s.requests).toEqual([]);
    expect(d.requests).toEqual([]);
  });

  it('fails when the source list cannot be read', async () => {
    twoServers({ patients: [patient('00012', '日本　太郎')] });
    expect(await copyDiseases(src, dst, '00012', DAY, true)).toBe(false);
  });

  it('stops at the first refused registration', async () => {
    const { d } = twoServers(
      { patients: [patient('00012', '日本　太郎')], diseases: two },
      { patients: [patient('00012', '日本　太郎')], rules: [{ path: '/disease/register', result: 'E60', message: '病名コードが不正です' }] },
    );
    expect(await copyDiseases(src, dst, '00012', DAY, true)).toBe(false);
    expect(d.calls('/disease/register')).toHaveLength(1);
    expect(panel).toEqual([['エラー', '病名コードが不正です', 'failed']]);
  });

  it('fails when a registration gets no answer', async () => {
    const s = new FakeKestrum({ patients: [patient('00012', '日本　太郎')], diseases: two });
    stubRelay(s, new FakeKestrum(), { down: new Set(['dst']) });
    expect(await copyDiseases(src, dst, '00012', DAY, true)).toBe(false);
  });
});

describe('the treatment copy', () => {
  const day = (over: Obj = {}) => ({ patients: [patient('00012', '日本　太郎')], vouchers: [voucher('00012', '0000101', over)] });
  const dstPatient = { patients: [patient('00012', '日本　太郎')] };

  it('writes the source treatment as a new one, answering each Medical_Select_Information with "Ok"', async () => {
    const { s, d } = twoServers(day(), { ...dstPatient, rules: [{ path: '/medical/stage2', request_number: '02', select: true, times: 2 }] });
    expect(await copyTreatment(src, dst, '00012', '01', '0000101', DAY, '3')).toBe(true);

    const stage2 = d.calls('/medical/stage2');
    expect(stage2.map((b) => `${b.Request_Number} ${b.Select_Answer ?? ''}`.trim())).toEqual(['02', '02 Ok', '02 Ok', '03']);
    expect(stage2[0].Diagnosis_Information).toMatchObject({ Department_Code: '01', Physician_Code: '10001', Outside_Class: 'False', Medical_OffTime: '3', Medical_Change_Auto: '1' });
    const first = d.calls('/medical/stage1', '01')[0];
    expect(first.Diagnosis_Information.Medical_Information).toEqual({ OffTime: '3', Doctors_Fee: '02', Medical_Class: '120' });
    expect(first.Diagnosis_Information.HealthInsurance_Information.Insurance_Combination_Number).toBeUndefined(); // sent empty
    expect(first.Diagnosis_Information.HealthInsurance_Information.InsuranceProvider_Number).toBe('138057');

    const written = d.vouchersOf('00012');
    expect(written).toHaveLength(1);
    expect(written[0]).toMatchObject({ Perform_Date: DAY, Department_Code: '01', Sequential_Number: '1', Insurance_Combination_Number: '0001' });
    expect(written[0].Medical_Information.Medical_Info).toEqual(s.vouchersOf('00012')[0].Medical_Information.Medical_Info);
    expect(written[0].Medical_Information.OffTime).toBe('3');
    expect(written[0].Cd_Information.Ic_Money).toBe('480');
    expect(d.patient('00012')!.FirstVisit_Date).toBe('2024-01-10');
    expectNoOpenEdit(s, d);
  });

  it('marks a first visit with Doctors_Fee "01" and Medical_Class "110"', async () => {
    const { d } = twoServers(day({ Medical_Information: medical(true) }), { patients: [patient('00012', '日本　太郎', { FirstVisit_Date: '' })] });
    expect(await copyTreatment(src, dst, '00012', '01', '0000101', DAY, '')).toBe(true);
    expect(d.calls('/medical/stage1', '01')[0].Diagnosis_Information.Medical_Information).toEqual({ Doctors_Fee: '01', Medical_Class: '110' });
    expect(d.patient('00012')!.FirstVisit_Date).toBe(DAY);
  });

  it('builds stage 3 from exactly the listed fields, Ad_Money from the old money for one combination', async () => {
    const { d } = twoServers(day(), dstPatient);
    expect(await copyTreatment(src, dst, '00012', '01', '0000101', DAY, '')).toBe(true);
    const [s4, s5] = d.calls('/medical/stage3');
    expect(Object.keys(s4).sort()).toEqual(['Cd_Information', 'Ic_All_Code', 'Ic_Code', 'Ic_Request_Code', 'Invoice_Number', 'Karte_Uid', 'Patient_ID', 'Perform_Date', 'Request_Number', 'Tolva_Uid'].sort());
    expect(s4).toMatchObject({ Request_Number: '04', Karte_Uid: 'aaaaaaaaaa', Patient_ID: '00012', Perform_Date: DAY, Ic_Code: '01', Ic_Request_Code: '1', Ic_All_Code: '01' });
    expect(s4.Invoice_Number).toMatch(/^\d{7}$/);
    expect(s4.Cd_Information).toEqual({ Ic_Money: '480', Re_Money: '0', Ad_Money1: '10', Ad_Money2: '20' });
    expect(s5).toEqual({ ...s4, Request_Number: '05', Request_Mode: 'Finish', Tolva_Uid: s4.Tolva_Uid });
  });

  it('lists Cd_Change_Information for several insurance combinations', () => {
    const source = voucher('00012', '0000101', {
      Cd_Sub_Information2: {
        Cd_Sub_Info2: [
          { Sub_Change_Info: { Insurance_Combination_Number: '0001', Department_Code: '01' }, Ic_Money: '300', Ad_Money1: '1', Ad_Money2: '2' },
          { Sub_Change_Info: { Insurance_Combination_Number: '0002' }, Ic_Money: '180', Ad_Money1: '3', Ad_Money2: '4' },
        ],
      },
    });
    const r = stage3Request('04', { Karte_Uid: 'aaaaaaaaaa', Tolva_Uid: 't', Invoice_Number: '0000200' }, '00012', DAY, source);
    expect(r.Cd_Information).toEqual({
      Ic_Money: '480',
      Re_Money: '0',
      Cd_Change_Information: [
        { Insurance_Combination_Number: '0001', Department_Code: '01', Cd_Ic_Money: '300', Cd_Ad_Money1: '1', Cd_Ad_Money2: '2' },
        { Insurance_Combination_Number: '0002', Department_Code: '', Cd_Ic_Money: '180', Cd_Ad_Money1: '3', Cd_Ad_Money2: '4' },
      ],
    });
  });

  it.each([
    ['stage 1', '/medical/stage1', '01'],
    ['stage 2 "02"', '/medical/stage2', '02'],
    ['stage 2 "03"', '/medical/stage2', '03'],
    ['stage 3 "04"', '/medical/stage3', '04'],
    ['stage 3 "05"', '/medical/stage3', '05'],
  ])('fails at an E… answer of %s, shows the panel and leaves no open edit', async (_, path, step) => {
    const { s, d } = twoServers(day(), { ...dstPatient, rules: [{ path, request_number: step, result: 'E70', message: '登録できません', detail2: '詳細二' }] });
    expect(await copyTreatment(src, dst, '00012', '01', '0000101', DAY, '')).toBe(false);
    expect(panel).toEqual([['エラー', '登録できません\n詳細二', 'failed']]);
    expect(d.vouchersOf('00012')).toEqual([]);
    expect(d.calls('/medical/stage1', '99').length).toBeGreaterThanOrEqual(2); // before the write and after the failure
    expectNoOpenEdit(s, d);
  });

  it('fails without writing when the source treatment cannot be read', async () => {
    const { s, d } = twoServers(day(), { ...dstPatient });
    expect(await copyTreatment(src, dst, '00012', '01', '0000999', DAY, '')).toBe(false);
    expect(d.requests).toEqual([]);
    expectNoOpenEdit(s, d);
  });

  it('gives up after a bounded number of confirmation rounds and releases', async () => {
    const { d } = twoServers(day(), { ...dstPatient, rules: [{ path: '/medical/stage2', request_number: '02', select: true, times: 1000 }] });
    expect(await copyTreatment(src, dst, '00012', '01', '0000101', DAY, '')).toBe(false);
    expect(d.calls('/medical/stage2')).toHaveLength(MAX_SELECT_ROUNDS + 1);
    expectNoOpenEdit(d);
  });

  it('fails when a stage answer is lost, and still releases', async () => {
    const s = new FakeKestrum(day());
    const d = new FakeKestrum(dstPatient);
    const relayed = stubRelay(s, d);
    const handle = d.handle.bind(d);
    d.handle = (m, p, q, x) => (p === '/medical/stage2' ? { status: 500, body: '', contentType: 'text/plain' } : handle(m, p, q, x));
    expect(await copyTreatment(src, dst, '00012', '01', '0000101', DAY, '')).toBe(false);
    expect(relayed.at(-1)).toMatchObject({ target: 'dst', url: '/medical/stage1' });
    expect(d.openEdits()).toEqual([]);
  });
});
