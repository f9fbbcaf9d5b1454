// Test support: an in-memory Kestrum server speaking the typed XML API of the catalogue,
// and a stub of the local relay (POST "/api") in front of two of them. The C++ fake
// (tests/fakes/kestrum/xml_api.cc) keeps the same state in the same JSON shape and answers
// the same way, so the unit tests and the end-to-end tests describe one server.
//
// State: patients (with their insurance as the insurance edit API holds it), diseases per
// patient, vouchers (one per visit: the visit list of a day is the vouchers of that day),
// locks (another terminal's, and those of the open edits), and open edits by Tolva_Uid.
// Rules make chosen steps answer W…/E… codes or ask for confirmation.
import { afterEach, beforeEach, expect, vi } from 'vitest';
import { answerValue, parseXml, plainOf, requestXml } from '../xml/typed-xml';
import { ApiClient } from './operations';
import { isRecord, list, text, type Obj } from './request';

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

interface Edit {
  kind: 'medical' | 'insurance';
  patient: string;
  karte: string;
  tolva: string;
  mode: string; // "Modify" or "" (new)
  draft: Obj; // the treatment, or the insurance being written
  staged?: Obj;
}

const DEPARTMENTS: Record<string, string> = { '01': '内科', '02': '精神科', '09': '小児科', '10': '外科', '13': '整形外科' };
const PHYSICIANS: Record<string, string> = { '10001': '医師　一郎', '10002': '医師　二郎' };
// Registered codes come back as sets of the code and its name, as the servers keep them.
const CODED: Record<string, [string, Record<string, string>]> = {
  Occupation: ['Name', { '01': '会社員', '02': '自営業', '03': '学生' }],
  Patient_Class: ['Label', { '1': '一般', '2': '職員' }],
};
const pad = (n: number, w: number) => String(n).padStart(w, '0');
const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v));

export interface Answer {
  status: number;
  body: string;
  contentType: string;
}

