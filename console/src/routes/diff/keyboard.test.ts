import { describe, expect, it } from 'vitest';
import { rowKeyAction, tabStop } from './keyboard';

describe('moving through the visit list by keyboard', () => {
  it.each([
    ['ArrowDown', 0, 3, { move: 1 }],
    ['ArrowDown', 2, 3, { move: 2 }], // stays on the last row
    ['ArrowUp', 0, 3, { move: 0 }], // stays on the first row
    ['ArrowUp', 2, 3, { move: 1 }],
    ['Home', 2, 3, { move: 0 }],
    ['End', 0, 3, { move: 2 }],
    ['Enter', 1, 3, { select: true }],
    [' ', 1, 3, { select: true }],
    ['Tab', 1, 3, null], // Tab leaves the list as usual
    ['a', 1, 3, null],
    ['ArrowDown', 0, 0, null], // an empty list
  ])('%j on row %i of %i', (key, at, count, want) => {
    expect(rowKeyAction(key, at, count)).toEqual(want);
  });

  it.each([
    [1, 2, 5, 1], // the focused row keeps the Tab stop
    [-1, 2, 5, 2], // else the selected one
    [-1, -1, 5, 0], // else the first
    [7, -1, 3, 0], // a focus left over from a longer list
  ])('the Tab stop with focus %i, selection %i, %i rows is row %i', (focused, selected, count, want) => {
    expect(tabStop(focused, selected, count)).toBe(want);
  });
});
