// The API catalogue: every server API the copy tool knows, as data.
//
// Each entry has a Japanese display name, the path under the relay ("/api" + path on the
// server), the method and fixed query, the root key of its request body, and per request and
// per response a field table. Each table row is [item number, element name, description,
// example, note]; a name ending in "[]" is an "array" whose item fields are the rows numbered
// under it, a row with rows under it is a "record", any other row a "string". The request
// templates and response samples (typed XML) are built from those tables, so the two can
// never disagree. The copy tool builds empty requests from the templates and labels the
// rows of a comparison with the descriptions of the response tables.
import { escapeXml, parseXml, plainOf } from '../xml/typed-xml';

export type ApiId =
  | 'visitList'
  | 'lockList'
  | 'patientRead'
  | 'diseaseRead'
  | 'diseaseRegister'
  | 'patientRegister'
  | 'insuranceEdit'
  | 'treatment1'
  | 'treatment2'
  | 'treatment3'
  | 'treatmentRead'
  | 'patientList'
  | 'systemInfo';

export type FieldType = 'string' | 'record' | 'array';

export interface FieldRow {
  no: string; // item number, "25-1-5-2": the path of numbers through the tree
  name: string; // element name
  type: FieldType;
  description: string;
  example: string;
  note: string;
}

export interface Message {
  title: string;
  fields: FieldRow[];
  xml: string; // a request template or a response sample, typed XML
}

export interface ApiEntry {
  id: ApiId;
  name: string;
  method: 'GET' | 'POST';
  path: string;
  query: Record<string, string>; // fixed query values sent with every request
  rootKey: string; // the request's root element, inside "data"
  responseKey: string; // the answer's record, inside the document element
  requests: Message[];
  responses: Message[];
}

type Row = [no: string, name: string, description: string, example?: string, note?: string];

// --- building --------------------------------------------------------------------------

function parentNo(no: string): string {
  const i = no.lastIndexOf('-');
  return i < 0 ? '' : no.slice(0, i);
}

function table(rows: Row[]): FieldRow[] {
  const parents = new Set(rows.map(([no]) => parentNo(no)));
  return rows.map(([no, name, description, example = '', note = '']) => {
    const isArray = name.endsWith('[]');
    const type: FieldType = isArray ? 'array' : parents.has(no) ? 'record' : 'string';
    return { no, name: isArray ? name.slice(0, -2) : name, type, description, example, note };
  });
}

// The typed XML of the rows under `parent` (one item per array).
function xmlOf(fields: FieldRow[], parent: string): string {
  let out = '';
  for (const f of fields) {
    if (parentNo(f.no) !== parent) continue;
    if (f.type === 'string') {
      out += f.example === '' ? `<${f.name} type="string"/>` : `<${f.name} type="string">${escapeXml(f.example)}</${f.name}>`;
    } else if (f.type === 'record') {
      out += `<${f.name} type="record">${xmlOf(fields, f.no)}</${f.name}>`;
    } else {
      const items = fields.some((c) => parentNo(c.no) === f.no);
      const child = `${f.name}_child`;
      const item = items
        ? `<${child} type="record">${xmlOf(fields, f.no)}</${child}>`
        : f.example === ''
          ? `<${child} type="string"/>`
          : `<${child} type="string">${escapeXml(f.example)}</${child}>`;
      out += `<${f.name} type="array">${item}</${f.name}>`;
    }
  }
  return out;
}

// The tables and templates are built on first use, then kept: every page loads this module,
// and building them all up front held the status page's first draw back by several ms.
function message(title: string, key: string, rows: Row[]): Message {
  let fields: FieldRow[] | undefined;
  let xml: string | undefined;
  return {
    title,
    get fields() {
      return (fields ??= table(rows));
    },
    get xml() {
      return (xml ??= `<data><${key} type="record">${xmlOf(this.fields, '')}</${key}></data>`);
    },
  };
}

// Renumbers rows under a new parent: the shared blocks below are written once and placed
// wherever an API holds them.
function under(no: string, rows: Row[]): Row[] {
  return rows.map(([n, ...rest]) => [`${no}-${n}`, ...rest] as Row);
}

