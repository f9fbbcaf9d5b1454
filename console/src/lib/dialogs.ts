// The shared dialogs: the toast, the confirmation dialog and the progress dialog. Each is a
// store that one component in the layout draws; pages only call the operations here.
import { get, writable } from 'svelte/store';
import type { ToastDecision } from './outcome';
import type { ToastKind } from './types';

export const TOAST_MS = 6000;

export interface ToastState {
  text: string;
  kind: ToastKind;
  visible: boolean;
  reason: string; // why it failed, shown under the text; '' for none
}

export const toastState = writable<ToastState>({ text: '', kind: 'success', visible: false, reason: '' });
let toastTimer: ReturnType<typeof setTimeout> | undefined;

// Shows a text for 6 seconds after it was last set; a new text restarts the 6 seconds. An
// error stays until it is dismissed (a click), so its reason cannot vanish unread.
export function showToast(text: string, kind: ToastKind = 'success', reason = ''): void {
  toastState.set({ text, kind, visible: true, reason });
  clearTimeout(toastTimer);
  toastTimer = kind === 'error' ? undefined : setTimeout(hideToast, TOAST_MS);
}

export function showDecision(d: ToastDecision): void {
  showToast(d.text, d.kind, d.reason);
}

export function hideToast(): void {
  clearTimeout(toastTimer);
  toastTimer = undefined;
  toastState.update((t) => ({ ...t, visible: false }));
}

export interface ConfirmState {
  open: boolean;
  message: string;
  cancelLabel: string;
  okLabel: string;
  work: () => void;
}

const noWork = () => {};
export const confirmState = writable<ConfirmState>({
  open: false,
  message: '',
  cancelLabel: '',
  okLabel: '',
  work: noWork,
});

// Asks with a message (line breaks kept); a button whose label is empty is not drawn.
export function showConfirm(message: string, cancelLabel: string, okLabel: string, work: () => void): void {
  confirmState.set({ open: true, message, cancelLabel, okLabel, work });
}

export function confirmCancel(): void {
  confirmState.update((c) => ({ ...c, open: false, work: noWork }));
}

// Closes first, then runs the work, so the work may open the dialog again.
export function confirmOk(): void {
  const { work } = get(confirmState);
  confirmCancel();
  work();
}

export interface ProgressState {
  open: boolean;
  message: string;
}

export const progressState = writable<ProgressState>({ open: false, message: '' });

// Opens only when the message differs from the one shown, so repeated events with the same
// message do not redraw or re-open a dialog.
export function showProgress(message: string): void {
  if (get(progressState).message === message) return;
  progressState.set({ open: true, message });
}

export function hideProgress(): void {
  if (get(progressState).message === '') return;
  progressState.set({ open: false, message: '' });
}
