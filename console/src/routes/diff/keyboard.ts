// Moving through the visit list by keyboard: the arrow keys, Home and End move the focused
// row; Enter or the space bar selects it (as a click does).

export type RowKeyAction = { move: number } | { select: true } | null;

// What a key pressed on row `at` of `count` rows does; null: the key is not ours.
export function rowKeyAction(key: string, at: number, count: number): RowKeyAction {
  if (count === 0) return null;
  const clamp = (i: number) => Math.max(0, Math.min(count - 1, i));
  switch (key) {
    case 'ArrowDown':
      return { move: clamp(at + 1) };
    case 'ArrowUp':
      return { move: clamp(at - 1) };
    case 'Home':
      return { move: 0 };
    case 'End':
      return { move: count - 1 };
    case 'Enter':
    case ' ':
      return { select: true };
    default:
      return null;
  }
}

// The row that takes the list's one Tab stop: the focused one while it exists, else the
// first selected, else the first.
export function tabStop(focused: number, selected: number, count: number): number {
  if (focused >= 0 && focused < count) return focused;
  if (selected >= 0) return selected;
  return 0;
}
