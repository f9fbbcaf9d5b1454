// The serial-number (管理連番) update dialog: its rows, its rule, and what it sends.
import type { Settings, Status, Syskanri } from './types';
import { syskanriLabel } from './status-view';

export interface Row {
  kanricd: string;
  label: string;
  left: number; // current, read-only
  right: number | null; // new, editable; null while the field is empty
}

// One row per left entry with a value whose code has a partner on the right (the first
// right entry with the same code); other entries give no row.
export function buildRows(left: Syskanri[] | null | undefined, right: Syskanri[] | null | undefined): Row[] {
  const rows: Row[] = [];
  for (const l of left ?? []) {
    if (!l || !l.kanritbl) continue;
    const r = (right ?? []).find((x) => x && x.kanricd === l.kanricd);
    if (!r) continue;
    rows.push({ kanricd: l.kanricd, label: syskanriLabel(l.kanricd), left: Number(l.kanritbl), right: Number(r.kanritbl) });
  }
  return rows;
}

// A serial number must never go backwards: the update stays disabled while any new value
// is below the current one. An emptied field counts as no value at all.
export function canUpdate(rows: Row[]): boolean {
  return !rows.some((r) => r.right === null || Number.isNaN(r.right) || r.left > r.right);
}

// Code "1009" holds ten digits, every other code eight.
export function padKanritbl(kanricd: string, value: number): string {
  const digits = String(Math.trunc(value));
  return digits.padStart(kanricd === '1009' ? 10 : 8, '0');
}

export function toSyskanris(rows: Row[]): Syskanri[] {
  return rows.map((r) => ({ kanricd: r.kanricd, kanritbl: padKanritbl(r.kanricd, r.right ?? 0) }));
}

export type Origin = 'operating' | 'firstaid';

export interface DialogSpec {
  title: string;
  left: Syskanri[];
  right: Syskanri[];
  target: string;
}

// The operating environment's button takes the first-aid numbers as the new ones and sends
// them to the host; a first-aid section's button does the reverse.
export function dialogSpec(origin: Origin, st: Status, s: Settings): DialogSpec {
  const cloud = s.fatype === 'facloud';
  const faList = (cloud ? st.facloud_syskanris : st.falocal_syskanris) ?? [];
  const server = st.server_syskanris ?? [];
  if (origin === 'operating') {
    return { title: '応急環境の最大伝票番号と患者番号を指定してください', left: server, right: faList, target: s.host };
  }
  return {
    title: '運用環境の最大伝票番号と患者番号を指定してください',
    left: faList,
    right: server,
    target: cloud ? s.facloud : s.falocal,
  };
}

export const UPDATE_CONFIRM = '更新します。よろしいですか？';
export const UPDATE_YES = 'はい';
export const UPDATE_DONE = '✔︎ 更新しました';
