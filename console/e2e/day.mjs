// A prepared day for the copy tool: what the cloud first-aid server (source) and the
// operating server hold, for the fake Kestrum servers' XML state (POST /fake/xml/state).
import { importTs } from './ts.mjs';

const pad = (n) => String(n).padStart(2, '0');
export const now = new Date();
export const DAY = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
const MONTH_START = `${DAY.slice(0, 7)}-01`;

export const numbers = (a, b) => JSON.stringify([
  { kanricd: '0041', kanritbl: a },
  { kanricd: '1009', kanritbl: b },
]);

// --- the prepared day ------------------------------------------------------------------------

// The records are those of the Vitest suites (src/lib/kestrum-api/fixtures.ts), dated today.
const fixtures = await importTs('../src/lib/kestrum-api/fixtures.ts');
const health = fixtures.healthInsurance;
const person = fixtures.patient;
const medical = fixtures.medical;
const voucher = (id, invoice, time, over = {}) => fixtures.voucher(id, invoice, { Perform_Date: DAY, Update_Date: DAY, Update_Time: time, ...over });
const illness = (dep, code, name) => fixtures.disease(dep, name, { Disease_Code: code, Disease_StartDate: MONTH_START });

// Source (first-aid): a known patient with two visits and diseases in two departments, a
// new patient on a first visit, a patient locked in the operating environment, one already
// copied, and a repeat visit of a patient the operating environment does not know.
export const SOURCE = {
  patients: [
    person('00012', '日本　太郎'),
    person('00020', '山田　花子', { FirstVisit_Date: DAY, HealthInsurance_Info: [health({ InsuranceProvider_Number: '06132013', InsuranceProvider_WholeName: '協会' })] }),
    person('00030', '佐藤　一郎'),
    person('00040', '鈴木　二郎'),
    person('00050', '高橋　三郎'),
  ],
  diseases: {
    '00012': [illness('01', '4609008', '急性上気道炎'), illness('10', '9240001', '打撲'), illness('01', '4019004', '高血圧症')],
    '00020': [illness('01', '4609008', '急性上気道炎')],
  },
  vouchers: [
    voucher('00012', '0000101', '09:00:00'),
    voucher('00020', '0000102', '09:10:00', { Medical_Information: medical(true) }),
    voucher('00030', '0000103', '09:20:00'),
    voucher('00040', '0000104', '09:30:00'),
    voucher('00050', '0000105', '09:40:00'),
    voucher('00012', '0000106', '10:00:00', { Sequential_Number: '2' }),
  ],
  locks: [],
  next_invoice: 200,
};

const known = (p) => ({ ...p, HealthInsurance_Info: [health({ Insurance_CheckDate: '2023-12-01' })] });
export const OPERATING = {
  patients: [known(person('00012', '日本　太郎')), known(person('00030', '佐藤　一郎')), known(person('00040', '鈴木　二郎'))],
  diseases: {},
  vouchers: [voucher('00040', '0000900', '08:00:00')],
  locks: [{ Lock_Patient_ID: '00030', Lock_Karte_Uid: 'uketsuke-2', Lock_Business: '会計', Lock_Computer_Name: 'UKETSUKE2' }],
  next_invoice: 1000,
};

// Whole years from a birth date (YYYY-MM-DD) to today.
export function age(birth) {
  const [y, m, d] = birth.split('-').map(Number);
  let years = now.getFullYear() - y;
  if (now.getMonth() + 1 < m || (now.getMonth() + 1 === m && now.getDate() < d)) years--;
  return years;
}