// Moves top-level rows down by `by` item numbers (2-1 → 6-1 for by = 4).
function shift(rows: Row[], by: number): Row[] {
  return rows.map(([n, ...rest]) => {
    const [top, ...tail] = n.split('-');
    return [[String(Number(top) + by), ...tail].join('-'), ...rest] as Row;
  });
}

// --- shared blocks ----------------------------------------------------------------------

const HEAD: Row[] = [
  ['1', 'Information_Date', '実施日', '2024-05-13'],
  ['2', 'Information_Time', '実施時間', '10:30:00'],
  ['3', 'Api_Result', '結果コード', '00', 'ゼロ以外はエラー（W始まりは警告、E始まりはエラー）'],
  ['4', 'Api_Result_Message', 'エラーメッセージ', '処理終了'],
];

const PATIENT_BASE: Row[] = [
  ['1', 'Patient_ID', '患者番号', '00012'],
  ['2', 'WholeName', '患者氏名', '日本　太郎'],
  ['3', 'WholeName_inKana', '患者カナ氏名', 'ニホン　タロウ'],
  ['4', 'BirthDate', '生年月日', '1970-01-01', 'YYYY-MM-DD'],
  ['5', 'Sex', '性別', '1', '1:男性、2:女性'],
];

const PUBLIC_COMBINED: Row[] = [
  ['1', 'PublicInsurance_Class', '公費の種類', '010'],
  ['2', 'PublicInsurance_Name', '公費の制度名称', '感３７の２'],
  ['3', 'PublicInsurer_Number', '負担者番号', '10131142'],
  ['4', 'PublicInsuredPerson_Number', '受給者番号', '1234566'],
];

// One insurance combination (the treatment's, or an item of the patient's list).
const COMBINATION: Row[] = [
  ['1', 'Insurance_Combination_Number', '保険組合せ番号', '0001'],
  ['2', 'InsuranceProvider_Class', '保険の種類', '060'],
  ['3', 'InsuranceProvider_Number', '保険者番号', '138057'],
  ['4', 'InsuranceProvider_WholeName', '保険の制度名称', '国保'],
  ['5', 'HealthInsuredPerson_Symbol', '記号', 'ＡＢ'],
  ['6', 'HealthInsuredPerson_Number', '番号', '１２３'],
  ['7', 'PublicInsurance_Information[]', '公費情報', '', '繰り返し　４'],
  ...under('7', PUBLIC_COMBINED),
];

const PATIENT_COMBINATION: Row[] = [
  ...COMBINATION,
  ['8', 'HealthInsuredPerson_Branch_Number', '枝番', '01'],
  ['9', 'RelationToInsuredPerson', '本人家族区分', '1', '1:本人、2:家族'],
  ['10', 'Certificate_StartDate', '適用開始日', '2024-04-01'],
  ['11', 'Certificate_ExpiredDate', '適用終了日', '9999-12-31'],
  ['12', 'Insurance_CheckDate', '確認日', '2024-05-13'],
];

const HEALTH_INFO: Row[] = [
  ['1', 'InsuranceProvider_Mode', '処理区分', 'New', 'New:新規、Modify:変更、Delete:削除'],
  ['2', 'InsuranceProvider_Id', '保険ＩＤ', '1'],
  ['3', 'InsuranceProvider_Class', '保険の種類', '060'],
  ['4', 'InsuranceProvider_Number', '保険者番号', '138057'],
  ['5', 'InsuranceProvider_WholeName', '保険の制度名称', '国保'],
  ['6', 'HealthInsuredPerson_Symbol', '記号', 'ＡＢ'],
  ['7', 'HealthInsuredPerson_Number', '番号', '１２３'],
  ['8', 'HealthInsuredPerson_Branch_Number', '枝番', '01'],
  ['9', 'RelationToInsuredPerson', '本人家族区分', '1', '1:本人、2:家族'],
  ['10', 'Certificate_StartDate', '適用開始日', '2024-04-01'],
  ['11', 'Certificate_ExpiredDate', '適用終了日', '9999-12-31'],
  ['12', 'Insurance_CheckDate', '確認日', '2024-05-13'],
];

