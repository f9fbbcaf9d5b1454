// What an answer of the local server means for the page, and which toast tells the user.
// Only status 200 is success; any other answer carries its reason as a JSON text (the
// server's error handler), and no answer at all means Dorvik could not be reached.
import type { ToastKind } from './types';

export type Outcome = { ok: true } | { ok: false; reason: string };

export const OK: Outcome = { ok: true };
export const UNREACHABLE = 'ドルヴィクに接続できませんでした。ドルヴィクが起動しているか確認してください。';

// The reason an answer other than 200 gives: its JSON text, else its plain text, else the
// bare status.
export async function outcomeOf(res: Response): Promise<Outcome> {
  if (res.status === 200) return OK;
  let text: string;
  try {
    text = await res.text();
  } catch {
    text = '';
  }
  let reason = text.trim();
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value === 'string') reason = value;
  } catch {
    // not JSON: the text as sent
  }
  return { ok: false, reason: reason || `応答 ${res.status}` };
}

export function unreachable(): Outcome {
  return { ok: false, reason: UNREACHABLE };
}

export interface ToastDecision {
  text: string;
  kind: ToastKind;
  reason: string; // shown under the text; '' for none
}

// Success shows `success`; a failure shows `failure` with the server's reason (an error
// toast stays until dismissed, see dialogs.ts).
export function decideToast(success: string, failure: string, outcome: Outcome): ToastDecision {
  if (outcome.ok) return { text: success, kind: 'success', reason: '' };
  return { text: failure, kind: 'error', reason: outcome.reason };
}
