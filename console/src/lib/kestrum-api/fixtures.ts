// Test support: patients, diseases and vouchers for the fake servers (fake-kestrum.ts).
import type { Obj } from './request';

export const DAY = '2024-05-13';

export function healthInsurance(over: Obj = {}): Obj {
  return {
    InsuranceProvider_Id: '1',
    InsuranceProvider_Class: '060',
    InsuranceProvider_Number: '138057',
    InsuranceProvider_WholeName: '国保',
    HealthInsuredPerson_Symbol: 'ＡＢ',
    HealthInsuredPerson_Number: '１２３',
    HealthInsuredPerson_Branch_Number: '01',
    RelationToInsuredPerson: '1',
    Certificate_StartDate: '2024-04-01',
    Certificate_ExpiredDate: '9999-12-31',
    Insurance_CheckDate: '2024-04-01',
    ...over,
  };
}

export function publicInsurance(over: Obj = {}): Obj {
  return {
    PublicInsurance_Id: '1',
    PublicInsurance_Class: '010',
    PublicInsurance_Name: '感３７の２',
    PublicInsurer_Number: '10131142',
    PublicInsuredPerson_Number: '1234566',
    Certificate_IssuedDate: '2024-04-01',
    Certificate_ExpiredDate: '9999-12-31',
    ...over,
  };
}

export function patient(id: string, name: string, over: Obj = {}): Obj {
  return {
    Patient_ID: id,
    WholeName: name,
    WholeName_inKana: 'テスト',
    BirthDate: '1980-06-01',
    Sex: '1',
    FirstVisit_Date: '2024-01-10',
    Occupation: { Data: '01', Name: '会社員' },
    Patient_Class: { Data: '1', Label: '一般' },
    Home_Address_Information: { Address_ZipCode: '1130021', WholeAddress1: '東京都文京区本駒込', PhoneNumber1: '03-3333-2222' },
    Allergy_Information: [
      { Allergy_Class: '1', Allergy_Name: 'ペニシリン' },
      { Allergy_Class: '2', Allergy_Name: 'そば' },
    ],
    HealthInsurance_Info: [healthInsurance()],
    PublicInsurance_Info: [],
    ...over,
  };
}

export function disease(department: string, name: string, over: Obj = {}): Obj {
  return {
    Department_Code: department,
    Insurance_Combination_Number: '0001',
    Disease_Code: `C${name.length}${department}`,
    Disease_Name: name,
    Disease_StartDate: '2024-05-01',
    ...over,
  };
}

export function medical(first: boolean): Obj {
  return {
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
  };
}

export function voucher(id: string, invoice: string, over: Obj = {}): Obj {
  return {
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
      Cd_Information2: {
        Old_Money_Information: { Old_Ac_Money: '480', Old_Ic_Money: '480', Old_Re_Money: '0', Old_Ad_Money1: '10', Old_Ad_Money2: '20' },
      },
    },
    Cd_Sub_Information2: {
      Cd_Sub_Info2: [{ Sub_Change_Info: { Insurance_Combination_Number: '0001', Department_Code: '01' }, Ic_Money: '480', Ad_Money1: '10', Ad_Money2: '20' }],
    },
    Update_Date: DAY,
    Update_Time: '09:10:00',
    ...over,
  };
}
