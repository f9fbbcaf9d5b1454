// The copy transactions: a patient's registration with insurance, the diseases of a month,
// and one treatment, from the source (first-aid) server to the destination (operating).
//
// Every edit opened on a server is closed again on every way out: a patient whose edit is
// left open is locked for every other terminal of the clinic.
import { api, emptyRequest } from './catalogue';
import type { ApiClient } from './operations';
import { INSURANCE_KARTE, isRecord, list, text, TREATMENT_KARTE, type ApiResult, type Obj } from './request';

// A server that keeps asking for confirmation is answered this many times at most; then the
// step fails instead of looping for ever.
export const MAX_SELECT_ROUNDS = 20;

export interface CopyOutcome {
  ok: boolean;
  message: string; // the server's message when a request failed
}

// --- registration ------------------------------------------------------------------------

// Fills an empty request from the source: fields present in both take the source's value,
// lists take the source's length (each item filled from the template's first item), a source
// set with Data and Label or Name gives its Data; everything else stays empty.
export function fillRequest(template: Obj, source: Obj): Obj {
  const out: Obj = {};
  for (const [key, tpl] of Object.entries(template)) {
    const src = source[key];
    if (src === undefined) {
      out[key] = tpl;
    } else if (Array.isArray(tpl)) {
      const first = tpl[0] ?? '';
      out[key] = Array.isArray(src) ? src.map((item) => fillValue(first, item)) : tpl;
    } else {
      out[key] = fillValue(tpl, src);
    }
  }
  return out;
}

function fillValue(tpl: unknown, src: unknown): unknown {
  if (isRecord(tpl)) return isRecord(src) ? fillRequest(tpl, src) : tpl;
  if (isRecord(src)) return 'Data' in src && ('Label' in src || 'Name' in src) ? text(src.Data) : tpl;
  return typeof src === 'string' ? src : tpl;
}

async function insuranceStep(client: ApiClient, body: Obj): Promise<ApiResult> {
  return client.request(api('insuranceEdit'), { data: { Karte_Uid: INSURANCE_KARTE, ...body } });
}

async function releaseInsurance(client: ApiClient, patientId: string, tolva: string): Promise<void> {
  const r = await insuranceStep(client, { Request_Number: '99', Tolva_Uid: tolva, Patient_Information: { Patient_ID: patientId } });
  if (r.state !== 'ok') console.error(`insurance release ${client.side} ${patientId}: ${r.code} ${r.message}`);
}

// The source's insurance (the answer of step 02), or undefined when it cannot be read.
async function readInsurance(src: ApiClient, patientId: string): Promise<Obj | undefined> {
  const open = await insuranceStep(src, { Request_Number: '01', Patient_Information: { Patient_ID: patientId } });
  const tolva = text(open.obj?.Tolva_Uid);
  let insurance: Obj | undefined;
  if (open.state === 'ok') {
    const read = await insuranceStep(src, { Request_Number: '02', Tolva_Uid: tolva, Patient_Information: { Patient_ID: patientId } });
    if (read.state === 'ok') insurance = read.obj;
  }
  if (tolva) await releaseInsurance(src, patientId, tolva);
  return insurance;
}

// Registers a patient the destination does not know, then writes the source's insurance
// through the insurance edit steps 01, 02, 03. An insurance that cannot be read from the
// source leaves the patient registered without insurance (a success).
export async function copyRegistration(src: ApiClient, dst: ApiClient, patientId: string): Promise<CopyOutcome> {
  const patient = await src.readPatient(patientId);
  if (!patient) return { ok: false, message: '' };
  const body = fillRequest(emptyRequest(api('patientRegister')), patient);
  delete body.HealthInsurance_Information;
  const registered = await dst.request(api('patientRegister'), { data: body });
  if (registered.state !== 'ok') return { ok: false, message: registered.message };

  const insurance = await readInsurance(src, patientId);
  if (!insurance) return { ok: true, message: '' };

  const open = await insuranceStep(dst, { Request_Number: '01', Patient_Information: { Patient_ID: patientId } });
  const tolva = text(open.obj?.Tolva_Uid);
  const failed = async (r: ApiResult): Promise<CopyOutcome> => {
    if (tolva) await releaseInsurance(dst, patientId, tolva);
    return { ok: false, message: r.message };
  };
  if (open.state !== 'ok') return failed(open);

  const health = list(insurance.HealthInsurance_Information?.HealthInsurance_Info).map((h) => ({
    ...h,
    InsuranceProvider_Mode: 'New',
    InsuranceProvider_Id: '',
  }));
  const pub = list(insurance.PublicInsurance_Information?.PublicInsurance_Info).map((p) => ({
    ...p,
    PublicInsurance_Mode: 'New',
    PublicInsurance_Id: '',
  }));
  const write = {
    Tolva_Uid: tolva,
    Patient_Information: open.obj!.Patient_Information,
    HealthInsurance_Information: { HealthInsurance_Info: health },
    PublicInsurance_Information: { PublicInsurance_Info: pub },
  };
  for (const step of ['02', '03']) {
    const r = await insuranceStep(dst, { Request_Number: step, ...write });
    if (r.state !== 'ok') return failed(r);
  }
  return { ok: true, message: '' };
}

// --- diseases ----------------------------------------------------------------------------

