// The message panel of the copy tool: slides down below the header with a title and a
// message (line breaks kept). Information hides by itself (info after 4 seconds, a finished
// copy after 6, a warning after 12); a failure stays until it is closed, so that it is not
// missed while nobody looks. A click or its close button hides it.
import { writable } from 'svelte/store';
import type { PanelKind } from '$lib/kestrum-api/request';

// Milliseconds before the panel hides by itself; null: it stays until closed.
export const PANEL_MS: Record<PanelKind, number | null> = { info: 4000, success: 6000, warn: 12000, failed: null };

export interface PanelState {
  visible: boolean;
  title: string;
  message: string;
  kind: PanelKind;
}

export const panelState = writable<PanelState>({ visible: false, title: '', message: '', kind: 'info' });
let timer: ReturnType<typeof setTimeout> | undefined;

export function showPanel(title: string, message: string, kind: PanelKind): void {
  panelState.set({ visible: true, title, message, kind });
  clearTimeout(timer);
  timer = undefined;
  const ms = PANEL_MS[kind];
  if (ms !== null) timer = setTimeout(hidePanel, ms);
}

export function hidePanel(): void {
  clearTimeout(timer);
  timer = undefined;
  panelState.update((p) => ({ ...p, visible: false }));
}
