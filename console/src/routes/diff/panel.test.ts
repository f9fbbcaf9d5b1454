import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { hidePanel, panelState, showPanel } from './panel';

beforeEach(() => {
  vi.useFakeTimers();
  hidePanel();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the message panel', () => {
  it.each([
    ['info', 4000],
    ['success', 6000],
    ['warn', 12000],
  ] as const)('shows %s for %i ms', (kind, ms) => {
    showPanel('エラー', '一行目\n二行目', kind);
    expect(get(panelState)).toEqual({ visible: true, title: 'エラー', message: '一行目\n二行目', kind });
    vi.advanceTimersByTime(ms - 1);
    expect(get(panelState).visible).toBe(true);
    vi.advanceTimersByTime(1);
    expect(get(panelState).visible).toBe(false);
  });

  it('keeps a failure until it is closed, even after a shorter panel timed out before it', () => {
    showPanel('お知らせ', 'x', 'info');
    showPanel('エラー', '病名のコピーに失敗', 'failed');
    vi.advanceTimersByTime(60 * 60 * 1000);
    expect(get(panelState)).toMatchObject({ visible: true, title: 'エラー', kind: 'failed' });
    hidePanel();
    expect(get(panelState).visible).toBe(false);
  });

  it('restarts its time with a new message and hides at once when asked', () => {
    showPanel('a', 'x', 'info');
    vi.advanceTimersByTime(3000);
    showPanel('b', 'y', 'warn');
    vi.advanceTimersByTime(11000);
    expect(get(panelState)).toMatchObject({ visible: true, title: 'b' });
    hidePanel();
    expect(get(panelState).visible).toBe(false);
  });
});
