import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  confirmCancel,
  confirmOk,
  confirmState,
  hideProgress,
  hideToast,
  progressState,
  showConfirm,
  showProgress,
  showToast,
  toastState,
} from './dialogs';

describe('toast', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    hideToast();
    vi.useRealTimers();
  });

  it('vanishes 6 seconds after it was last set, and a new text restarts the 6 seconds', () => {
    showToast('a');
    expect(get(toastState)).toEqual({ text: 'a', kind: 'success', visible: true, reason: '' });
    vi.advanceTimersByTime(5000);
    showToast('b');
    vi.advanceTimersByTime(5000);
    expect(get(toastState)).toEqual({ text: 'b', kind: 'success', visible: true, reason: '' });
    vi.advanceTimersByTime(1000);
    expect(get(toastState).visible).toBe(false);
  });

  it('keeps a failure with its reason until it is dismissed, even over an earlier timer', () => {
    showToast('a');
    vi.advanceTimersByTime(3000);
    showToast('× b', 'error', 'why');
    vi.advanceTimersByTime(60000);
    expect(get(toastState)).toEqual({ text: '× b', kind: 'error', visible: true, reason: 'why' });
    hideToast();
    expect(get(toastState).visible).toBe(false);
  });

  it('hides at once on a click and does not come back when the old timer would fire', () => {
    showToast('a');
    hideToast();
    expect(get(toastState).visible).toBe(false);
    vi.advanceTimersByTime(6000);
    expect(get(toastState).visible).toBe(false);
  });
});

describe('confirmation dialog', () => {
  it('runs the work only on OK, after it has closed, so the work may ask again', () => {
    const opened: boolean[] = [];
    showConfirm('m', 'キャンセル', 'OK', () => opened.push(get(confirmState).open));
    confirmOk();
    expect(opened).toEqual([false]);

    let ran = false;
    showConfirm('m', 'キャンセル', 'OK', () => (ran = true));
    confirmCancel();
    expect(ran).toBe(false);
    expect(get(confirmState).open).toBe(false);
    confirmOk(); // a stale OK after cancel runs nothing
    expect(ran).toBe(false);
  });

  it('keeps the line breaks and the labels as given', () => {
    showConfirm('a\nb', '', 'はい', () => {});
    expect(get(confirmState)).toMatchObject({ open: true, message: 'a\nb', cancelLabel: '', okLabel: 'はい' });
    confirmCancel();
  });
});

describe('progress dialog', () => {
  it('opens for a new message, ignores the same one again and closes on hide', () => {
    const seen: string[] = [];
    const stop = progressState.subscribe((p) => seen.push(`${p.open}:${p.message}`));
    showProgress('仮想環境を開始中です');
    showProgress('仮想環境を開始中です');
    hideProgress();
    hideProgress();
    stop();
    expect(seen).toEqual(['false:', 'true:仮想環境を開始中です', 'false:']);
  });
});
