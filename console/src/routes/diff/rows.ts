// The visit rows of the difference copy tool: one row per visit of the chosen date, the
// source (first-aid) visit beside the destination (operating) visit, and whether the row
// can be copied and why not.
import { isRecord, list, text, type Obj } from '$lib/kestrum-api/request';
import type { Visit } from '$lib/kestrum-api/operations';

export interface SideData {
  exists: boolean; // the side knows the patient
  hasVisit: boolean; // the side has this visit
  name: string;
  age: number | null; // whole years from BirthDate to today
  hasSyosin: boolean; // the first visit date is on or before the chosen date
  visitState: 0 | 1 | 2; // 0 no visit (or no patient), 1 first visit ever, 2 repeat visit
  disease: string; // the last disease name, "(他n件)" when there are more
  departmentCode: string;
  sryka: string; // department name
  invoiceNumber: string;
  sequentialNumber: string;
  locked: boolean;
  updateDate: string;
  updateTime: string;
}

export interface VisitRow {
  checked: boolean;
  Patient_ID: string;
  pIndex: number; // how many earlier rows of the same patient
  isCopyTarget: boolean;
  reasonForDisabled: string;
  sameHkn: boolean;
  sameDisease: boolean;
  hasMultiSinryo: boolean;
  src: SideData;
  dst: SideData;
}

// What a reload learned about each patient on one side.
export interface SideFacts {
  visits: Visit[];
  patients: Map<string, Obj | undefined>;
  diseases: Map<string, Obj[] | undefined>;
  locked: Set<string>;
}

export const REASONS = {
  noSourcePatient: 'コピー元に患者がいない',
  noSourceVisit: 'コピー元が来院していない',
  nameDiffers: '患者名が一致しない',
  insuranceDiffers: '保険情報が一致しない',
  multiSinryo: 'コピー元に複数科・保険の診療が含まれる',
  alreadyCopied: 'コピー先にすでに診療履歴がある',
  repeatWithoutPatient: 'コピー元は再診だがコピー先に患者がいない',
  repeatButFirst: 'コピー元は再診だがコピー先が初診',
  earlierNotCopied: '時系列的に前の診療のコピーが済んでいない',
  locked: '患者が他端末で使用中です',
} as const;

// Whole years from a birth date (YYYY-MM-DD) to `today`; null when it is no date.
export function age(birth: string, today: Date): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(birth);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  let years = today.getFullYear() - y;
  if (today.getMonth() + 1 < mo || (today.getMonth() + 1 === mo && today.getDate() < d)) years--;
  return years;
}

export function diseaseText(diseases: Obj[] | undefined): string {
  if (!diseases || diseases.length === 0) return '';
  const last = text(diseases[diseases.length - 1].Disease_Name);
  return diseases.length > 1 ? `${last}(他${diseases.length - 1}件)` : last;
}

// Equality of plain values, whatever the order of a record's members.
export function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((x, i) => deepEqual(x, b[i]));
  }
  if (isRecord(a) && isRecord(b)) {
    const ka = Object.keys(a).filter((k) => a[k] !== undefined);
    const kb = Object.keys(b).filter((k) => b[k] !== undefined);
    return ka.length === kb.length && ka.every((k) => deepEqual(a[k], b[k]));
  }
  return false;
}

function blanked(items: unknown, keys: string[]): Obj[] {
  return list(items).map((x) => ({ ...x, ...Object.fromEntries(keys.map((k) => [k, ''])) }));
}

// The insurance agrees once the combination numbers and check dates are set aside.
export function sameInsurance(a: Obj | undefined, b: Obj | undefined): boolean {
  if (!a || !b) return false;
  const keys = ['Insurance_Combination_Number', 'Insurance_CheckDate'];
  return deepEqual(blanked(a.HealthInsurance_Information, keys), blanked(b.HealthInsurance_Information, keys));
}

export function sameDiseases(a: Obj[] | undefined, b: Obj[] | undefined): boolean {
  if (!a || !b) return false;
  return deepEqual(blanked(a, ['Insurance_Combination_Number']), blanked(b, ['Insurance_Combination_Number']));
}

function emptySide(): SideData {
  return {
    exists: false,
    hasVisit: false,
    name: '',
    age: null,
    hasSyosin: false,
    visitState: 0,
    disease: '',
    departmentCode: '',
    sryka: '',
    invoiceNumber: '',
    sequentialNumber: '',
    locked: false,
    updateDate: '',
    updateTime: '',
  };
}

function side(id: string, visit: Visit | undefined, facts: SideFacts, date: string, today: Date): SideData {
  const s = emptySide();
  const p = facts.patients.get(id);
  s.exists = p !== undefined;
  s.locked = facts.locked.has(id);
  s.name = p ? text(p.WholeName) : text(visit?.WholeName);
  s.age = p ? age(text(p.BirthDate), today) : null;
  const first = p ? text(p.FirstVisit_Date) : '';
  s.hasSyosin = first !== '' && first <= date;
  s.disease = diseaseText(facts.diseases.get(id));
  if (visit) {
    s.hasVisit = true;
    s.departmentCode = text(visit.Department_Code);
    s.sryka = text(visit.Department_Name);
    s.invoiceNumber = text(visit.Voucher_Number);
    s.sequentialNumber = text(visit.Sequential_Number);
    s.updateDate = text(visit.Update_Date);
    s.updateTime = text(visit.Update_Time);
  }
  return s;
}