// Copies the source's diseases of the date's month, one registration per department. A
// registration refused with an E… answer counts as failed too (its panel shows why).
export async function copyDiseases(src: ApiClient, dst: ApiClient, patientId: string, date: string, hasDisease: boolean): Promise<boolean> {
  if (!hasDisease) return true;
  const diseases = await src.readDiseases(patientId, date);
  if (!diseases) return false;
  const byDepartment = new Map<string, Obj[]>();
  for (const d of diseases) {
    const dep = text(d.Department_Code);
    byDepartment.set(dep, [...(byDepartment.get(dep) ?? []), d]);
  }
  for (const [dep, items] of byDepartment) {
    const r = await dst.request(api('diseaseRegister'), {
      data: {
        Patient_ID: patientId,
        Base_Date: date,
        Perform_Date: date,
        Diagnosis_Information: { Department_Code: dep },
        Disease_Information: items,
      },
    });
    if (!r.obj || !dst.check(r)) return false;
  }
  return true;
}

// --- treatment ---------------------------------------------------------------------------

// The stage 3 request: only these fields, the money from the source's last billing.
export function stage3Request(step: '04' | '05', last: Obj, patientId: string, date: string, source: Obj): Obj {
  const cd = isRecord(source.Cd_Information) ? source.Cd_Information : {};
  const old = isRecord(cd.Cd_Information2?.Old_Money_Information) ? cd.Cd_Information2.Old_Money_Information : {};
  const subs = list(source.Cd_Sub_Information2?.Cd_Sub_Info2);
  const money: Obj = { Ic_Money: text(old.Old_Ic_Money), Re_Money: text(old.Old_Re_Money) };
  if (subs.length > 1) {
    money.Cd_Change_Information = subs.map((s) => ({
      Insurance_Combination_Number: text(s.Sub_Change_Info?.Insurance_Combination_Number),
      Department_Code: text(s.Sub_Change_Info?.Department_Code),
      Cd_Ic_Money: text(s.Ic_Money),
      Cd_Ad_Money1: text(s.Ad_Money1),
      Cd_Ad_Money2: text(s.Ad_Money2),
    }));
  } else {
    money.Ad_Money1 = text(old.Old_Ad_Money1);
    money.Ad_Money2 = text(old.Old_Ad_Money2);
  }
  return {
    Request_Number: step,
    ...(step === '05' ? { Request_Mode: 'Finish' } : {}),
    Karte_Uid: text(last.Karte_Uid) || TREATMENT_KARTE,
    Patient_ID: patientId,
    Tolva_Uid: text(last.Tolva_Uid),
    Invoice_Number: text(last.Invoice_Number),
    Perform_Date: date,
    Ic_Code: text(cd.Ic_Code),
    Ic_Request_Code: text(cd.Ic_Request_Code),
    Ic_All_Code: text(source.Ic_All_Code),
    Cd_Information: money,
  };
}

function isFirstVisit(treatment: Obj): boolean {
  return list(treatment.Medical_Information?.Medical_Info).some((m) => text(m.Medical_Class) === '110');
}

// Copies the treatment of one source voucher as a new treatment on the destination. Every
// step goes through the step check; a failed step releases the destination's edit.
export async function copyTreatment(
  src: ApiClient,
  dst: ApiClient,
  patientId: string,
  departmentCode: string,
  invoice: string,
  date: string,
  offTime: string,
): Promise<boolean> {
  await src.release(patientId, departmentCode);
  const source = await src.readTreatment(patientId, departmentCode, date, invoice);
  if (!source) return false;
  await dst.release(patientId, departmentCode);
  const fail = async () => {
    await dst.release(patientId, departmentCode);
    return false;
  };

  const first = isFirstVisit(source);
  const insurance = isRecord(source.Patient_Information?.HealthInsurance_Information)
    ? { ...source.Patient_Information.HealthInsurance_Information, Insurance_Combination_Number: '' }
    : { Insurance_Combination_Number: '' };
  const opened = await dst.request(api('treatment1'), {
    data: {
      Request_Number: '01',
      Karte_Uid: TREATMENT_KARTE,
      Patient_ID: patientId,
      Perform_Date: date,
      Diagnosis_Information: {
        Department_Code: departmentCode,
        HealthInsurance_Information: insurance,
        Medical_Information: { OffTime: offTime, Doctors_Fee: first ? '01' : '02', Medical_Class: first ? '110' : '120' },
      },
    },
  });
  if (!dst.check(opened)) return fail();
  let last: Obj = opened.obj!;

  for (const step of ['02', '03']) {
    const body: Obj = {
      Request_Number: step,
      Karte_Uid: text(last.Karte_Uid) || TREATMENT_KARTE,
      Tolva_Uid: text(last.Tolva_Uid),
      Patient_ID: patientId,
      Perform_Date: date,
      Diagnosis_Information: {
        HealthInsurance_Information: last.Patient_Information?.HealthInsurance_Information,
        Department_Code: source.Department_Code,
        Physician_Code: source.Physician_Code,
        Medical_Information: source.Medical_Information,
        Outside_Class: source.Outside_Class,
        Medical_OffTime: offTime,
        Medical_Change_Auto: '1',
      },
    };
    let r = await dst.request(api('treatment2'), { data: body });
    for (let round = 0; isRecord(r.obj) && r.obj.Medical_Select_Information !== undefined; round++) {
      if (round >= MAX_SELECT_ROUNDS) return fail();
      r = await dst.request(api('treatment2'), { data: { ...body, Select_Answer: 'Ok' } });
    }
    if (!r.obj || !dst.check(r)) return fail();
    last = r.obj;
  }

  for (const step of ['04', '05'] as const) {
    const r = await dst.request(api('treatment3'), { data: stage3Request(step, last, patientId, date, source) });
    if (!dst.check(r)) return fail();
    last = r.obj!;
  }

  await dst.release(patientId, departmentCode);
  return true;
}
