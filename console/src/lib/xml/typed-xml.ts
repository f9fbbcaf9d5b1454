// The servers' typed XML and its plain values.
//
// Every element carries type="record" (named children), "array" (items named after the
// array with "_child" appended) or "string" (text). A request body is a root element "data"
// holding one record named by the API's root key; an answer is a document element holding
// one record. Plain values are nested objects, arrays and texts.
//
// The parser is our own rather than the browser's DOMParser, so the same code runs in the
// page and in the unit tests, and it is strict: anything that is not well-formed XML is
// refused (a JSON body must not pass for XML).

export type Plain = string | PlainRecord | Plain[];
export interface PlainRecord {
  [key: string]: Plain;
}

export interface XmlElement {
  name: string;
  attrs: Record<string, string>;
  children: XmlElement[];
  text: string; // the concatenated character data directly inside the element
}

export class XmlError extends Error {}

// --- writing -------------------------------------------------------------------------------

export function escapeXml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' })[c]!);
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function element(name: string, type: string, inner: string): string {
  return inner === '' ? `<${name} type="${type}"/>` : `<${name} type="${type}">${inner}</${name}>`;
}

function recordInner(value: Record<string, unknown>): string {
  let out = '';
  for (const [k, v] of Object.entries(value)) {
    if (v === undefined) continue;
    out += toXmlElement(k, v);
  }
  return out;
}

// One value as an element named `name`: a list becomes an "array" of "_child" items (a
// non-empty text item a "string", any other item a "record"), a nested value a "record",
// everything else a "string" with its text.
export function toXmlElement(name: string, value: unknown): string {
  if (Array.isArray(value)) {
    const child = `${name}_child`;
    let inner = '';
    for (const item of value) {
      if (Array.isArray(item)) inner += toXmlElement(child, item);
      else if (isRecord(item)) inner += element(child, 'record', recordInner(item));
      else if (item !== undefined && item !== null && String(item) !== '') inner += element(child, 'string', escapeXml(String(item)));
      else inner += element(child, 'record', '');
    }
    return element(name, 'array', inner);
  }
  if (isRecord(value)) return element(name, 'record', recordInner(value));
  const text = value === undefined || value === null ? '' : String(value);
  return element(name, 'string', escapeXml(text));
}

// A request body: "data" holding the root key as a "record" built from `value`.
export function requestXml(rootKey: string, value: Record<string, unknown>): string {
  return `<data>${element(rootKey, 'record', recordInner(value))}</data>`;
}

// --- reading -------------------------------------------------------------------------------

const NAME = /[A-Za-z_:][-A-Za-z0-9_:.]*/y;

function decodeEntities(text: string, at: number): string {
  if (!text.includes('&')) return text;
  return text.replace(/&([^;&<>\s]*);?/g, (whole, ent: string) => {
    if (!whole.endsWith(';')) throw new XmlError(`bare "&" near ${at}`);
    switch (ent) {
      case 'amp':
        return '&';
      case 'lt':
        return '<';
      case 'gt':
        return '>';
      case 'quot':
        return '"';
      case 'apos':
        return "'";
    }
    const m = /^#(x[0-9A-Fa-f]+|[0-9]+)$/.exec(ent);
    if (!m) throw new XmlError(`unknown entity &${ent}; near ${at}`);
    const code = m[1][0] === 'x' ? parseInt(m[1].slice(1), 16) : parseInt(m[1], 10);
    if (code > 0x10ffff) throw new XmlError(`bad character reference near ${at}`);
    return String.fromCodePoint(code);
  });
}

class Reader {
  pos = 0;
  constructor(readonly src: string) {}

  fail(what: string): never {
    throw new XmlError(`${what} at ${this.pos}`);
  }

  startsWith(s: string): boolean {
    return this.src.startsWith(s, this.pos);
  }

  skipSpace(): void {
    while (this.pos < this.src.length && ' \t\r\n'.includes(this.src[this.pos])) this.pos++;
  }

  skipPast(end: string): void {
    const i = this.src.indexOf(end, this.pos);
    if (i < 0) this.fail(`missing "${end}"`);
    this.pos = i + end.length;
  }

  // Declarations, comments and processing instructions around the document element.
  skipMisc(): void {
    for (;;) {
      this.skipSpace();
      if (this.startsWith('<?')) this.skipPast('?>');
      else if (this.startsWith('<!--')) this.skipPast('-->');
      else if (this.startsWith('<!DOCTYPE')) this.skipPast('>');
      else return;
    }
  }

