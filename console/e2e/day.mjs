// A prepared day for the copy tool: what the cloud first-aid server (source) and the
// operating server hold, for the fake Kestrum servers' XML state (POST /fake/xml/state).
const pad = (n) => String(n).padStart(2, '0');
export const now = new Date();
export const DAY = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
const MONTH_START = `${DAY.slice(0, 7)}-01`;

export const numbers = (a, b) => JSON.stringify([
  { kanricd: '0041', kanritbl: a },
  { kanricd: '1009', kanritbl: b },
]);

// --- the prepared day ------------------------------------------------------------------------

const health = (over = {}) => ({
  InsuranceProvider_Id: '1',
  InsuranceProvider_Class: '060',
  InsuranceProvider_Number: '138057',
  InsuranceProvider_WholeName: '国保',
  HealthInsuredPerson_Symbol: 'ＡＢ',
  HealthInsuredPerson_Number: '１２３',
  RelationToInsuredPerson: '1',
  Certificate_StartDate: '2024-04-01',
  Certificate_ExpiredDate: '9999-12-31',
  Insurance_CheckDate: '2024-04-01',
  ...over,
});

const person = (id, name, over = {}) => ({
  Patient_ID: id,
  WholeName: name,
  WholeName_inKana: 'テスト',
  BirthDate: '1980-06-01',
  Sex: '1',
  FirstVisit_Date: '2024-01-10',
  Occupation: { Data: '01', Name: '会社員' },
  Home_Address_Information: { Address_ZipCode: '1130021', WholeAddress1: '東京都文京区本駒込' },
  HealthInsurance_Info: [health()],
  PublicInsurance_Info: [],
  ...over,
});

const medical = (first) => ({
  OffTime: '0',
  Medical_Info: [
    {
      Medical_Class: first ? '110' : '120',
      Medical_Class_Name: first ? '初診' : '再診',
      Medical_Class_Number: '1',
      Medical_Class_Money: first ? '291' : '75',
      Medication_Info: [{ Medication_Code: first ? '111000110' : '112007410', Medication_Name: first ? '初診料' : '再診料', Medication_Number: '1', Medication_Money: first ? '291' : '75' }],
    },
    {
      Medical_Class: '210',
      Medical_Class_Name: '内服',
      Medical_Class_Number: '7',
      Medical_Class_Money: '12',
      Medication_Info: [{ Medication_Code: '620000001', Medication_Name: 'カロナール錠２００', Medication_Number: '3', Medication_Money: '12' }],
    },
  ],
});

const voucher = (id, invoice, time, over = {}) => ({
  Invoice_Number: invoice,
  Patient_ID: id,
  Perform_Date: DAY,
  Department_Code: '01',
  Department_Name: '内科',
  Physician_Code: '10001',
  Physician_WholeName: '医師　一郎',
  Sequential_Number: '1',
  Insurance_Combination_Number: '0001',
  Outside_Class: 'False',
  Medical_Information: medical(false),
  Ic_All_Code: '01',
  Cd_Information: {
    Ic_Code: '01',
    Ic_Request_Code: '1',
    Ac_Money: '480',
    Ic_Money: '480',
    Re_Money: '0',
    Ad_Money1: '0',
    Ad_Money2: '0',
    Cd_Information2: { Old_Money_Information: { Old_Ac_Money: '480', Old_Ic_Money: '480', Old_Re_Money: '0', Old_Ad_Money1: '0', Old_Ad_Money2: '0' } },
  },
  Cd_Sub_Information2: { Cd_Sub_Info2: [{ Sub_Change_Info: { Insurance_Combination_Number: '0001', Department_Code: '01' }, Ic_Money: '480', Ad_Money1: '0', Ad_Money2: '0' }] },
  Update_Date: DAY,
  Update_Time: time,
  ...over,
});

const illness = (dep, code, name) => ({ Department_Code: dep, Insurance_Combination_Number: '0001', Disease_Code: code, Disease_Name: name, Disease_StartDate: MONTH_START });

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
