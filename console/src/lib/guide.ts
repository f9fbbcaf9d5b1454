// Guidance on the status page for a bad day: when production is down, which step comes
// first in an emergency, and what the staff should know before confirming a step whose
// effect cannot be undone. Derived from the stores alone, like the rest of the page.
import type { CopyableRecord } from './diff-record';
import { lamp } from './status-view';
import type { Settings, Status } from './types';

// Production is not "ok" while the clinic still works on it: the page says so prominently
// and offers the switch to emergency. Only on a probed record: the stored one drawn at
// first may be old.
export function productionDown(st: Status, s: Pick<Settings, 'dorvikmode'>, fresh: boolean): boolean {
  return fresh && s.dorvikmode === 'normal' && st.server_status !== 'ok';
}

export const DOWN_TITLE = (st: Status) => `運用環境が「${lamp(st.server_status).text}」です`;
export const DOWN_TEXT = '運用環境に接続できません。使えない間は、応急措置モードに切り替えて応急措置環境で業務を続けてください。';
export const DOWN_SWITCH = '応急措置モードに切り替える';

// The newest dump as the backup listing names it: "latest.dump (最新 YYYY/MM/DD hh:mm:ss)".
export interface LatestDump {
  name: string;
  time: string; // YYYY/MM/DD hh:mm:ss, "" when the listing has no time
}

export function latestDump(st: Pick<Status, 'backup_files'>): LatestDump | null {
  for (const entry of st.backup_files ?? []) {
    const m = /^latest\.dump \((.*)\)$/.exec(entry);
    if (!m) continue;
    const time = /\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2}/.exec(m[1]);
    return { name: 'latest.dump', time: time ? time[0] : '' };
  }
  return null;
}

// When the newest dump was already applied to the chosen first-aid environment: the time of
// that restore ("YYYY/MM/DD hh:mm:ss"), or "" when it was not (or cannot be told). A restore
// at or after the dump's own time has loaded this very dump; production is down during an
// emergency, so no newer dump arrives meanwhile.
export function appliedAt(st: Pick<Status, 'backup_files'>, s: Pick<Settings, 'fatype' | 'lastfacloud' | 'lastfalocal'>): string {
  const dump = latestDump(st);
  const last = s.fatype === 'facloud' ? s.lastfacloud : s.lastfalocal;
  if (!dump || !dump.time || !last) return '';
  // Both are "YYYY/MM/DD hh:mm:ss": text order is time order.
  return last >= dump.time ? last : '';
}

// The confirmation of "バックアップから反映": which dump, from when, and what it replaces.
export function restoreConfirm(st: Pick<Status, 'backup_files'>, s: Pick<Settings, 'fatype' | 'lastfacloud' | 'lastfalocal'>): string {
  const lines = ['最新のバックアップから反映します。よろしいですか？', ''];
  const dump = latestDump(st);
  if (dump) {
    lines.push(`反映するバックアップ：${dump.name}（${dump.time ? dump.time + ' 時点' : '日時不明'}）`);
  } else {
    lines.push('反映するバックアップ：バックアップ情報に latest.dump が見つかりません。');
  }
  const applied = appliedAt(st, s);
  if (applied) {
    lines.push(
      `⚠⚠ このバックアップは ${applied} にすでに反映済みです。`,
      'もう一度反映すると、それ以降に応急措置環境で入力したデータ（本日の受付・診療など）がすべて消えます。',
    );
  } else {
    lines.push('⚠ 応急措置環境に入力済みのデータは、このバックアップの内容に置き換えられます。');
  }
  return lines.join('\n');
}

// Warnings that head the confirmation of "運用環境が回復" and "復旧完了": production still not
// "ok", and (for completing recovery) visits the copy tool can still copy.
export function modeSwitchWarnings(st: Status, s: Pick<Settings, 'dorvikmode'>, copyable: CopyableRecord | null): string[] {
  const out: string[] = [];
  if (s.dorvikmode !== 'emergency' && s.dorvikmode !== 'recovery') return out;
  if (st.server_status !== 'ok') {
    out.push(`⚠ 運用環境の接続状況がまだ「${lamp(st.server_status).text}」です。運用環境が使えることを確かめてから切り替えてください。`);
  }
  if (s.dorvikmode === 'recovery' && copyable && copyable.count > 0) {
    const at = new Date(copyable.at);
    const time = Number.isNaN(at.getTime()) ? '' : `、${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')} 時点`;
    out.push(`⚠ 差分コピーツールに、コピーできる来院がまだ ${copyable.count} 件あります（${copyable.date} の一覧${time}）。`);
  }
  return out;
}