export class FakeKestrum {
  state: FakeState;
  edits = new Map<string, Edit>();
  requests: { method: string; path: string; query: string; body: Obj | undefined }[] = [];
  private tolvaCount = 0;
  // The clock of the fake: dates it writes (update time, insurance check date).
  now = () => new Date('2024-05-13T10:30:00');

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
    return [...this.edits.values()];
  }
  calls(path: string, requestNumber?: string): Obj[] {
    return this.requests
      .filter((r) => r.path === path && (requestNumber === undefined || r.body?.Request_Number === requestNumber))
      .map((r) => r.body ?? {});
  }

  // --- the server -------------------------------------------------------------------------

  handle(method: string, path: string, query: string, xml: string): Answer {
    let body: Obj | undefined;
    if (xml) {
      try {
        const root = parseXml(xml);
        const v = root.children[0] ? plainOf(root.children[0]) : undefined;
        body = isRecord(v) ? v : {};
      } catch {
        return { status: 400, body: 'bad xml', contentType: 'text/plain' };
      }
    }
    this.requests.push({ method, path, query, body });
    const q = Object.fromEntries(query.split('&').filter(Boolean).map((kv) => kv.split('=') as [string, string]));
    const b = body ?? {};
    const route = `${method} ${path}`;
    switch (route) {
      case 'POST /visit/list':
        return this.visitList(b);
      case 'POST /lock/list':
        return this.answer('lock_list_res', { Lock_Information: this.state.locks.map(clone) });
      case 'GET /patient/get':
        return this.patientGet(q.id ?? '');
      case 'POST /disease/get':
        return this.diseaseGet(b);
      case 'POST /disease/register':
        return this.ruled(path, b, 'disease_register_res', () => this.diseaseRegister(b));
      case 'POST /patient/register':
        return this.ruled(path, b, 'patient_register_res', () => this.patientRegister(b));
      case 'POST /patient/insurance':
        return this.ruled(path, b, 'insurance_edit_res', () => this.insurance(b));
      case 'POST /medical/stage1':
        return this.ruled(path, b, 'medical_stage1_res', () => this.stage1(b));
      case 'POST /medical/stage2':
        return this.ruled(path, b, 'medical_stage2_res', () => this.stage2(b));
      case 'POST /medical/stage3':
        return this.ruled(path, b, 'medical_stage3_res', () => this.stage3(b));
    }
    return { status: 404, body: 'not found', contentType: 'text/plain' };
  }

  private head(code = '00', message = '処理終了'): Obj {
    const d = this.now();
    return {
      Information_Date: `${d.getFullYear()}-${pad(d.getMonth() + 1, 2)}-${pad(d.getDate(), 2)}`,
      Information_Time: `${pad(d.getHours(), 2)}:${pad(d.getMinutes(), 2)}:${pad(d.getSeconds(), 2)}`,
      Api_Result: code,
      Api_Result_Message: message,
    };
  }

  private answer(key: string, fields: Obj, code = '00', message = '処理終了'): Answer {
    return { status: 200, body: requestXml(key, { ...this.head(code, message), ...fields }), contentType: 'application/xml' };
  }

  private error(key: string, code: string, message: string, detail: Obj = {}): Answer {
    return this.answer(key, detail, code, message);
  }

  // Applies the first matching rule: E… answers without changing anything, a confirmation
  // question likewise, W… runs the step and answers with the warning code.
  private ruled(path: string, b: Obj, key: string, run: () => Answer): Answer {
    const rule = this.state.rules.find(
      (r) =>
        r.path === path &&
        (r.request_number === undefined || r.request_number === text(b.Request_Number)) &&
        (r.patient_id === undefined || r.patient_id === text(b.Patient_ID ?? b.Patient_Information?.Patient_ID)) &&
        (r.times === undefined || r.times > 0),
    );
    if (!rule) return run();
    if (rule.select && text(b.Select_Answer) === 'Ok' && rule.times === undefined) return run();
    if (rule.times !== undefined) rule.times--;
    if (rule.select) {
      return this.answer(key, {
        Karte_Uid: text(b.Karte_Uid),
        Tolva_Uid: text(b.Tolva_Uid),
        Medical_Select_Information: {
          Medical_Select: '0101',
          Medical_Select_Message1: rule.message ?? '算定の確認があります',
          Medical_Select_Message2: '',
        },
      });
    }
    const code = rule.result ?? 'E99';
    if (code.startsWith('W')) {
      const a = run();
      return a.status === 200 ? this.rewriteCode(a, code, rule.message ?? '警告があります') : a;
    }
    return this.error(key, code, rule.message ?? 'エラーが発生しました', {
      Medical_Message_Information: { Medical_Result_Message1: rule.detail1 ?? '', Medical_Result_Message2: rule.detail2 ?? '' },
    });
  }

  private rewriteCode(a: Answer, code: string, message: string): Answer {
    const v = answerValue(a.body) as Obj;
    if (!v || v.Api_Result !== '00') return a;
    const key = parseXml(a.body).children[0].name;
    const { Api_Result: _r, Api_Result_Message: _m, Information_Date: _d, Information_Time: _t, ...rest } = v;
    return this.answer(key, rest, code, message);
  }

  // --- reads --------------------------------------------------------------------------------

  private patientBase(p: Obj): Obj {
    return { Patient_ID: p.Patient_ID, WholeName: p.WholeName, WholeName_inKana: p.WholeName_inKana, BirthDate: p.BirthDate, Sex: p.Sex };
  }

  // The patient's insurance combinations: one per health insurance, with every public one.
  combinations(p: Obj): Obj[] {
    const publics = list(p.PublicInsurance_Info).map((x) => ({
      PublicInsurance_Class: x.PublicInsurance_Class,
      PublicInsurance_Name: x.PublicInsurance_Name,
      PublicInsurer_Number: x.PublicInsurer_Number,
      PublicInsuredPerson_Number: x.PublicInsuredPerson_Number,
    }));
    return list(p.HealthInsurance_Info).map((h, i) => ({
      Insurance_Combination_Number: pad(i + 1, 4),
      InsuranceProvider_Class: h.InsuranceProvider_Class,
      InsuranceProvider_Number: h.InsuranceProvider_Number,
      InsuranceProvider_WholeName: h.InsuranceProvider_WholeName,
      HealthInsuredPerson_Symbol: h.HealthInsuredPerson_Symbol,
      HealthInsuredPerson_Number: h.HealthInsuredPerson_Number,
      PublicInsurance_Information: publics,
      HealthInsuredPerson_Branch_Number: h.HealthInsuredPerson_Branch_Number,
      RelationToInsuredPerson: h.RelationToInsuredPerson,
      Certificate_StartDate: h.Certificate_StartDate,
      Certificate_ExpiredDate: h.Certificate_ExpiredDate,
      Insurance_CheckDate: h.Insurance_CheckDate,
    }));
  }

  private combination(p: Obj, number: string): Obj {
    const c = this.combinations(p).find((x) => x.Insurance_Combination_Number === number);
    if (!c) return { Insurance_Combination_Number: '' };
    const { HealthInsuredPerson_Branch_Number: _b, RelationToInsuredPerson: _r, Certificate_StartDate: _s, Certificate_ExpiredDate: _e, Insurance_CheckDate: _c, ...combo } = c;
    return combo;
  }

  private visitList(b: Obj): Answer {
    const date = text(b.Visit_Date);
    const visits = this.state.vouchers
      .filter((v) => v.Perform_Date === date)
      .map((v) => ({
        Department_Code: v.Department_Code,
        Department_Name: v.Department_Name,
        Physician_Code: v.Physician_Code,
        Physician_WholeName: v.Physician_WholeName,
        Voucher_Number: v.Invoice_Number,
        Sequential_Number: v.Sequential_Number,
        Insurance_Combination_Number: v.Insurance_Combination_Number,
        Update_Date: v.Update_Date,
        Update_Time: v.Update_Time,
        Patient_Information: this.patientBase(this.patient(v.Patient_ID) ?? { Patient_ID: v.Patient_ID }),
      }));
    if (visits.length === 0) return this.answer('visit_list_res', { Visit_Date: date }, '21', '対象の来院情報がありません');
    return this.answer('visit_list_res', { Visit_Date: date, Visit_List_Information: visits });
  }

  private patientGet(id: string): Answer {
    const p = this.patient(id);
    if (!p) return this.answer('patient_get_res', {}, '10', '該当する患者が存在しません');
    const { HealthInsurance_Info: _h, PublicInsurance_Info: _p, ...info } = clone(p);
    return this.answer('patient_get_res', { Patient_Information: { ...info, HealthInsurance_Information: this.combinations(p) } });
  }

  private diseaseGet(b: Obj): Answer {
    const p = this.patient(text(b.Patient_ID));
    if (!p) return this.answer('disease_get_res', {}, '10', '該当する患者が存在しません');
    const month = text(b.Base_Date);
    const diseases = (this.state.diseases[p.Patient_ID] ?? []).filter(
      (d) => text(d.Disease_StartDate) <= `${month}-31` && (!d.Disease_EndDate || text(d.Disease_EndDate) >= `${month}-01`),
    );
    return this.answer('disease_get_res', { Base_Date: month, Patient_Information: this.patientBase(p), Disease_Information: clone(diseases) });
  }

  // --- writes -------------------------------------------------------------------------------

  private lockedByOther(id: string, karte: string): boolean {
    return this.state.locks.some((l) => l.Lock_Patient_ID === id && l.Lock_Karte_Uid !== karte);
  }

  private open(kind: Edit['kind'], patient: string, karte: string, mode: string, draft: Obj): Edit {
    const tolva = `tolva-${++this.tolvaCount}`;
    const e: Edit = { kind, patient, karte, tolva, mode, draft };
    this.edits.set(tolva, e);
    const d = this.head();
    this.state.locks.push({
      Lock_Patient_ID: patient,
      Lock_Karte_Uid: karte,
      Lock_Tolva_Uid: tolva,
      Lock_Business: kind === 'medical' ? '診療行為' : '患者登録',
      Lock_Computer_Name: 'dorvik',
      Lock_Date: d.Information_Date,
      Lock_Time: d.Information_Time,
    });
    return e;
  }

  private close(tolva: string): void {
    this.edits.delete(tolva);
    this.state.locks = this.state.locks.filter((l) => l.Lock_Tolva_Uid !== tolva);
  }

  private diseaseRegister(b: Obj): Answer {
    const p = this.patient(text(b.Patient_ID));
    if (!p) return this.error('disease_register_res', 'E10', '該当する患者が存在しません');
    const dep = text(b.Diagnosis_Information?.Department_Code);
    const items = list(b.Disease_Information);
    const stored = (this.state.diseases[p.Patient_ID] ??= []);
    for (const item of items) {
      const d: Obj = { ...item, Department_Code: text(item.Department_Code) || dep };
      const same = stored.findIndex(
        (s) => s.Disease_Code === d.Disease_Code && s.Department_Code === d.Department_Code && s.Disease_StartDate === d.Disease_StartDate,
      );
      if (same >= 0) stored[same] = d;
      else stored.push(d);
    }
    return this.answer('disease_register_res', { Patient_Information: this.patientBase(p), Disease_Count: String(items.length) }, '00', '登録終了');
  }

  private patientRegister(b: Obj): Answer {
    const id = text(b.Patient_ID);
    if (!id) return this.error('patient_register_res', 'E02', '患者番号がありません');
    if (this.patient(id)) return this.error('patient_register_res', 'E01', '登録済みの患者番号です');
    const { HealthInsurance_Information: _h, ...fields } = clone(b);
    for (const [k, v] of Object.entries(fields)) {
      // An item the form left empty is no item.
      if (Array.isArray(v)) {
        fields[k] = v.filter((x) => !(isRecord(x) && Object.keys(x).length === 0));
        if (fields[k].length === 0) delete fields[k];
      } else if (typeof v === 'string' && CODED[k]) fields[k] = { Data: v, [CODED[k][0]]: CODED[k][1][v] ?? '' };
    }
    const p: Obj = { ...fields, FirstVisit_Date: '', HealthInsurance_Info: [], PublicInsurance_Info: [] };
    this.state.patients.push(p);
    return this.answer('patient_register_res', { Patient_Information: this.patientBase(p) }, '00', '登録終了');
  }

  private insuranceOf(p: Obj, staged?: Obj): Obj {
    return {
      HealthInsurance_Information: { HealthInsurance_Info: clone(staged?.health ?? p.HealthInsurance_Info ?? []) },
      PublicInsurance_Information: { PublicInsurance_Info: clone(staged?.public ?? p.PublicInsurance_Info ?? []) },
    };
  }

  private insurance(b: Obj): Answer {
    const key = 'insurance_edit_res';
    const step = text(b.Request_Number);
    const id = text(b.Patient_Information?.Patient_ID);
    const karte = text(b.Karte_Uid);
    if (step === '99') {
      const e = this.edits.get(text(b.Tolva_Uid));
      if (e?.kind === 'insurance') this.close(e.tolva);
      return this.answer(key, { Request_Number: step });
    }
    const p = this.patient(id);
    if (!p) return this.error(key, 'E10', '該当する患者が存在しません');
    if (step === '01') {
      if (this.lockedByOther(id, karte)) return this.error(key, 'E90', '他端末で使用中です');
      if (this.state.locks.some((l) => l.Lock_Patient_ID === id)) return this.error(key, 'E91', '前回の編集が終了していません');
      const e = this.open('insurance', id, karte, '', {});
      return this.answer(key, { Request_Number: step, Karte_Uid: karte, Tolva_Uid: e.tolva, Patient_Information: this.patientBase(p), ...this.insuranceOf(p) });
    }
    const e = this.edits.get(text(b.Tolva_Uid));
    if (!e || e.kind !== 'insurance' || e.patient !== id) return this.error(key, 'E20', '編集中の情報がありません');
    if (step === '02') {
      if ((this.state.unreadable_insurance ?? []).includes(id) && b.HealthInsurance_Information === undefined) {
        return this.error(key, 'E40', '保険情報を読み込めません');
      }
      if (b.HealthInsurance_Information !== undefined || b.PublicInsurance_Information !== undefined) {
        e.staged = this.stage(p, b);
      }
      return this.answer(key, { Request_Number: step, Karte_Uid: karte, Tolva_Uid: e.tolva, Patient_Information: this.patientBase(p), ...this.insuranceOf(p, e.staged) });
    }
    if (step === '03') {
      const staged = b.HealthInsurance_Information !== undefined ? this.stage(p, b) : e.staged;
      if (staged) {
        const day = this.head().Information_Date;
        p.HealthInsurance_Info = staged.health.map((h: Obj) => ({ ...h, Insurance_CheckDate: day }));
        p.PublicInsurance_Info = staged.public;
      }
      this.close(e.tolva);
      return this.answer(key, { Request_Number: step, Patient_Information: this.patientBase(p) }, '00', '登録終了');
    }
    return this.error(key, 'E03', 'リクエスト番号が違います');
  }

  // The insurance after the items of a write: New appends with a fresh id, Modify replaces,
  // Delete removes. The stored ids are not part of what the comparison looks at.
  private stage(p: Obj, b: Obj): { health: Obj[]; public: Obj[] } {
    const apply = (current: Obj[], items: Obj[], modeKey: string, idKey: string) => {
      const out = clone(current);
      for (const item of items) {
        const { [modeKey]: mode, ...fields } = item;
        if (mode === 'New') {
          const next = out.reduce((m, x) => Math.max(m, Number(x[idKey]) || 0), 0) + 1;
          out.push({ ...fields, [idKey]: String(next) });
        } else if (mode === 'Modify') {
          const i = out.findIndex((x) => x[idKey] === fields[idKey]);
          if (i >= 0) out[i] = { ...out[i], ...fields };
        } else if (mode === 'Delete') {
          const i = out.findIndex((x) => x[idKey] === fields[idKey]);
          if (i >= 0) out.splice(i, 1);
        }
      }
      return out;
    };
    return {
      health: apply(list(p.HealthInsurance_Info), list(b.HealthInsurance_Information?.HealthInsurance_Info), 'InsuranceProvider_Mode', 'InsuranceProvider_Id'),
      public: apply(list(p.PublicInsurance_Info), list(b.PublicInsurance_Information?.PublicInsurance_Info), 'PublicInsurance_Mode', 'PublicInsurance_Id'),
    };
  }

  // The treatment under edit as the stages answer it.
  private treatment(e: Edit, step: string): Obj {
    const t = e.draft;
    const p = this.patient(e.patient)!;
    const combo = this.combination(p, text(t.Insurance_Combination_Number));
    return {
      Request_Number: step,
      Karte_Uid: e.karte,
      Tolva_Uid: e.tolva,
      Perform_Date: t.Perform_Date,
      Invoice_Number: t.Invoice_Number ?? '',
      Outside_Class: t.Outside_Class ?? '',
      Patient_Information: { ...this.patientBase(p), HealthInsurance_Information: combo },
      HealthInsurance_Information: combo,
      Department_Code: t.Department_Code,
      Department_Name: t.Department_Name ?? DEPARTMENTS[t.Department_Code] ?? '',
      Physician_Code: t.Physician_Code ?? '',
      Physician_WholeName: t.Physician_WholeName ?? '',
      Medical_Information: t.Medical_Information ?? {},
      Ic_All_Code: t.Ic_All_Code ?? '',
      Cd_Information: t.Cd_Information ?? {},
      Cd_Sub_Information2: t.Cd_Sub_Information2 ?? {},
    };
  }

  private stage1(b: Obj): Answer {
    const key = 'medical_stage1_res';
    const step = text(b.Request_Number);
    const id = text(b.Patient_ID);
    const karte = text(b.Karte_Uid);
    if (step === '99') {
      for (const e of this.openEdits()) if (e.kind === 'medical' && e.patient === id && e.karte === karte) this.close(e.tolva);
      return this.answer(key, { Request_Number: step });
    }
    if (step !== '01') return this.error(key, 'E03', 'リクエスト番号が違います');
    const p = this.patient(id);
    if (!p) return this.error(key, 'E10', '該当する患者が存在しません');
    if (this.lockedByOther(id, karte)) return this.error(key, 'E90', '他端末で使用中です');
    if (this.state.locks.some((l) => l.Lock_Patient_ID === id)) return this.error(key, 'E91', '前回の編集が終了していません');
    const date = text(b.Perform_Date);
    let draft: Obj;
    if (text(b.Patient_Mode) === 'Modify') {
      let v = this.state.vouchers.find((x) => x.Patient_ID === id && x.Invoice_Number === text(b.Invoice_Number) && x.Perform_Date === date);
      if (!v) return this.error(key, 'E30', '伝票番号が存在しません');
      if (v.Main_Invoice_Number) v = this.state.vouchers.find((x) => x.Invoice_Number === v!.Main_Invoice_Number) ?? v;
      draft = clone(v);
    } else {
      const d = isRecord(b.Diagnosis_Information) ? b.Diagnosis_Information : {};
      const wanted = isRecord(d.HealthInsurance_Information) ? d.HealthInsurance_Information : {};
      let number = '';
      if (text(wanted.InsuranceProvider_Number) !== '') {
        const c = this.combinations(p).find(
          (x) =>
            x.InsuranceProvider_Number === wanted.InsuranceProvider_Number &&
            x.HealthInsuredPerson_Symbol === wanted.HealthInsuredPerson_Symbol &&
            x.HealthInsuredPerson_Number === wanted.HealthInsuredPerson_Number,
        );
        if (!c) return this.error(key, 'E13', '保険組合せが存在しません');
        number = c.Insurance_Combination_Number;
      }
      draft = {
        Patient_ID: id,
        Perform_Date: date,
        Department_Code: text(d.Department_Code),
        Insurance_Combination_Number: number,
        Medical_Information: { OffTime: text(d.Medical_Information?.OffTime) },
        Doctors_Fee: text(d.Medical_Information?.Doctors_Fee),
        Invoice_Number: '',
      };
    }
    const e = this.open('medical', id, karte, text(b.Patient_Mode), draft);
    return this.answer(key, this.treatment(e, step));
  }

  private editFor(b: Obj): Edit | undefined {
    const e = this.edits.get(text(b.Tolva_Uid));
    return e && e.kind === 'medical' && e.patient === text(b.Patient_ID) ? e : undefined;
  }

  private stage2(b: Obj): Answer {
    const key = 'medical_stage2_res';
    const step = text(b.Request_Number);
    const e = this.editFor(b);
    if (!e) return this.error(key, 'E20', '編集中の情報がありません');
    if (step !== '02' && step !== '03') return this.error(key, 'E03', 'リクエスト番号が違います');
    if (e.mode !== 'Modify') {
      const d = isRecord(b.Diagnosis_Information) ? b.Diagnosis_Information : {};
      const t = e.draft;
      t.Department_Code = text(d.Department_Code) || t.Department_Code;
      t.Department_Name = DEPARTMENTS[t.Department_Code] ?? '';
      t.Physician_Code = text(d.Physician_Code);
      t.Physician_WholeName = PHYSICIANS[t.Physician_Code] ?? '';
      t.Outside_Class = text(d.Outside_Class);
      t.Medical_Information = { ...(isRecord(d.Medical_Information) ? clone(d.Medical_Information) : {}), OffTime: text(d.Medical_OffTime) };
      const points = list(t.Medical_Information.Medical_Info).reduce((s, m) => s + (Number(m.Medical_Class_Money) || 0) * (Number(m.Medical_Class_Number) || 1), 0);
      t.Points = points;
      if (step === '03' && !t.Invoice_Number) t.Invoice_Number = pad(this.state.next_invoice++, 7);
    }
    return this.answer(key, this.treatment(e, step));
  }

  private stage3(b: Obj): Answer {
    const key = 'medical_stage3_res';
    const step = text(b.Request_Number);
    const e = this.editFor(b);
    if (!e) return this.error(key, 'E20', '編集中の情報がありません');
    const t = e.draft;
    if (e.mode !== 'Modify') {
      const cd = isRecord(b.Cd_Information) ? b.Cd_Information : {};
      const billed = String(Math.round(((Number(t.Points) || 0) * 10 * 0.3) / 10) * 10);
      const changes = list(cd.Cd_Change_Information);
      t.Ic_All_Code = text(b.Ic_All_Code);
      t.Cd_Information = {
        Ic_Code: text(b.Ic_Code),
        Ic_Request_Code: text(b.Ic_Request_Code),
        Ac_Money: billed,
        Ic_Money: text(cd.Ic_Money),
        Re_Money: text(cd.Re_Money),
        Ad_Money1: text(cd.Ad_Money1),
        Ad_Money2: text(cd.Ad_Money2),
        Cd_Information2: {
          Old_Money_Information: {
            Old_Ac_Money: billed,
            Old_Ic_Money: text(cd.Ic_Money),
            Old_Re_Money: text(cd.Re_Money),
            Old_Ad_Money1: text(cd.Ad_Money1),
            Old_Ad_Money2: text(cd.Ad_Money2),
          },
        },
      };
      t.Cd_Sub_Information2 = {
        Cd_Sub_Info2:
          changes.length > 0
            ? changes.map((c) => ({
                Sub_Change_Info: { Insurance_Combination_Number: c.Insurance_Combination_Number, Department_Code: c.Department_Code },
                Ic_Money: c.Cd_Ic_Money,
                Ad_Money1: c.Cd_Ad_Money1,
                Ad_Money2: c.Cd_Ad_Money2,
              }))
            : [
                {
                  Sub_Change_Info: { Insurance_Combination_Number: t.Insurance_Combination_Number, Department_Code: t.Department_Code },
                  Ic_Money: text(cd.Ic_Money),
                  Ad_Money1: text(cd.Ad_Money1),
                  Ad_Money2: text(cd.Ad_Money2),
                },
              ],
      };
    }
    if (step === '04' || (step === '05' && text(b.Request_Mode) !== 'Finish')) return this.answer(key, this.treatment(e, step));
    if (step !== '05') return this.error(key, 'E03', 'リクエスト番号が違います');
    if (e.mode !== 'Modify') {
      const d = this.head();
      const seq =
        this.state.vouchers.filter((v) => v.Patient_ID === e.patient && v.Perform_Date === t.Perform_Date && v.Department_Code === t.Department_Code).length + 1;
      const { Points: _p, Doctors_Fee: _f, ...stored } = t;
      this.state.vouchers.push({
        ...stored,
        Invoice_Number: t.Invoice_Number || pad(this.state.next_invoice++, 7),
        Sequential_Number: String(seq),
        Update_Date: d.Information_Date,
        Update_Time: d.Information_Time,
      });
      const p = this.patient(e.patient)!;
      if (!p.FirstVisit_Date || p.FirstVisit_Date > t.Perform_Date) p.FirstVisit_Date = t.Perform_Date;
    }
    const answer = this.treatment(e, step);
    this.close(e.tolva);
    return this.answer(key, answer, '00', '登録終了');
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
      const a = server.handle(item.method === 'POST' ? 'POST' : 'GET', pieces[0], query, item.method === 'POST' ? item.xml : '');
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