// A side's visit state once the row's place among the patient's rows is known.
function visitState(s: SideData, firstVisit: string, date: string, pIndex: number): 0 | 1 | 2 {
  if (!s.hasVisit || !s.exists) return 0;
  return firstVisit === date && pIndex === 0 && Number(s.sequentialNumber) === 1 ? 1 : 2;
}

// The rows of a reload: every source visit with the destination visit of the same patient,
// department and sequential number; the destination visits left over after them.
export function buildRows(srcFacts: SideFacts, dstFacts: SideFacts, date: string, today: Date): VisitRow[] {
  const remaining = [...dstFacts.visits];
  const pairs: [string, Visit | undefined, Visit | undefined][] = [];
  for (const v of srcFacts.visits) {
    const i = remaining.findIndex(
      (d) =>
        d.Patient_ID === v.Patient_ID &&
        text(d.Department_Code) === text(v.Department_Code) &&
        text(d.Sequential_Number) === text(v.Sequential_Number),
    );
    const other = i >= 0 ? remaining.splice(i, 1)[0] : undefined;
    pairs.push([v.Patient_ID, v, other]);
  }
  for (const d of remaining) pairs.push([d.Patient_ID, undefined, d]);

  const seen = new Map<string, number>();
  return pairs.map(([id, sv, dv]) => {
    const pIndex = seen.get(id) ?? 0;
    seen.set(id, pIndex + 1);
    const src = side(id, sv, srcFacts, date, today);
    const dst = side(id, dv, dstFacts, date, today);
    src.visitState = visitState(src, text(srcFacts.patients.get(id)?.FirstVisit_Date), date, pIndex);
    dst.visitState = visitState(dst, text(dstFacts.patients.get(id)?.FirstVisit_Date), date, pIndex);
    return {
      checked: false,
      Patient_ID: id,
      pIndex,
      isCopyTarget: false,
      reasonForDisabled: '',
      sameHkn: sameInsurance(srcFacts.patients.get(id), dstFacts.patients.get(id)),
      sameDisease: sameDiseases(srcFacts.diseases.get(id), dstFacts.diseases.get(id)),
      hasMultiSinryo: false,
      src,
      dst,
    };
  });
}

// The first reason that holds keeps a row from being copied; "" when none does.
export function reasonFor(row: VisitRow, earlier: VisitRow[]): string {
  const { src, dst } = row;
  if (!src.exists) return REASONS.noSourcePatient;
  if (src.visitState === 0) return REASONS.noSourceVisit;
  if (dst.exists && dst.name !== src.name) return REASONS.nameDiffers;
  if (dst.exists && !row.sameHkn) return REASONS.insuranceDiffers;
  if (row.hasMultiSinryo) return REASONS.multiSinryo;
  if (dst.hasVisit) return REASONS.alreadyCopied;
  if (src.visitState === 2 && !dst.exists) return REASONS.repeatWithoutPatient;
  if (src.visitState === 2 && !dst.hasVisit && !dst.hasSyosin) return REASONS.repeatButFirst;
  if (earlier.some((r) => r.Patient_ID === row.Patient_ID && !r.dst.hasVisit)) return REASONS.earlierNotCopied;
  if (src.locked || dst.locked) return REASONS.locked;
  return '';
}

export function decideCopyability(rows: VisitRow[]): void {
  rows.forEach((row, i) => {
    row.reasonForDisabled = reasonFor(row, rows.slice(0, i));
    row.isCopyTarget = row.reasonForDisabled === '';
  });
}

// Rows whose patient has another row with another source voucher but the same update
// time: candidates of a treatment over several departments or insurances.
export function multiCandidates(rows: VisitRow[]): VisitRow[] {
  return rows.filter(
    (r) =>
      r.src.hasVisit &&
      rows.some(
        (o) =>
          o !== r &&
          o.src.hasVisit &&
          o.Patient_ID === r.Patient_ID &&
          o.src.invoiceNumber !== r.src.invoiceNumber &&
          o.src.updateTime === r.src.updateTime,
      ),
  );
}

export interface RowKey {
  Patient_ID: string;
  invoice: string;
  sequential: string;
}

export const rowKey = (r: VisitRow): RowKey => ({ Patient_ID: r.Patient_ID, invoice: r.src.invoiceNumber, sequential: r.src.sequentialNumber });

export function sameKey(r: VisitRow, k: RowKey): boolean {
  return r.Patient_ID === k.Patient_ID && r.src.invoiceNumber === k.invoice && r.src.sequentialNumber === k.sequential;
}

// The texts of a row's cells.
export function nameCell(s: SideData, firstVisit: boolean): string {
  if (!s.exists && !s.name) return '';
  let out = s.name + (s.age === null ? '' : `(${s.age})`);
  if (s.locked) out += '（使用中）';
  if (firstVisit) out += '（初回）';
  return out;
}

export function voucherCell(s: SideData): string {
  return s.invoiceNumber ? `${s.invoiceNumber}(${s.sequentialNumber})` : '';
}

export function lockedIds(locks: Obj[]): Set<string> {
  return new Set(locks.map((l) => text(l.Lock_Patient_ID)).filter(Boolean));
}
