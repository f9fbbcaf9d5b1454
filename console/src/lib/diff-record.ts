// What the copy tool last found: how many visits of a day it could still copy. The tool
// writes it after every reload of its list; the status page reads it to warn before recovery
// is declared complete while visits are left. Kept in the browser's local storage, which the
// two windows of this origin share; nothing is sent to the server.

const KEY = 'dorvik.diff.copyable';

export interface CopyableRecord {
  date: string; // the day the list showed, YYYY-MM-DD
  count: number; // copyable rows
  at: string; // when the list was loaded, RFC 3339
}

export function writeCopyable(record: CopyableRecord, storage: Pick<Storage, 'setItem'> | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(KEY, JSON.stringify(record));
  } catch (e) {
    console.error('copyable record', e); // storage full or refused: the warning is only lost
  }
}

export function readCopyable(storage: Pick<Storage, 'getItem'> | undefined = globalThis.localStorage): CopyableRecord | null {
  try {
    const v: unknown = JSON.parse(storage?.getItem(KEY) ?? 'null');
    if (typeof v !== 'object' || v === null) return null;
    const r = v as Record<string, unknown>;
    if (typeof r.date !== 'string' || typeof r.count !== 'number' || typeof r.at !== 'string') return null;
    return { date: r.date, count: r.count, at: r.at };
  } catch {
    return null;
  }
}

export const COPYABLE_KEY = KEY;
