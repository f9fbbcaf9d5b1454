// The status page's actions: each asks first, posts /action/<name>, then shows a toast.
import { get } from 'svelte/store';
import { postAction, saveSettings } from './api';
import { readCopyable } from './diff-record';
import { showConfirm, showToast } from './dialogs';
import { modeSwitchWarnings } from './guide';
import { CANCEL, modeSwitch, SWITCH } from './mode';
import { settings, status } from './stores';

export interface ActionSpec {
  name: string;
  confirm: string;
  ok: string;
  success: string;
  // null: the success toast is shown whatever the outcome (a backup download).
  failure: string | null;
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
  failure: null,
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

// The toast after an action's answer: [text, kind].
export function outcomeToast(action: ActionSpec, ok: boolean): [string, 'success' | 'error'] {
  if (ok || action.failure === null) return [action.success, 'success'];
  return [action.failure, 'error'];
}

// `message` replaces the action's own confirmation text (the restore names its dump).
export function runAction(name: ActionName, post: (n: string) => Promise<boolean> = postAction, message?: string): void {
  const action: ActionSpec = ACTIONS[name];
  showConfirm(message ?? action.confirm, CANCEL, action.ok, async () => {
    const ok = await post(action.name);
    const [text, kind] = outcomeToast(action, ok);
    showToast(text, kind);
  });
}

export interface FATypeSwitch {
  message: string;
  toast: string;
}

export function faTypeSwitch(to: 'facloud' | 'falocal'): FATypeSwitch {
  return to === 'facloud'
    ? { message: '応急措置環境をクラウドに切り替えます、よろしいですか？', toast: '✔︎ 応急措置環境をクラウドに切り替えました' }
    : { message: '応急措置環境をローカルに切り替えます、よろしいですか？', toast: '✔︎ 応急措置環境をローカルに切り替えました' };
}

// The mode buttons: ask, then store the next mode and save. The toast does not wait for the
// save; the next "settings" event shows what was stored. Leaving emergency or recovery while
// production is still not "ok", or while the copy tool still lists copyable visits, puts
// those warnings above the question.
export function switchMode(): void {
  const current = get(settings);
  const sw = modeSwitch(current.dorvikmode);
  const warnings = modeSwitchWarnings(get(status), current, readCopyable());
  const message = warnings.length > 0 ? [...warnings, '', sw.message].join('\n') : sw.message;
  showConfirm(message, CANCEL, SWITCH, () => {
    settings.update((s) => ({ ...s, dorvikmode: sw.to }));
    saveSettings();
    showToast(sw.toast);
  });
}

// The select buttons: choosing the type already chosen asks nothing and saves nothing.
export function chooseFAType(to: 'facloud' | 'falocal'): void {
  if (get(settings).fatype === to) return;
  const sw = faTypeSwitch(to);
  showConfirm(sw.message, CANCEL, SWITCH, () => {
    settings.update((s) => ({ ...s, fatype: to }));
    saveSettings();
    showToast(sw.toast);
  });
}