  name(): string {
    NAME.lastIndex = this.pos;
    const m = NAME.exec(this.src);
    if (!m) this.fail('name expected');
    this.pos += m[0].length;
    return m[0];
  }

  element(): XmlElement {
    if (this.src[this.pos] !== '<') this.fail('"<" expected');
    this.pos++;
    const el: XmlElement = { name: this.name(), attrs: {}, children: [], text: '' };
    for (;;) {
      const before = this.pos;
      this.skipSpace();
      if (this.startsWith('/>')) {
        this.pos += 2;
        return el;
      }
      if (this.src[this.pos] === '>') {
        this.pos++;
        break;
      }
      if (this.pos === before) this.fail('space expected');
      const key = this.name();
      this.skipSpace();
      if (this.src[this.pos] !== '=') this.fail('"=" expected');
      this.pos++;
      this.skipSpace();
      const q = this.src[this.pos];
      if (q !== '"' && q !== "'") this.fail('quoted value expected');
      const end = this.src.indexOf(q, this.pos + 1);
      if (end < 0) this.fail('unterminated value');
      const raw = this.src.slice(this.pos + 1, end);
      if (raw.includes('<')) this.fail('"<" in a value');
      el.attrs[key] = decodeEntities(raw, this.pos);
      this.pos = end + 1;
    }
    // Content up to the matching end tag.
    for (;;) {
      if (this.pos >= this.src.length) this.fail(`unclosed <${el.name}>`);
      if (this.startsWith('</')) {
        this.pos += 2;
        const name = this.name();
        if (name !== el.name) this.fail(`</${name}> closes <${el.name}>`);
        this.skipSpace();
        if (this.src[this.pos] !== '>') this.fail('">" expected');
        this.pos++;
        return el;
      }
      if (this.startsWith('<!--')) this.skipPast('-->');
      else if (this.startsWith('<![CDATA[')) {
        const end = this.src.indexOf(']]>', this.pos);
        if (end < 0) this.fail('unterminated CDATA');
        el.text += this.src.slice(this.pos + 9, end);
        this.pos = end + 3;
      } else if (this.startsWith('<?')) this.skipPast('?>');
      else if (this.src[this.pos] === '<') el.children.push(this.element());
      else {
        const next = this.src.indexOf('<', this.pos);
        const end = next < 0 ? this.src.length : next;
        el.text += decodeEntities(this.src.slice(this.pos, end), this.pos);
        this.pos = end;
      }
    }
  }
}

// Parses a whole document; throws XmlError when it is not well-formed.
export function parseXml(text: string): XmlElement {
  const r = new Reader(text.charCodeAt(0) === 0xfeff ? text.slice(1) : text);
  r.skipMisc();
  if (r.src[r.pos] !== '<') r.fail('no document element');
  const root = r.element();
  r.skipMisc();
  if (r.pos !== r.src.length) r.fail('content after the document element');
  return root;
}

// An element as a plain value: a "string" its text, a "record" its named children, an
// "array" the list of its items (one item is still a list). A "string" without text gives
// no value (undefined), and such members are left out. An element without a type counts
// as a record when it has child elements, else as a string.
// `keepEmpty` keeps empty texts as "" (templates, whose empty fields still count).
export function plainOf(el: XmlElement, opts: { keepEmpty?: boolean } = {}): Plain | undefined {
  const type = el.attrs.type ?? (el.children.length > 0 ? 'record' : 'string');
  if (type === 'array') {
    const out: Plain[] = [];
    for (const c of el.children) {
      const v = plainOf(c, opts);
      if (v !== undefined) out.push(v);
    }
    return out;
  }
  if (type === 'record') {
    const out: PlainRecord = {};
    for (const c of el.children) {
      const v = plainOf(c, opts);
      if (v !== undefined) out[c.name] = v;
    }
    return out;
  }
  return el.text === '' && !opts.keepEmpty ? undefined : el.text;
}

// An answer document as a plain value with its two outer elements removed: the value of
// the first element inside the document element (undefined when there is none).
export function answerValue(text: string): Plain | undefined {
  const root = parseXml(text);
  const inner = root.children[0];
  return inner === undefined ? undefined : plainOf(inner);
}

// A typed XML fragment holding one element (a template) as a plain value.
export function fragmentValue(text: string): Plain | undefined {
  return plainOf(parseXml(text));
}
