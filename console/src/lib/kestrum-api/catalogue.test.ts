import { describe, expect, it } from 'vitest';
import { answerValue, parseXml, type XmlElement } from '../xml/typed-xml';
import { api, CATALOGUE, emptyRequest, labels, type FieldRow } from './catalogue';

// The element paths of a typed XML tree ("A/B_child/C"), the array items by their "_child".
function paths(el: XmlElement, prefix = ''): string[] {
  const out: string[] = [];
  for (const c of el.children) {
    const p = prefix + c.name;
    out.push(`${p}:${c.attrs.type}`);
    out.push(...paths(c, `${p}/`));
  }
  return out;
}

// The same paths as the field table describes them.
function tablePaths(fields: FieldRow[]): string[] {
  const byNo = new Map(fields.map((f) => [f.no, f]));
  return fields.flatMap((f) => {
    const chain: FieldRow[] = [];
    for (let no = f.no; no; no = no.includes('-') ? no.slice(0, no.lastIndexOf('-')) : '') chain.unshift(byNo.get(no)!);
    const parts = chain.map((c, i) => (i < chain.length - 1 && c.type === 'array' ? `${c.name}/${c.name}_child` : c.name));
    const own = `${parts.join('/')}:${f.type}`;
    const hasItems = fields.some((c) => c.no.startsWith(`${f.no}-`) && !c.no.slice(f.no.length + 1).includes('-'));
    return f.type === 'array' ? [own, `${parts.join('/')}/${f.name}_child:${hasItems ? 'record' : 'string'}`] : [own];
  });
}

describe('the API catalogue', () => {
  it('has 13 entries, one path used twice (the treatment read is stage 1 in modify mode)', () => {
    expect(CATALOGUE).toHaveLength(13);
    expect(new Set(CATALOGUE.map((a) => a.id)).size).toBe(13);
    const paths = CATALOGUE.map((a) => a.path);
    expect(paths.length - new Set(paths).size).toBe(1);
    expect(api('treatmentRead').path).toBe(api('treatment1').path);
  });

  it('gives every entry a Japanese name, a root key, requests and responses', () => {
    for (const a of CATALOGUE) {
      expect(a.name).toMatch(/[\u3040-\u30ff\u4e00-\u9fff]/);
      expect(a.rootKey).toMatch(/_req$/);
      expect(a.responseKey).toMatch(/res$/);
      expect(a.requests.length).toBeGreaterThan(0);
      expect(a.responses.length).toBeGreaterThan(0);
    }
  });

  it('numbers every table row under an existing parent, once, with a description', () => {
    for (const a of CATALOGUE) {
      for (const m of [...a.requests, ...a.responses]) {
        const nos = m.fields.map((f) => f.no);
        expect(new Set(nos).size, `${a.id} ${m.title}`).toBe(nos.length);
        for (const f of m.fields) {
          expect(f.no).toMatch(/^\d+(-\d+)*$/);
          if (f.no.includes('-')) expect(nos, `${a.id} ${f.no}`).toContain(f.no.slice(0, f.no.lastIndexOf('-')));
          expect(f.description, `${a.id} ${f.name}`).not.toBe('');
          expect(f.name).toMatch(/^[A-Za-z][A-Za-z0-9_]*$/);
        }
      }
    }
  });

  it('builds templates and samples that hold exactly the elements of their tables', () => {
    for (const a of CATALOGUE) {
      for (const m of [...a.requests, ...a.responses]) {
        const root = parseXml(m.xml);
        expect(root.name).toBe('data');
        expect(root.children).toHaveLength(1);
        expect(paths(root.children[0]).sort(), `${a.id} ${m.title}`).toEqual(tablePaths(m.fields).sort());
      }
    }
  });

  it('answers its samples with a zero result', () => {
    for (const a of CATALOGUE) {
      const v = answerValue(a.responses[0].xml) as Record<string, unknown>;
      expect(v.Api_Result, a.id).toBe('00');
    }
  });

  it.each([
    ['patientRead', ['WholeName', 'BirthDate', 'FirstVisit_Date', 'Insurance_Combination_Number', 'Insurance_CheckDate', 'InsuranceProvider_Number']],
    ['diseaseRead', ['Disease_Name', 'Department_Code', 'Disease_StartDate', 'Insurance_Combination_Number']],
    ['treatment3', ['Old_Ac_Money', 'Medication_Name', 'Department_Code', 'Outside_Class', 'Ic_Money']],
  ] as const)('describes the fields the comparison of %s labels', (id, names) => {
    const l = labels(id);
    for (const n of names) expect(l.get(n), n).toMatch(/[\u3040-\u30ff\u4e00-\u9fff]/);
    expect(labels('diseaseRead').get('Disease_Information')).toBe('病名情報');
  });

  it('makes an empty request: every text emptied, every list of one item', () => {
    const r = emptyRequest(api('patientRegister'));
    expect(r.Patient_ID).toBe('');
    expect(r.Home_Address_Information).toEqual({ Address_ZipCode: '', WholeAddress1: '', WholeAddress2: '', PhoneNumber1: '' });
    expect(r.Allergy_Information).toEqual([{ Allergy_Class: '', Allergy_Name: '' }]);
    expect(r.HealthInsurance_Information).toHaveLength(1);
    expect(r.HealthInsurance_Information[0].PublicInsurance_Information).toHaveLength(1);
    const all = JSON.stringify(r);
    expect(all).not.toMatch(/:"[^"]/); // no text left
  });
});