const PUBLIC_INFO: Row[] = [
  ['1', 'PublicInsurance_Mode', '処理区分', 'New', 'New:新規、Modify:変更、Delete:削除'],
  ['2', 'PublicInsurance_Id', '公費ＩＤ', '1'],
  ['3', 'PublicInsurance_Class', '公費の種類', '010'],
  ['4', 'PublicInsurance_Name', '公費の制度名称', '感３７の２'],
  ['5', 'PublicInsurer_Number', '負担者番号', '10131142'],
  ['6', 'PublicInsuredPerson_Number', '受給者番号', '1234566'],
  ['7', 'Certificate_IssuedDate', '適用開始日', '2024-04-01'],
  ['8', 'Certificate_ExpiredDate', '適用終了日', '9999-12-31'],
];

// The insurance as the insurance edit API reads and writes it.
const INSURANCE: Row[] = [
  ['1', 'HealthInsurance_Information', '保険情報'],
  ['1-1', 'HealthInsurance_Info[]', '保険情報', '', '繰り返し　１０'],
  ...under('1-1', HEALTH_INFO),
  ['2', 'PublicInsurance_Information', '公費情報'],
  ['2-1', 'PublicInsurance_Info[]', '公費情報', '', '繰り返し　１０'],
  ...under('2-1', PUBLIC_INFO),
];

const DISEASE: Row[] = [
  ['1', 'Department_Code', '診療科', '01', '01:内科'],
  ['2', 'Insurance_Combination_Number', '保険組合せ番号', '0001'],
  ['3', 'Disease_Code', '病名コード', '8830052'],
  ['4', 'Disease_Name', '病名', '急性上気道炎'],
  ['5', 'Disease_Category', '主病フラグ', 'PD', 'PD:主疾患'],
  ['6', 'Disease_SuspectedFlag', '疑いフラグ', '', 'S:疑い'],
  ['7', 'Disease_StartDate', '開始日', '2024-05-13'],
  ['8', 'Disease_EndDate', '転帰日', ''],
  ['9', 'Disease_OutCome', '転帰区分', '', 'F:治癒、D:死亡、C:中止'],
];

const MEDICATION: Row[] = [
  ['1', 'Medication_Code', '診療行為コード', '111000110'],
  ['2', 'Medication_Name', '診療行為名称', '初診料'],
  ['3', 'Medication_Number', '数量', '1'],
  ['4', 'Medication_Money', '点数', '291'],
];

const MEDICAL_INFO: Row[] = [
  ['1', 'Medical_Class', '診療種別区分', '110', '110:初診、120:再診、210:内服…'],
  ['2', 'Medical_Class_Name', '診療種別区分名称', '初診'],
  ['3', 'Medical_Class_Number', '回数', '1'],
  ['4', 'Medical_Class_Money', '点数', '291'],
  ['5', 'Medication_Info[]', '剤内容', '', '繰り返し　５０'],
  ...under('5', MEDICATION),
];

const MEDICAL: Row[] = [
  ['1', 'OffTime', '時間外区分', '0'],
  ['2', 'Medical_Info[]', '診療行為情報', '', '繰り返し　４０'],
  ...under('2', MEDICAL_INFO),
];

