// The message panel of the copy tool: slides down at the top with a title and a message
// (line breaks kept). Info hides after 4 seconds, warn and failed after 12; a click hides it.
import { writable } from 'svelte/store';
import type { PanelKind } from '$lib/kestrum-api/request';

export const PANEL_MS: Record<PanelKind, number> = { info: 4000, warn: 12000, failed: 12000 };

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
  timer = setTimeout(hidePanel, PANEL_MS[kind]);
}

export function hidePanel(): void {
  clearTimeout(timer);
  timer = undefined;
  panelState.update((p) => ({ ...p, visible: false }));
}
