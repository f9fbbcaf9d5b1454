import { describe, expect, it } from 'vitest';
import { answerValue, fragmentValue, parseXml, requestXml, toXmlElement, XmlError } from './typed-xml';

describe('typed XML from plain values', () => {
  it.each([
    ['a text', 'Name', '日本　太郎', '<Name type="string">日本　太郎</Name>'],
    ['an empty text, self-closing', 'Name', '', '<Name type="string"/>'],
    ['a number as its text', 'Count', 3, '<Count type="string">3</Count>'],
    ['a missing value as an empty string', 'Name', null, '<Name type="string"/>'],
    ['a record', 'P', { A: '1', B: '' }, '<P type="record"><A type="string">1</A><B type="string"/></P>'],
    ['an empty record', 'P', {}, '<P type="record"/>'],
    [
      'a list of records and texts: "_child" items, an empty text item is a record',
      'L',
      [{ A: '1' }, 'x', ''],
      '<L type="array"><L_child type="record"><A type="string">1</A></L_child><L_child type="string">x</L_child><L_child type="record"/></L>',
    ],
    ['an empty list', 'L', [], '<L type="array"/>'],
    ['escaped text', 'T', `a<b>&"c'`, '<T type="string">a&lt;b&gt;&amp;&quot;c&apos;</T>'],
  ])('%s', (_, name, value, xml) => {
    expect(toXmlElement(name, value)).toBe(xml);
  });

  it('leaves out members that are undefined', () => {
    expect(toXmlElement('R', { A: undefined, B: 'b' })).toBe('<R type="record"><B type="string">b</B></R>');
  });

  it('builds a request body: "data" holding the root key as a record', () => {
    expect(requestXml('lock_list_req', { Karte_Uid: 'k', Request_Number: '00' })).toBe(
      '<data><lock_list_req type="record"><Karte_Uid type="string">k</Karte_Uid>' +
        '<Request_Number type="string">00</Request_Number></lock_list_req></data>',
    );
  });
});

describe('plain values from typed XML', () => {
  it('reads records, arrays and strings; one "_child" is still a list; a string without text gives no value', () => {
    const xml = `<?xml version="1.0" encoding="UTF-8"?>
      <data>
        <res type="record">
          <Api_Result type="string">00</Api_Result>
          <Empty type="string"/>
          <Blank type="string"></Blank>
          <One type="array"><One_child type="record"><A type="string">1</A></One_child></One>
          <Two type="array">
            <Two_child type="string">x</Two_child>
            <Two_child type="string">y</Two_child>
          </Two>
          <None type="array"/>
          <Nested type="record"><Inner type="record"/></Nested>
        </res>
      </data>`;
    expect(answerValue(xml)).toEqual({
      Api_Result: '00',
      One: [{ A: '1' }],
      Two: ['x', 'y'],
      None: [],
      Nested: { Inner: {} },
    });
  });

  it('decodes entities, character references and CDATA', () => {
    expect(fragmentValue('<T type="string">&lt;a&gt; &amp; &quot;&apos; &#12354;&#x3042;<![CDATA[<raw>]]></T>')).toBe(
      '<a> & "\' ああ<raw>',
    );
  });

  it('treats elements without a type by their content', () => {
    expect(fragmentValue('<r><a>1</a><b/></r>')).toEqual({ a: '1' });
  });

  it('gives no value for a document element without children', () => {
    expect(answerValue('<xmlresult/>')).toBeUndefined();
  });

  it.each([
    ['JSON', '{"a_res":{"Api_Result":"00"}}'],
    ['plain text', 'Bad Gateway'],
    ['an unclosed element', '<a><b></a>'],
    ['two document elements', '<a/><b/>'],
    ['a bare ampersand', '<a>x & y</a>'],
    ['an unknown entity', '<a>&nbsp;</a>'],
    ['an empty body', ''],
  ])('refuses %s', (_, text) => {
    expect(() => parseXml(text)).toThrow(XmlError);
  });
});

describe('round trips', () => {
  it.each([
    ['a patient with lists and escaping', {
      Patient_ID: '00012',
      WholeName: '日本　<太郎> & "花子"',
      Allergy_Information: [{ Allergy_Name: 'ペニシリン' }, { Allergy_Name: 'そば' }],
      Home_Address_Information: { Address_ZipCode: '1130021' },
      Codes: ['a', 'b'],
      Nothing: [],
    }],
    ['one list item stays a list', { L: [{ A: 'x' }] }],
    ['deep nesting', { A: { B: { C: [{ D: { E: 'e' } }] } } }],
  ])('%s', (_, value) => {
    expect(answerValue(requestXml('root', value))).toEqual(value);
  });

  it('drops empty texts on the way back, as the servers do', () => {
    expect(answerValue(requestXml('root', { A: '', B: 'b' }))).toEqual({ B: 'b' });
  });
});