// The treatment under edit, as the three treatment stages and the treatment read answer.
const TREATMENT: Row[] = [
  ...HEAD,
  ['5', 'Request_Number', 'リクエスト番号', '01'],
  ['6', 'Karte_Uid', 'カルテＵＩＤ', 'aaaaaaaaaa'],
  ['7', 'Tolva_Uid', '編集ＵＩＤ', 'd1c3b7f0-1'],
  ['8', 'Perform_Date', '診療日', '2024-05-13'],
  ['9', 'Invoice_Number', '伝票番号', '0000123'],
  ['10', 'Outside_Class', '院外処方区分', 'True', 'True:院外、False:院内'],
  ['11', 'Patient_Information', '患者情報'],
  ...under('11', PATIENT_BASE),
  ['11-6', 'HealthInsurance_Information', '保険組合せ情報'],
  ...under('11-6', COMBINATION),
  ['12', 'HealthInsurance_Information', '保険組合せ情報'],
  ...under('12', COMBINATION),
  ['13', 'Department_Code', '診療科コード', '01'],
  ['14', 'Department_Name', '診療科名称', '内科'],
  ['15', 'Physician_Code', 'ドクターコード', '10001'],
  ['16', 'Physician_WholeName', 'ドクター名', '医師　一郎'],
  ['17', 'Medical_Information', '診療内容'],
  ...under('17', MEDICAL),
  ['18', 'Ic_All_Code', '全体入金方法', '01'],
  ['19', 'Cd_Information', '請求情報'],
  ['19-1', 'Ic_Code', '入金方法', '01', '01:現金'],
  ['19-2', 'Ic_Request_Code', '請求書発行区分', '1'],
  ['19-3', 'Ac_Money', '今回請求額', '870'],
  ['19-4', 'Ic_Money', '入金額', '870'],
  ['19-5', 'Re_Money', '返金額', '0'],
  ['19-6', 'Ad_Money1', '調整金１', '0'],
  ['19-7', 'Ad_Money2', '調整金２', '0'],
  ['19-8', 'Cd_Information2', '前回請求情報'],
  ['19-8-1', 'Old_Money_Information', '前回金額情報'],
  ['19-8-1-1', 'Old_Ac_Money', '前回請求額', '870'],
  ['19-8-1-2', 'Old_Ic_Money', '前回入金額', '870'],
  ['19-8-1-3', 'Old_Re_Money', '前回返金額', '0'],
  ['19-8-1-4', 'Old_Ad_Money1', '前回調整金１', '0'],
  ['19-8-1-5', 'Old_Ad_Money2', '前回調整金２', '0'],
  ['20', 'Cd_Sub_Information2', '診療科・保険別請求情報'],
  ['20-1', 'Cd_Sub_Info2[]', '診療科・保険別請求', '', '繰り返し　１０'],
  ['20-1-1', 'Sub_Change_Info', '組合せ'],
  ['20-1-1-1', 'Insurance_Combination_Number', '保険組合せ番号', '0001'],
  ['20-1-1-2', 'Department_Code', '診療科コード', '01'],
  ['20-1-2', 'Ic_Money', '入金額', '870'],
  ['20-1-3', 'Ad_Money1', '調整金１', '0'],
  ['20-1-4', 'Ad_Money2', '調整金２', '0'],
  ['21', 'Medical_Select_Information', '確認メッセージ情報', '', '確認が必要な時のみ'],
  ['21-1', 'Medical_Select', '確認コード', '0101'],
  ['21-2', 'Medical_Select_Message1', '確認メッセージ１', ''],
  ['21-3', 'Medical_Select_Message2', '確認メッセージ２', ''],
  ['22', 'Medical_Message_Information', 'エラー詳細情報', '', 'エラーの時のみ'],
  ['22-1', 'Medical_Result_Message1', 'エラー詳細１', ''],
  ['22-2', 'Medical_Result_Message2', 'エラー詳細２', ''],
];

// --- the catalogue ---------------------------------------------------------------------

function entry(
  id: ApiId,
  name: string,
  method: 'GET' | 'POST',
  path: string,
  query: Record<string, string>,
  rootKey: string,
  responseKey: string,
  requests: [string, Row[]][],
  responses: [string, Row[]][],
): ApiEntry {
  return {
    id,
    name,
    method,
    path,
    query,
    rootKey,
    responseKey,
    requests: requests.map(([t, rows]) => message(t, rootKey, rows)),
    responses: responses.map(([t, rows]) => message(t, responseKey, rows)),
  };
}

