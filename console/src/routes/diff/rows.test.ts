import { describe, expect, it } from 'vitest';
import type { Visit } from '$lib/kestrum-api/operations';
import type { Obj } from '$lib/kestrum-api/request';
import {
  age,
  buildRows,
  decideCopyability,
  deepEqual,
  diseaseText,
  multiCandidates,
  nameCell,
  REASONS,
  reasonFor,
  sameDiseases,
  sameInsurance,
  type SideData,
  type SideFacts,
  type VisitRow,
} from './rows';

const DAY = '2024-05-13';
const TODAY = new Date('2024-05-13T12:00:00');

function sideData(over: Partial<SideData> = {}): SideData {
  return {
    exists: true,
    hasVisit: true,
    name: '日本　太郎',
    age: 43,
    hasSyosin: true,
    visitState: 2,
    disease: '',
    departmentCode: '01',
    sryka: '内科',
    invoiceNumber: '0000101',
    sequentialNumber: '1',
    locked: false,
    updateDate: DAY,
    updateTime: '09:00:00',
    ...over,
  };
}

function row(src: Partial<SideData> = {}, dst: Partial<SideData> = {}, over: Partial<VisitRow> = {}): VisitRow {
  return {
    checked: false,
    Patient_ID: '00012',
    pIndex: 0,
    isCopyTarget: false,
    reasonForDisabled: '',
    sameHkn: true,
    sameDisease: true,
    hasMultiSinryo: false,
    src: sideData(src),
    dst: sideData({ hasVisit: false, invoiceNumber: '', sequentialNumber: '', ...dst }),
    ...over,
  };
}

describe('copyability', () => {
  // Each row makes exactly one reason hold beyond those before it in the order.
  it.each<[string, VisitRow, VisitRow[], string]>([
    ['no source patient', row({ exists: false, visitState: 0 }, { hasVisit: true }), [], REASONS.noSourcePatient],
    ['no source visit', row({ hasVisit: false, visitState: 0 }, { hasVisit: true }), [], REASONS.noSourceVisit],
    ['another name in the destination', row({}, { name: '日本　次郎' }), [], REASONS.nameDiffers],
    ['other insurance in the destination', row({}, {}, { sameHkn: false }), [], REASONS.insuranceDiffers],
    ['a treatment over several departments', row({}, {}, { hasMultiSinryo: true }), [], REASONS.multiSinryo],
    ['already in the destination', row({}, { hasVisit: true, invoiceNumber: '0000900' }), [], REASONS.alreadyCopied],
    ['a repeat visit without destination patient', row({}, { exists: false, name: '', hasSyosin: false }, { sameHkn: false }), [], REASONS.repeatWithoutPatient],
    ['a repeat visit but a first visit in the destination', row({}, { hasSyosin: false }), [], REASONS.repeatButFirst],
    ['an earlier visit not yet copied', row({}, {}, { pIndex: 1 }), [row()], REASONS.earlierNotCopied],
    ['locked in the source', row({ locked: true }), [], REASONS.locked],
    ['locked in the destination', row({}, { locked: true }), [], REASONS.locked],
    ['a first visit of a new patient', row({ visitState: 1 }, { exists: false, name: '', hasSyosin: false }, { sameHkn: false }), [], ''],
    ['a repeat visit of a known patient', row(), [], ''],
    ['an earlier visit already copied', row({}, {}, { pIndex: 1 }), [row({}, { hasVisit: true })], ''],
    ['an earlier row of another patient', row(), [row({}, {}, { Patient_ID: '00099' })], ''],
  ])('%s', (_, r, earlier, reason) => {
    expect(reasonFor(r, earlier)).toBe(reason);
  });

  it('marks the rows in list order, the second of two uncopied visits waits for the first', () => {
    const rows = [row({ invoiceNumber: '1' }), row({ invoiceNumber: '2', sequentialNumber: '2' }, {}, { pIndex: 1 })];
    decideCopyability(rows);
    expect(rows.map((r) => [r.isCopyTarget, r.reasonForDisabled])).toEqual([
      [true, ''],
      [false, REASONS.earlierNotCopied],
    ]);
  });
});

