// The reading operations the copy tool uses on one side. One client per side; failed server
// steps are reported through the message panel the page hands over.
import { api } from './catalogue';
import {
  isRecord,
  list,
  release,
  request,
  stepCheck,
  text,
  TREATMENT_KARTE,
  type ApiResult,
  type Notify,
  type Obj,
  type RequestArgs,
  type Side,
} from './request';
import type { ApiEntry } from './catalogue';

// A visit of the visit list, with its patient's ID and name lifted out.
export interface Visit extends Obj {
  Patient_ID: string;
  WholeName: string;
}

export class ApiClient {
  constructor(
    readonly side: Side,
    readonly notify: Notify = () => {},
  ) {}

  request(entry: ApiEntry, args: RequestArgs = {}): Promise<ApiResult> {
    return request(this.side, entry, args);
  }

  // The step check, with failures shown in this client's panel.
  check(r: ApiResult): boolean {
    return stepCheck(r, this.notify);
  }

  release(patientId: string, departmentCode: string): Promise<void> {
    return release(this.side, patientId, departmentCode);
  }

  // The visits of a date (YYYY-MM-DD); empty when there are none or the request fails.
  async readVisits(date: string): Promise<Visit[]> {
    const r = await this.request(api('visitList'), { data: { Request_Number: '01', Visit_Date: date } });
    return list(r.obj?.Visit_List_Information).map((v) => {
      const p = isRecord(v.Patient_Information) ? v.Patient_Information : {};
      return { ...v, Patient_ID: text(p.Patient_ID), WholeName: text(p.WholeName) };
    });
  }

  // The locked patients' entries; undefined when the answer had no obj (a failure).
  async readLocks(): Promise<Obj[] | undefined> {
    const r = await this.request(api('lockList'), {
      data: { Karte_Uid: 'rokkusareterukawokakuninsitai', Request_Number: '00' },
    });
    if (!isRecord(r.obj)) return undefined;
    return list(r.obj.Lock_Information);
  }

  async readPatient(patientId: string): Promise<Obj | undefined> {
    const r = await this.request(api('patientRead'), { method: 'GET', query: { id: patientId } });
    return isRecord(r.obj?.Patient_Information) ? r.obj.Patient_Information : undefined;
  }

  // The diseases of the date's month; undefined when there is no answer or no disease.
  async readDiseases(patientId: string, date: string): Promise<Obj[] | undefined> {
    const r = await this.request(api('diseaseRead'), { data: { Patient_ID: patientId, Base_Date: date.slice(0, 7) } });
    if (!isRecord(r.obj)) return undefined;
    const diseases = list(r.obj.Disease_Information);
    return diseases.length > 0 ? diseases : undefined;
  }

  // The treatment read's first step: opens the stored treatment of a voucher for editing.
  private openTreatment(patientId: string, date: string, invoice: string): Promise<ApiResult> {
    return this.request(api('treatmentRead'), {
      data: {
        Request_Number: '01',
        Karte_Uid: TREATMENT_KARTE,
        Patient_ID: patientId,
        Perform_Date: date,
        Patient_Mode: 'Modify',
        Invoice_Number: invoice,
      },
    });
  }

  // The voucher the server opens for `invoice`: another number when the visit is part of a
  // treatment over several departments or insurances; "" when the step fails.
  async voucherCheck(patientId: string, departmentCode: string, date: string, invoice: string): Promise<string> {
    const r = await this.openTreatment(patientId, date, invoice);
    const passed = this.check(r);
    await this.release(patientId, departmentCode);
    return passed ? text(r.obj?.Invoice_Number) : '';
  }

  // The stored treatment of a voucher, read through the edit steps 01 to 05 in modify mode
  // (05 only checks, it stores nothing). Every failed step releases the edit and gives
  // nothing, as does an answer for another voucher than the one asked.
  async readTreatment(patientId: string, departmentCode: string, date: string, invoice: string): Promise<Obj | undefined> {
    const fail = async () => {
      await this.release(patientId, departmentCode);
      return undefined;
    };
    const first = await this.openTreatment(patientId, date, invoice);
    if (!this.check(first)) return fail();
    let last: Obj = first.obj!;
    const outside = last.Outside_Class;
    if (text(last.Invoice_Number) !== invoice) return fail();

    for (const step of ['02', '03']) {
      const r = await this.request(api('treatment2'), {
        data: {
          Request_Number: step,
          Karte_Uid: text(last.Karte_Uid) || TREATMENT_KARTE,
          Patient_ID: patientId,
          Tolva_Uid: text(last.Tolva_Uid),
          Invoice_Number: text(last.Invoice_Number),
          Perform_Date: date,
          Patient_Mode: 'Modify',
          Diagnosis_Information: {
            HealthInsurance_Information:
              step === '02' ? last.HealthInsurance_Information : last.Patient_Information?.HealthInsurance_Information,
            Department_Code: last.Department_Code,
            Physician_Code: last.Physician_Code,
            Medical_Information: last.Medical_Information,
          },
        },
      });
      if (!this.check(r)) return fail();
      last = r.obj!;
    }

    for (const [step, mode] of [['04', undefined], ['05', 'Check']] as const) {
      const r = await this.request(api('treatment3'), {
        data: {
          Request_Number: step,
          ...(mode ? { Request_Mode: mode } : {}),
          Karte_Uid: text(last.Karte_Uid) || TREATMENT_KARTE,
          Patient_ID: patientId,
          Tolva_Uid: text(last.Tolva_Uid),
          Perform_Date: date,
          Patient_Mode: 'Modify',
          Invoice_Number: text(last.Invoice_Number) || invoice,
        },
      });
      if (!this.check(r)) return fail();
      last = r.obj!;
    }

    await this.release(patientId, departmentCode);
    return { ...last, Outside_Class: outside };
  }
}