export const CATALOGUE: readonly ApiEntry[] = [
  entry('visitList', '来院患者一覧', 'POST', '/visit/list', {}, 'visit_list_req', 'visit_list_res',
    [['リクエスト', [
      ['1', 'Request_Number', 'リクエスト番号', '01', '01:来院日の受診履歴'],
      ['2', 'Visit_Date', '来院日', '2024-05-13'],
    ]]],
    [['レスポンス', [
      ...HEAD,
      ['5', 'Visit_Date', '来院日', '2024-05-13'],
      ['6', 'Visit_List_Information[]', '来院情報', '', '繰り返し　５００'],
      ['6-1', 'Department_Code', '診療科コード', '01'],
      ['6-2', 'Department_Name', '診療科名称', '内科'],
      ['6-3', 'Physician_Code', 'ドクターコード', '10001'],
      ['6-4', 'Physician_WholeName', 'ドクター名', '医師　一郎'],
      ['6-5', 'Voucher_Number', '伝票番号', '0000123'],
      ['6-6', 'Sequential_Number', '連番', '1', '同日同科の何回目の受診か'],
      ['6-7', 'Insurance_Combination_Number', '保険組合せ番号', '0001'],
      ['6-8', 'Update_Date', '更新日', '2024-05-13'],
      ['6-9', 'Update_Time', '更新時間', '10:12:45'],
      ['6-10', 'Patient_Information', '患者情報'],
      ...under('6-10', PATIENT_BASE),
    ]]]),

  entry('lockList', '排他制御情報', 'POST', '/lock/list', {}, 'lock_list_req', 'lock_list_res',
    [['リクエスト', [
      ['1', 'Karte_Uid', 'カルテＵＩＤ', 'rokkusareterukawokakuninsitai'],
      ['2', 'Request_Number', 'リクエスト番号', '00', '00:一覧'],
    ]]],
    [['レスポンス', [
      ...HEAD,
      ['5', 'Lock_Information[]', '排他制御情報', '', '繰り返し　１００'],
      ['5-1', 'Lock_Patient_ID', '患者番号', '00012'],
      ['5-2', 'Lock_Karte_Uid', 'カルテＵＩＤ', 'aaaaaaaaaa'],
      ['5-3', 'Lock_Tolva_Uid', '編集ＵＩＤ', 'd1c3b7f0-1'],
      ['5-4', 'Lock_Business', '業務', '診療行為'],
      ['5-5', 'Lock_Computer_Name', '端末名', 'UKETSUKE1'],
      ['5-6', 'Lock_Date', '開始日', '2024-05-13'],
      ['5-7', 'Lock_Time', '開始時間', '10:20:00'],
    ]]]),

  entry('patientRead', '患者情報取得', 'GET', '/patient/get', {}, 'patient_get_req', 'patient_get_res',
    [['クエリ', [['1', 'id', '患者番号', '00012', 'クエリで指定（本文なし）']]]],
    [['レスポンス', [
      ...HEAD,
      ['5', 'Patient_Information', '患者情報'],
      ...under('5', PATIENT_BASE),
      ['5-6', 'FirstVisit_Date', '初診日', '2024-04-01'],
      ['5-7', 'Occupation', '職業'],
      ['5-7-1', 'Data', 'コード', '01'],
      ['5-7-2', 'Name', '名称', '会社員'],
      ['5-8', 'Patient_Class', '患者区分'],
      ['5-8-1', 'Data', 'コード', '1'],
      ['5-8-2', 'Label', '名称', '一般'],
      ['5-9', 'Home_Address_Information', '自宅住所情報'],
      ['5-9-1', 'Address_ZipCode', '郵便番号', '1130021'],
      ['5-9-2', 'WholeAddress1', '住所', '東京都文京区本駒込'],
      ['5-9-3', 'WholeAddress2', '番地方書', '６－１６－３'],
      ['5-9-4', 'PhoneNumber1', '自宅電話番号', '03-3333-2222'],
      ['5-10', 'Allergy_Information[]', 'アレルギー情報', '', '繰り返し　５'],
      ['5-10-1', 'Allergy_Class', 'アレルギー区分', '1'],
      ['5-10-2', 'Allergy_Name', 'アレルギー名称', 'ペニシリン'],
      ['5-11', 'HealthInsurance_Information[]', '保険組合せ情報', '', '繰り返し　２０'],
      ...under('5-11', PATIENT_COMBINATION),
    ]]]),

  entry('diseaseRead', '病名取得', 'POST', '/disease/get', { class: '01' }, 'disease_get_req', 'disease_get_res',
    [['リクエスト', [
      ['1', 'Patient_ID', '患者番号', '00012'],
      ['2', 'Base_Date', '基準月', '2024-05', 'YYYY-MM'],
    ]]],
    [['レスポンス', [
      ...HEAD,
      ['5', 'Base_Date', '基準月', '2024-05'],
      ['6', 'Patient_Information', '患者情報'],
      ...under('6', PATIENT_BASE),
      ['7', 'Disease_Information[]', '病名情報', '', '繰り返し　２００'],
      ...under('7', DISEASE),
    ]]]),

  entry('diseaseRegister', '病名登録', 'POST', '/disease/register', {}, 'disease_register_req', 'disease_register_res',
    [['リクエスト', [
      ['1', 'Patient_ID', '患者番号', '00012'],
      ['2', 'Base_Date', '基準日', '2024-05-13'],
      ['3', 'Perform_Date', '実施日', '2024-05-13'],
      ['4', 'Diagnosis_Information', '診療情報'],
      ['4-1', 'Department_Code', '診療科', '01'],
      ['5', 'Disease_Information[]', '病名情報', '', '繰り返し　５０'],
      ...under('5', DISEASE),
    ]]],
    [['レスポンス', [
      ...HEAD,
      ['5', 'Patient_Information', '患者情報'],
      ...under('5', PATIENT_BASE),
      ['6', 'Disease_Count', '登録件数', '2'],
    ]]]),

  entry('patientRegister', '患者登録', 'POST', '/patient/register', { class: '01' }, 'patient_register_req', 'patient_register_res',
    [['リクエスト', [
      ...PATIENT_BASE,
      ['6', 'Occupation', '職業コード', '01'],
      ['7', 'Patient_Class', '患者区分', '1'],
      ['8', 'Home_Address_Information', '自宅住所情報'],
      ['8-1', 'Address_ZipCode', '郵便番号', '1130021'],
      ['8-2', 'WholeAddress1', '住所', '東京都文京区本駒込'],
      ['8-3', 'WholeAddress2', '番地方書', '６－１６－３'],
      ['8-4', 'PhoneNumber1', '自宅電話番号', '03-3333-2222'],
      ['9', 'Allergy_Information[]', 'アレルギー情報', '', '繰り返し　５'],
      ['9-1', 'Allergy_Class', 'アレルギー区分', '1'],
      ['9-2', 'Allergy_Name', 'アレルギー名称', 'ペニシリン'],
      ['10', 'HealthInsurance_Information[]', '保険組合せ情報', '', '登録では使わない（保険情報編集で登録）'],
      ...under('10', COMBINATION),
    ]]],
    [['レスポンス', [
      ...HEAD,
      ['5', 'Patient_Information', '患者情報'],
      ...under('5', PATIENT_BASE),
    ]]]),

  entry('insuranceEdit', '保険情報編集', 'POST', '/patient/insurance', {}, 'insurance_edit_req', 'insurance_edit_res',
    [['リクエスト', [
      ['1', 'Request_Number', 'リクエスト番号', '01', '01:開始、02:チェック・取得、03:登録、99:終了'],
      ['2', 'Karte_Uid', 'カルテＵＩＤ', 'bbbbbbbbbb'],
      ['3', 'Tolva_Uid', '編集ＵＩＤ', '', '02以降は01の返却値'],
      ['4', 'Patient_Information', '患者情報'],
      ...under('4', PATIENT_BASE),
      ...shift(INSURANCE, 4),
    ]]],
    [['レスポンス', [
      ...HEAD,
      ['5', 'Request_Number', 'リクエスト番号', '02'],
      ['6', 'Karte_Uid', 'カルテＵＩＤ', 'bbbbbbbbbb'],
      ['7', 'Tolva_Uid', '編集ＵＩＤ', 'd1c3b7f0-2'],
      ['8', 'Patient_Information', '患者情報'],
      ...under('8', PATIENT_BASE),
      ...shift(INSURANCE, 8),
    ]]]),

  entry('treatment1', '診療行為（第一段階）', 'POST', '/medical/stage1', {}, 'medical_stage1_req', 'medical_stage1_res',
    [['リクエスト（開始・終了）', [
      ['1', 'Request_Number', 'リクエスト番号', '01', '01:開始、99:終了（編集の解除）'],
      ['2', 'Karte_Uid', 'カルテＵＩＤ', 'aaaaaaaaaa'],
      ['3', 'Patient_ID', '患者番号', '00012'],
      ['4', 'Perform_Date', '診療日', '2024-05-13'],
      ['5', 'Patient_Mode', '処理モード', '', '空白:新規、Modify:訂正'],
      ['6', 'Invoice_Number', '伝票番号', '', '訂正の時'],
      ['7', 'Diagnosis_Information', '診療情報'],
      ['7-1', 'Department_Code', '診療科コード', '01'],
      ['7-2', 'Physician_Code', 'ドクターコード', '10001'],
      ['7-3', 'HealthInsurance_Information', '保険組合せ情報'],
      ...under('7-3', COMBINATION),
      ['7-4', 'Medical_Information', '診療内容'],
      ['7-4-1', 'OffTime', '時間外区分', '0'],
      ['7-4-2', 'Doctors_Fee', '基本料区分', '01', '01:初診、02:再診'],
      ['7-4-3', 'Medical_Class', '診療種別区分', '110'],
    ]]],
    [['レスポンス', TREATMENT]]),

  entry('treatment2', '診療行為（第二段階）', 'POST', '/medical/stage2', {}, 'medical_stage2_req', 'medical_stage2_res',
    [['リクエスト', [
      ['1', 'Request_Number', 'リクエスト番号', '02', '02:チェック、03:確定'],
      ['2', 'Karte_Uid', 'カルテＵＩＤ', 'aaaaaaaaaa'],
      ['3', 'Tolva_Uid', '編集ＵＩＤ', 'd1c3b7f0-1'],
      ['4', 'Patient_ID', '患者番号', '00012'],
      ['5', 'Perform_Date', '診療日', '2024-05-13'],
      ['6', 'Patient_Mode', '処理モード', '', '空白:新規、Modify:訂正'],
      ['7', 'Invoice_Number', '伝票番号', ''],
      ['8', 'Select_Answer', '確認への回答', '', 'Ok:確認して続行'],
      ['9', 'Diagnosis_Information', '診療情報'],
      ['9-1', 'Department_Code', '診療科コード', '01'],
      ['9-2', 'Physician_Code', 'ドクターコード', '10001'],
      ['9-3', 'HealthInsurance_Information', '保険組合せ情報'],
      ...under('9-3', COMBINATION),
      ['9-4', 'Outside_Class', '院外処方区分', 'True'],
      ['9-5', 'Medical_OffTime', '時間外区分', '0'],
      ['9-6', 'Medical_Change_Auto', '自動算定', '1', '1:自動算定する'],
      ['9-7', 'Medical_Information', '診療内容'],
      ...under('9-7', MEDICAL),
    ]]],
    [['レスポンス', TREATMENT]]),

  entry('treatment3', '診療行為（第三段階）', 'POST', '/medical/stage3', {}, 'medical_stage3_req', 'medical_stage3_res',
    [['リクエスト', [
      ['1', 'Request_Number', 'リクエスト番号', '04', '04:請求確認、05:確定'],
      ['2', 'Request_Mode', '確定区分', '', 'Check:確認のみ、Finish:登録'],
      ['3', 'Karte_Uid', 'カルテＵＩＤ', 'aaaaaaaaaa'],
      ['4', 'Patient_ID', '患者番号', '00012'],
      ['5', 'Tolva_Uid', '編集ＵＩＤ', 'd1c3b7f0-1'],
      ['6', 'Perform_Date', '診療日', '2024-05-13'],
      ['7', 'Patient_Mode', '処理モード', '', '空白:新規、Modify:訂正'],
      ['8', 'Invoice_Number', '伝票番号', '0000123'],
      ['9', 'Ic_Code', '入金方法', '01'],
      ['10', 'Ic_Request_Code', '請求書発行区分', '1'],
      ['11', 'Ic_All_Code', '全体入金方法', '01'],
      ['12', 'Cd_Information', '請求情報'],
      ['12-1', 'Ic_Money', '入金額', '870'],
      ['12-2', 'Re_Money', '返金額', '0'],
      ['12-3', 'Ad_Money1', '調整金１', '0'],
      ['12-4', 'Ad_Money2', '調整金２', '0'],
      ['12-5', 'Cd_Change_Information[]', '診療科・保険別入金', '', '複数科・保険の時'],
      ['12-5-1', 'Insurance_Combination_Number', '保険組合せ番号', '0001'],
      ['12-5-2', 'Department_Code', '診療科コード', '01'],
      ['12-5-3', 'Cd_Ic_Money', '入金額', '870'],
      ['12-5-4', 'Cd_Ad_Money1', '調整金１', '0'],
      ['12-5-5', 'Cd_Ad_Money2', '調整金２', '0'],
    ]]],
    [['レスポンス', TREATMENT]]),

  entry('treatmentRead', '診療行為（内容取得）', 'POST', '/medical/stage1', {}, 'medical_stage1_req', 'medical_stage1_res',
    [['リクエスト', [
      ['1', 'Request_Number', 'リクエスト番号', '01'],
      ['2', 'Karte_Uid', 'カルテＵＩＤ', 'aaaaaaaaaa'],
      ['3', 'Patient_ID', '患者番号', '00012'],
      ['4', 'Perform_Date', '診療日', '2024-05-13'],
      ['5', 'Patient_Mode', '処理モード', 'Modify'],
      ['6', 'Invoice_Number', '伝票番号', '0000123'],
    ]]],
    [['レスポンス', TREATMENT]]),

  entry('patientList', '患者番号一覧', 'POST', '/patient/list', {}, 'patient_list_req', 'patient_list_res',
    [['リクエスト', [
      ['1', 'Request_Number', 'リクエスト番号', '01', '01:新規・更新患者'],
      ['2', 'Base_StartDate', '開始日', '2024-05-01'],
      ['3', 'Base_EndDate', '終了日', '2024-05-13'],
    ]]],
    [['レスポンス', [
      ...HEAD,
      ['5', 'Target_Patient_Count', '対象件数', '1'],
      ['6', 'Patient_Information[]', '患者情報', '', '繰り返し　１０００'],
      ...under('6', PATIENT_BASE),
      ['6-6', 'CreateDate', '登録日', '2024-05-13'],
      ['6-7', 'UpdateDate', '更新日', '2024-05-13'],
    ]]]),

  entry('systemInfo', 'システム管理情報', 'POST', '/system/info', {}, 'system_info_req', 'system_info_res',
    [['リクエスト', [['1', 'Request_Number', 'リクエスト番号', '01', '01:管理連番']]]],
    [['レスポンス', [
      ...HEAD,
      ['5', 'Kanri_Information[]', '管理情報', '', '繰り返し　１０'],
      ['5-1', 'Kanri_Code', '管理コード', '0041'],
      ['5-2', 'Kanri_Value', '管理値', '00000123'],
    ]]]),
];

export function api(id: ApiId): ApiEntry {
  const e = CATALOGUE.find((a) => a.id === id);
  if (!e) throw new Error(`no API ${id}`);
  return e;
}

// Element name → description in the API's first response table; the first row of a name
// wins (rows of the same name describe the same item).
export function labels(id: ApiId): Map<string, string> {
  const out = new Map<string, string>();
  for (const f of api(id).responses[0]?.fields ?? []) if (!out.has(f.name)) out.set(f.name, f.description);
  return out;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// An empty request from an API's template: every text emptied, every list of one item.
export function emptyRequest(entry: ApiEntry, index = 0): Record<string, any> {
  const root = parseXml(entry.requests[index].xml).children[0];
  const value = root ? plainOf(root, { keepEmpty: true }) : {};
  return emptied(isObject(value) ? value : {}) as Record<string, any>;
}

function emptied(v: unknown): unknown {
  if (Array.isArray(v)) return v.length === 0 ? [] : [emptied(v[0])];
  if (isObject(v)) return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, emptied(x)]));
  return '';
}
