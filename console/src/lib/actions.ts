// The status page's actions: each asks first, posts /action/<name>, then shows a toast.
import { get } from 'svelte/store';
import { postAction, saveSettings } from './api';
import { readCopyable } from './diff-record';
import { showConfirm, showDecision } from './dialogs';
import { modeSwitchWarnings } from './guide';
import { CANCEL, modeSwitch, SWITCH } from './mode';
import { decideToast, type Outcome, type ToastDecision } from './outcome';
import { settings, status } from './stores';

export interface ActionSpec {
  name: string;
  confirm: string;
  ok: string;
  success: string;
  failure: string;
}

const restore = {
  confirm: '最新のバックアップから反映します。よろしいですか？',
  ok: '反映',
  success: '✔︎ 最新のバックアップから反映しました',
  failure: '× 最新のバックアップから反映できませんでした',
};
const backup = {
  confirm: 'バックアップをダウンロードします。よろしいですか？',
  ok: 'ダウンロード',
  success: '✔︎ 最新のバックアップをダウンロードしました',
  failure: '× バックアップをダウンロードできませんでした',
};

export const ACTIONS = {
  startvm: {
    name: 'startvm',
    confirm: '仮想環境を開始します。よろしいですか？',
    ok: '起動',
    success: '✔︎ 仮想環境起動しました',
    failure: '× 仮想環境を起動できませんでした',
  },
  stopvm: {
    name: 'stopvm',
    confirm: '仮想環境を停止します。よろしいですか？',
    ok: '停止',
    success: '✔︎ 仮想環境を停止しました',
    failure: '× 仮想環境を停止できませんでした',
  },
  buildvm: {
    name: 'buildvm',
    confirm: '仮想環境を再構築します。データベースを削除して最新プログラムをインストールします',
    ok: '再構築',
    success: '✔︎ 仮想環境を再構築しました',
    failure: '× 仮想環境を再構築できませんでした',
  },
  restorefalocal: { name: 'restorefalocal', ...restore },
  restorefacloud: { name: 'restorefacloud', ...restore },
  backupfalocal: { name: 'backupfalocal', ...backup },
  backupfacloud: { name: 'backupfacloud', ...backup },
} satisfies Record<string, ActionSpec>;

export type ActionName = keyof typeof ACTIONS;

// The toast after an action's answer.
export function outcomeToast(action: ActionSpec, outcome: Outcome): ToastDecision {
  return decideToast(action.success, action.failure, outcome);
}

// `message` replaces the action's own confirmation text (the restore names its dump).
export function runAction(name: ActionName, post: (n: string) => Promise<Outcome> = postAction, message?: string): void {
  const action: ActionSpec = ACTIONS[name];
  showConfirm(message ?? action.confirm, CANCEL, action.ok, async () => {
    showDecision(outcomeToast(action, await post(action.name)));
  });
}

// Failure toasts of the two switches; the page then shows the stored settings again.
export const MODE_FAILED = '× モードを切り替えられませんでした';
export const FATYPE_FAILED = '× 応急措置環境を切り替えられませんでした';

export interface FATypeSwitch {
  message: string;
  toast: string;
}

export function faTypeSwitch(to: 'facloud' | 'falocal'): FATypeSwitch {
  return to === 'facloud'
    ? { message: '応急措置環境をクラウドに切り替えます、よろしいですか？', toast: '✔︎ 応急措置環境をクラウドに切り替えました' }
    : { message: '応急措置環境をローカルに切り替えます、よろしいですか？', toast: '✔︎ 応急措置環境をローカルに切り替えました' };
}

// The mode buttons: ask, then save the next mode. The success toast and the new mode wait
// for the server's 200; a refused or lost save shows why and keeps the stored mode. Leaving
// emergency or recovery while production is still not "ok", or while the copy tool still
// lists copyable visits, puts those warnings above the question.
export function switchMode(): void {
  const current = get(settings);
  const sw = modeSwitch(current.dorvikmode);
  const warnings = modeSwitchWarnings(get(status), current, readCopyable());
  const message = warnings.length > 0 ? [...warnings, '', sw.message].join('\n') : sw.message;
  showConfirm(message, CANCEL, SWITCH, async () => {
    const record = { ...get(settings), dorvikmode: sw.to };
    showDecision(decideToast(sw.toast, MODE_FAILED, await saveSettings({ record })));
  });
}

// The select buttons: choosing the type already chosen asks nothing and saves nothing.
export function chooseFAType(to: 'facloud' | 'falocal'): void {
  if (get(settings).fatype === to) return;
  const sw = faTypeSwitch(to);
  showConfirm(sw.message, CANCEL, SWITCH, async () => {
    const record = { ...get(settings), fatype: to };
    showDecision(decideToast(sw.toast, FATYPE_FAILED, await saveSettings({ record })));
  });
}
