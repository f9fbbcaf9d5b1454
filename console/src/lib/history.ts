// The journal of what happened (GET history) and the age of latest.dump (GET latestdump),
// put into plain Japanese for the status page.
import { send } from './api';
import { formatTime } from './status-view';

export type HistoryEntry = {
  time: string;
  kind: string;
  [field: string]: unknown;
};

export type LatestDump = {
  time: string | null;
  age_hours: number | null;
  stale: boolean;
};

const MODES: Record<string, string> = {
  normal: '通常運用',
  emergency: '応急措置',
  recovery: '復旧措置',
};

const ACTIONS: Record<string, string> = {
  startvm: '仮想環境の起動',
  stopvm: '仮想環境の停止',
  buildvm: '仮想環境の再構築',
  autorebuild: '仮想環境の自動再構築',
  restorefalocal: 'ローカル応急措置環境への最新バックアップの反映',
  restorefacloud: 'クラウド応急措置環境への最新バックアップの反映',
  backupfacloud: 'バックアップの取得',
  backupfalocal: 'バックアップの取得',
  updatesyskanri: '管理連番の更新',
};

const SERVERS: Record<string, string> = {
  production: '運用環境',
  facloud: 'クラウド応急措置環境',
  falocal: 'ローカル応急措置環境',
};

function text(entry: HistoryEntry, key: string): string {
  const v = entry[key];
  return typeof v === 'string' ? v : '';
}

function withReason(line: string, reason: string): string {
  return reason ? `${line}（${reason}）` : line;
}

// One entry as a sentence.
export function describe(entry: HistoryEntry): string {
  const reason = text(entry, 'reason');
  switch (entry.kind) {
    case 'mode': {
      const from = MODES[text(entry, 'from')] ?? text(entry, 'from');
      const to = MODES[text(entry, 'to')] ?? text(entry, 'to');
      return `モードを「${from}」から「${to}」に切り替えました`;
    }
    case 'action': {
      const name = ACTIONS[text(entry, 'action')] ?? text(entry, 'action');
      switch (text(entry, 'outcome')) {
        case 'ok':
          return `${name}：成功`;
        case 'refused':
          return `${name}：他の処理の実行中のため行いませんでした`;
        default:
          return withReason(`${name}：失敗`, reason);
      }
    }
    case 'server': {
      const name = SERVERS[text(entry, 'server')] ?? text(entry, 'server');
      const to = text(entry, 'to');
      if (to === 'ok') return `${name}に接続できるようになりました`;
      return `${name}に接続できなくなりました${to === 'certerr' ? '（証明書NG）' : ''}`;
    }
    case 'sync': {
      const where = text(entry, 'path') === 'onpremises' ? 'オンプレミスの' : '';
      if (text(entry, 'outcome') === 'ok') return `${where}ダンプを同期しました`;
      return withReason(`${where}ダンプの同期に失敗しました`, reason);
    }
    case 'update':
      return 'Dorvik を更新しました（次の起動から使われます）';
    default:
      return entry.kind;
  }
}

// Whether an entry tells of something that went wrong (shown in the error colour).
export function isProblem(entry: HistoryEntry): boolean {
  const outcome = text(entry, 'outcome');
  if (entry.kind === 'server') return text(entry, 'to') !== 'ok';
  return outcome === 'failed';
}

// "YYYY/MM/DD hh:mm:ss" in the browser's zone.
export function entryTime(entry: HistoryEntry): string {
  return formatTime(entry.time);
}

// "N 時間前", or a dash when there is no latest.dump.
export function dumpAge(latest: LatestDump | null): string {
  if (!latest || latest.time === null || latest.age_hours === null) return 'なし';
  return `${latest.age_hours} 時間前`;
}

export async function loadHistory(limit = 50): Promise<HistoryEntry[]> {
  try {
    const res = await send('GET', `history?limit=${limit}`);
    if (!res.ok) return [];
    const body = await res.json();
    return Array.isArray(body?.entries) ? (body.entries as HistoryEntry[]) : [];
  } catch (e) {
    console.error('load history', e);
    return [];
  }
}

export async function loadLatestDump(): Promise<LatestDump | null> {
  try {
    const res = await send('GET', 'latestdump');
    if (!res.ok) return null;
    return (await res.json()) as LatestDump;
  } catch (e) {
    console.error('load latest dump', e);
    return null;
  }
}