describe('building the rows', () => {
  const visit = (id: string, name: string, dep: string, seq: string, invoice: string, time = '09:00:00'): Visit => ({
    Patient_ID: id,
    WholeName: name,
    Department_Code: dep,
    Department_Name: dep === '01' ? '内科' : '外科',
    Sequential_Number: seq,
    Voucher_Number: invoice,
    Update_Date: DAY,
    Update_Time: time,
  });
  const person = (name: string, first: string, hkn: Obj[] = []): Obj => ({ WholeName: name, BirthDate: '1980-06-01', FirstVisit_Date: first, HealthInsurance_Information: hkn });
  const facts = (visits: Visit[], patients: Record<string, Obj | undefined>, diseases: Record<string, Obj[] | undefined> = {}, locked: string[] = []): SideFacts => ({
    visits,
    patients: new Map(Object.entries(patients)),
    diseases: new Map(Object.entries(diseases)),
    locked: new Set(locked),
  });

  it('pairs visits by patient, department and sequential number; destination-only visits follow', () => {
    const src = facts(
      [visit('1', 'A', '01', '1', 'S1'), visit('1', 'A', '01', '2', 'S2'), visit('2', 'B', '10', '1', 'S3')],
      { '1': person('A', '2024-01-01'), '2': person('B', DAY) },
      { '1': [{ Disease_Name: 'x' }, { Disease_Name: 'y' }, { Disease_Name: 'z' }] },
      ['2'],
    );
    const dst = facts([visit('1', 'A', '01', '2', 'D9'), visit('3', 'C', '01', '1', 'D5')], { '1': person('A', '2024-01-01'), '3': person('C', DAY) });
    const rows = buildRows(src, dst, DAY, TODAY);
    expect(rows.map((r) => [r.Patient_ID, r.pIndex, r.src.invoiceNumber, r.dst.invoiceNumber])).toEqual([
      ['1', 0, 'S1', ''],
      ['1', 1, 'S2', 'D9'],
      ['2', 0, 'S3', ''],
      ['3', 0, '', 'D5'],
    ]);
    expect(rows[0].src).toMatchObject({ name: 'A', age: 43, visitState: 2, disease: 'z(他2件)', hasSyosin: true, sryka: '内科' });
    expect(rows[2].src).toMatchObject({ visitState: 1, locked: true });
    expect(rows[2].dst).toMatchObject({ exists: false, visitState: 0 });
    expect(rows[3].src).toMatchObject({ exists: false, hasVisit: false, visitState: 0 });
    expect(rows[3].dst).toMatchObject({ visitState: 1 });
    decideCopyability(rows);
    expect(rows.map((r) => r.reasonForDisabled)).toEqual(['', REASONS.alreadyCopied, REASONS.locked, REASONS.noSourcePatient]);
  });

  it('gives a destination-only visit of a patient the source knows "no visit in the source"', () => {
    const rows = buildRows(facts([], { '3': person('C', '2024-01-01') }), facts([visit('3', 'C', '01', '1', 'D5')], { '3': person('C', '2024-01-01') }), DAY, TODAY);
    decideCopyability(rows);
    expect(rows[0].reasonForDisabled).toBe(REASONS.noSourceVisit);
  });

  it('counts a first visit only on the first row with sequential number 1 on the first visit date', () => {
    const src = facts([visit('1', 'A', '01', '1', 'S1'), visit('1', 'A', '10', '1', 'S2')], { '1': person('A', DAY) });
    const rows = buildRows(src, facts([], {}), DAY, TODAY);
    expect(rows.map((r) => r.src.visitState)).toEqual([1, 2]);
  });

  it('finds the candidates of a treatment over several departments: same patient and update time, other voucher', () => {
    const rows = buildRows(
      facts([visit('1', 'A', '01', '1', 'S1', '09:00:00'), visit('1', 'A', '10', '1', 'S2', '09:00:00'), visit('1', 'A', '01', '2', 'S3', '11:00:00'), visit('2', 'B', '01', '1', 'S4', '09:00:00')], {}),
      facts([], {}),
      DAY,
      TODAY,
    );
    expect(multiCandidates(rows).map((r) => r.src.invoiceNumber)).toEqual(['S1', 'S2']);
  });
});

describe('row facts', () => {
  it.each([
    ['1980-05-13', 44],
    ['1980-05-14', 43],
    ['1980-06-01', 43],
    ['2024-05-13', 0],
    ['', null],
  ])('age from %s is %s', (birth, years) => {
    expect(age(birth, TODAY)).toBe(years);
  });

  it('shows the last disease and how many more', () => {
    expect(diseaseText(undefined)).toBe('');
    expect(diseaseText([{ Disease_Name: '感冒' }])).toBe('感冒');
    expect(diseaseText([{ Disease_Name: '感冒' }, { Disease_Name: '頭痛' }])).toBe('頭痛(他1件)');
  });

  it('compares insurance without combination numbers and check dates, and diseases without combination numbers', () => {
    const a = { HealthInsurance_Information: [{ Insurance_Combination_Number: '0001', Insurance_CheckDate: '2024-01-01', InsuranceProvider_Number: '138057' }] };
    const b = { HealthInsurance_Information: [{ InsuranceProvider_Number: '138057', Insurance_Combination_Number: '0003', Insurance_CheckDate: '2024-05-13' }] };
    expect(sameInsurance(a, b)).toBe(true);
    expect(sameInsurance(a, { HealthInsurance_Information: [{ InsuranceProvider_Number: '06132013' }] })).toBe(false);
    expect(sameInsurance(a, undefined)).toBe(false);
    expect(sameInsurance({}, {})).toBe(true);
    expect(sameDiseases([{ Disease_Name: 'x', Insurance_Combination_Number: '1' }], [{ Disease_Name: 'x', Insurance_Combination_Number: '2' }])).toBe(true);
    expect(sameDiseases([{ Disease_Name: 'x' }], [{ Disease_Name: 'y' }])).toBe(false);
    expect(sameDiseases(undefined, [])).toBe(false);
    expect(deepEqual({ a: [1, { b: 2 }] }, { a: [1, { b: 2 }] })).toBe(true);
  });

  it('writes the name cell with age, "（使用中）" and "（初回）"', () => {
    expect(nameCell(sideData({ locked: true }), true)).toBe('日本　太郎(43)（使用中）（初回）');
    expect(nameCell(sideData(), false)).toBe('日本　太郎(43)');
    expect(nameCell(sideData({ exists: false, name: '', age: null }), false)).toBe('');
  });
});
