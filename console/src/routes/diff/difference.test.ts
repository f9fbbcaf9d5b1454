import { describe, expect, it } from 'vitest';
import { compareBox, difference, diffRows, elementName, MAX_TREE_LEVEL, treeLines } from './difference';

describe('the structural difference', () => {
  it('finds changed, added and removed values per element path', () => {
    const lhs = { A: '1', B: { C: '2', D: '3' }, L: [{ X: 'a' }, { X: 'b' }], Gone: 'g' };
    const rhs = { A: '1', B: { C: '9' }, L: [{ X: 'a' }, { X: 'c' }, { X: 'd' }], New: { Q: 'q' } };
    expect(difference(lhs, rhs)).toEqual([
      { kind: 'E', path: ['B', 'C'], lhs: '2', rhs: '9' },
      { kind: 'D', path: ['B', 'D'], lhs: '3' },
      { kind: 'E', path: ['L', 1, 'X'], lhs: 'b', rhs: 'c' },
      { kind: 'N', path: ['L', 2], rhs: { X: 'd' } },
      { kind: 'D', path: ['Gone'], lhs: 'g' },
      { kind: 'N', path: ['New'], rhs: { Q: 'q' } },
    ]);
    expect(difference({ A: [1] }, { A: [1] })).toEqual([]);
    expect(difference({ A: 'x' }, { A: { B: 'x' } })).toEqual([{ kind: 'E', path: ['A'], lhs: 'x', rhs: { B: 'x' } }]);
  });

  it('names a list item by the list holding it, and a top-level item by the box list', () => {
    expect(elementName(['L', 2], '')).toBe('L');
    expect(elementName(['L', 2, 'X'], '')).toBe('X');
    expect(elementName([1], 'Disease_Information')).toBe('Disease_Information');
  });

  it('makes rows with labels, "[なし]", "[オブジェクト]" and Old_Ac_Money marked', () => {
    const labels = new Map([
      ['WholeName', '患者氏名'],
      ['Disease_Information', '病名情報'],
      ['Old_Ac_Money', '前回請求額'],
    ]);
    const rows = diffRows(
      [
        { kind: 'E', path: ['WholeName'], lhs: '甲', rhs: '乙' },
        { kind: 'N', path: [1], rhs: { Disease_Name: 'x' } },
        { kind: 'D', path: ['Unlabelled'], lhs: '5' },
        { kind: 'E', path: ['Cd_Information', 'Cd_Information2', 'Old_Money_Information', 'Old_Ac_Money'], lhs: '480', rhs: '500' },
      ],
      labels,
      'Disease_Information',
    );
    expect(rows).toEqual([
      { item: '患者氏名', left: '甲', right: '乙', marked: false },
      { item: '病名情報', left: '[なし]', right: '[オブジェクト]', marked: false },
      { item: 'Unlabelled', left: '5', right: '[なし]', marked: false },
      { item: '前回請求額', left: '480', right: '500', marked: true },
    ]);
  });
});

describe('the comparison boxes', () => {
  it.each([
    ['a missing side', undefined, { A: '1' }, '比較できません'],
    ['no difference', { A: '1' }, { A: '1' }, '違いはありません'],
    ['a difference', { A: '1' }, { A: '2' }, ''],
  ])('%s', (_, l, r, note) => {
    const box = compareBox('【患者情報】', l, r, new Map());
    expect(box.note).toBe(note);
    expect(box.rows.length).toBe(note ? 0 : 1);
  });
});

describe('the indented tree', () => {
  it('shows records as keys with their values a level deeper, lists as items, [] for an empty list', () => {
    expect(treeLines({ a: '1', b: [], c: [{ d: 'x' }, 'y'] })).toEqual([
      { level: 0, text: 'a' },
      { level: 1, text: '1' },
      { level: 0, text: 'b' },
      { level: 1, text: '[]' },
      { level: 0, text: 'c' },
      { level: 1, text: 'd' },
      { level: 2, text: 'x' },
      { level: 1, text: 'y' },
    ]);
  });

  it('shows nothing below the 100th level', () => {
    let deep: unknown = 'bottom';
    for (let i = 0; i < 150; i++) deep = { k: deep };
    const lines = treeLines(deep);
    expect(Math.max(...lines.map((l) => l.level))).toBe(MAX_TREE_LEVEL - 1);
    expect(lines.some((l) => l.text === 'bottom')).toBe(false);
  });
});
