// The comparison of a visit's data on both sides: a structural difference of two plain
// values (changed, added and removed values per element path), its rows with labels from
// the catalogue's response tables, and the whole difference as an indented tree.
import { isRecord } from '$lib/kestrum-api/request';

export type Path = (string | number)[];

export interface Change {
  kind: 'E' | 'N' | 'D'; // changed, added (only on the right), removed (only on the left)
  path: Path;
  lhs?: unknown;
  rhs?: unknown;
}

// The differences from `lhs` (source) to `rhs` (destination). Lists are compared item by
// item; records member by member.
export function difference(lhs: unknown, rhs: unknown, path: Path = []): Change[] {
  if (Array.isArray(lhs) && Array.isArray(rhs)) {
    const out: Change[] = [];
    for (let i = 0; i < Math.max(lhs.length, rhs.length); i++) {
      if (i >= rhs.length) out.push({ kind: 'D', path: [...path, i], lhs: lhs[i] });
      else if (i >= lhs.length) out.push({ kind: 'N', path: [...path, i], rhs: rhs[i] });
      else out.push(...difference(lhs[i], rhs[i], [...path, i]));
    }
    return out;
  }
  if (isRecord(lhs) && isRecord(rhs)) {
    const out: Change[] = [];
    for (const k of Object.keys(lhs)) {
      if (lhs[k] === undefined) continue;
      if (rhs[k] === undefined) out.push({ kind: 'D', path: [...path, k], lhs: lhs[k] });
      else out.push(...difference(lhs[k], rhs[k], [...path, k]));
    }
    for (const k of Object.keys(rhs)) {
      if (rhs[k] !== undefined && lhs[k] === undefined) out.push({ kind: 'N', path: [...path, k], rhs: rhs[k] });
    }
    return out;
  }
  if (lhs === rhs) return [];
  return [{ kind: 'E', path, lhs, rhs }];
}

export const NONE = '[なし]';
export const OBJECT = '[オブジェクト]';

export interface DiffRow {
  item: string;
  left: string;
  right: string;
  marked: boolean; // Old_Ac_Money: the billed amount differs
}

function shown(v: unknown): string {
  if (v === undefined) return NONE;
  if (typeof v === 'object' && v !== null) return OBJECT;
  return String(v);
}

// The element a change belongs to: its own name, or for a list item the name of the list
// holding it (`topList` for a list at the top).
export function elementName(path: Path, topList: string): string {
  for (let i = path.length - 1; i >= 0; i--) {
    if (typeof path[i] === 'string') return path[i] as string;
  }
  return topList;
}

export function diffRows(changes: Change[], labels: Map<string, string>, topList = ''): DiffRow[] {
  return changes.map((c) => {
    const name = elementName(c.path, topList);
    return {
      item: labels.get(name) ?? name,
      left: c.kind === 'N' ? NONE : shown(c.lhs),
      right: c.kind === 'D' ? NONE : shown(c.rhs),
      marked: name === 'Old_Ac_Money',
    };
  });
}

export interface TreeLine {
  level: number;
  text: string;
}

export const MAX_TREE_LEVEL = 100;

// The value as indented lines: a record as its keys with their values one level deeper, a
// list as its items, an empty list as "[]", a plain value as its text. Nothing below the
// 100th level.
export function treeLines(value: unknown, level = 0): TreeLine[] {
  if (level >= MAX_TREE_LEVEL) return [];
  if (Array.isArray(value)) {
    if (value.length === 0) return [{ level, text: '[]' }];
    return value.flatMap((v) => treeLines(v, level));
  }
  if (isRecord(value)) {
    return Object.entries(value).flatMap(([k, v]) => (v === undefined ? [] : [{ level, text: k }, ...treeLines(v, level + 1)]));
  }
  return [{ level, text: value === undefined || value === null ? '' : String(value) }];
}

export interface CompareBox {
  title: string;
  rows: DiffRow[]; // empty when `note` is set
  note: string; // "比較できません" or "違いはありません", else ""
  changes: Change[];
  tree: TreeLine[];
}

export function compareBox(title: string, lhs: unknown, rhs: unknown, labels: Map<string, string>, topList = ''): CompareBox {
  if (lhs === undefined || rhs === undefined) return { title, rows: [], note: '比較できません', changes: [], tree: [] };
  const changes = difference(lhs, rhs);
  if (changes.length === 0) return { title, rows: [], note: '違いはありません', changes, tree: treeLines(changes) };
  return { title, rows: diffRows(changes, labels, topList), note: '', changes, tree: treeLines(changes) };
}
