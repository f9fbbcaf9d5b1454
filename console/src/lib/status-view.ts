// What the status page shows and enables, derived from the stores alone.
import type { Settings, Status, Syskanri } from './types';

export interface Lamp {
  text: string;
  ok: boolean | null; // null: grey, not known
}

// What every lamp shows while the page cannot hear from Dorvik: its last word may be stale.
export const UNKNOWN: Lamp = { text: '不明', ok: null };

// A server status word as a lamp; unknown while the connection is lost.
export function lamp(word: string, connected = true): Lamp {
  if (!connected) return UNKNOWN;
  if (word === 'ok') return { text: 'オンライン', ok: true };
  if (word === 'certerr') return { text: '証明書NG', ok: false };
  return { text: '利用不可', ok: false };
}

export function backupDirLamp(word: string, connected = true): Lamp {
  if (!connected) return UNKNOWN;
  return word === 'ok' ? { text: 'アクセス可能', ok: true } : { text: 'アクセス不可', ok: false };
}

export function syskanriLabel(kanricd: string): string {
  if (kanricd === '0041') return '外来伝票：';
  if (kanricd === '0042') return '入院伝票：';
  return '患者連番：';
}

// Entries shown as serial-number lines: those with a value.
export function shownSyskanris(list: Syskanri[] | null | undefined): Syskanri[] {
  return (list ?? []).filter((s) => s && s.kanritbl !== '' && s.kanritbl != null);
}

const pad2 = (n: number) => String(n).padStart(2, '0');

// "YYYY/MM/DD HH:mm:ss" in the browser's time zone, or "" for a text that is no time.
export function formatTime(rfc3339: string): string {
  // Date parsing takes at most milliseconds; the server writes up to nine fraction digits.
  const text = rfc3339.replace(/(\.\d{3})\d+/, '$1');
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  return (
    `${String(d.getFullYear()).padStart(4, '0')}/${pad2(d.getMonth() + 1)}/${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
  );
}

// The "（… 時点）" line under a serial-number button; null hides it. The zero time (a text
// beginning with "0") and a time not yet known show nothing.
export function asOfLine(time: string | null | undefined): string | null {
  if (!time || time.startsWith('0')) return null;
  const shown = formatTime(time);
  return shown ? '（' + shown + ' 時点）' : null;
}

export function lastRestored(when: string | null | undefined): string {
  return '（前回反映：' + (when ? when : '無し') + '）';
}

export function isCloud(s: Pick<Settings, 'fatype'>): boolean {
  return s.fatype === 'facloud';
}

// The status word of the chosen first-aid environment.
export function chosenFAStatus(st: Status, s: Pick<Settings, 'fatype'>): string {
  return isCloud(s) ? st.facloud_status : st.falocal_status;
}

// The local first-aid environment is chosen but its virtual machine is not running: starting
// it comes before everything else.
function localStopped(st: Status, s: Pick<Settings, 'fatype'>): boolean {
  return s.fatype === 'falocal' && st.vm_status !== 'ok';
}

export interface Steps {
  startvm: string;
  restore: string;
  syskanri: string;
  // The steps in order, for the guide line: [badge, name].
  list: [string, string][];
}

// The step badges of the emergency and recovery modes, numbered from the first thing to do.
export function steps(st: Status, s: Pick<Settings, 'dorvikmode' | 'fatype'>): Steps {
  if (s.dorvikmode === 'emergency') {
    if (localStopped(st, s)) {
      return {
        startvm: '1',
        restore: '2',
        syskanri: '3',
        list: [
          ['1', '仮想環境を起動'],
          ['2', 'バックアップから反映'],
          ['3', '管理連番を更新'],
        ],
      };
    }
    return {
      startvm: '',
      restore: '1',
      syskanri: '2',
      list: [
        ['1', 'バックアップから反映'],
        ['2', '管理連番を更新'],
      ],
    };
  }
  if (s.dorvikmode === 'recovery') {
    return {
      startvm: '',
      restore: '',
      syskanri: '',
      list: [
        ['1', '管理連番を更新'],
        ['2', '差分コピーツール'],
      ],
    };
  }
  return { startvm: '', restore: '', syskanri: '', list: [] };
}

export interface View {
  mode: string;
  operatingFramed: boolean;
  cloudFramed: boolean;
  localFramed: boolean;
  diffFramed: boolean;
  // Operating environment: update serial numbers.
  serverSyskanriEnabled: boolean;
  serverSyskanriBadge: string;
  // Cloud / local sections (their buttons exist only while that type is chosen).
  faRestoreBadge: string;
  faRestoreEnabled: boolean;
  faSyskanriBadge: string;
  startVMBadge: string;
  cloudSyskanriEnabled: boolean;
  localSyskanriEnabled: boolean;
  vmRunning: boolean;
  localBackupShown: boolean;
  vmStoppedRed: boolean;
  // Difference copy tool.
  diffSource: string;
  diffEnabled: boolean;
  diffBadge: string;
}

export function view(st: Status, s: Settings): View {
  const mode = s.dorvikmode;
  const emergency = mode === 'emergency';
  const recovery = mode === 'recovery';
  const cloud = isCloud(s);
  const numbers = steps(st, s);
  return {
    mode,
    operatingFramed: !emergency,
    cloudFramed: mode !== 'normal' && cloud,
    localFramed: mode !== 'normal' && s.fatype === 'falocal',
    diffFramed: recovery,
    serverSyskanriEnabled: st.server_status === 'ok' && recovery,
    serverSyskanriBadge: recovery ? '1' : '',
    faRestoreBadge: numbers.restore,
    faRestoreEnabled: emergency,
    faSyskanriBadge: numbers.syskanri,
    startVMBadge: numbers.startvm,
    cloudSyskanriEnabled: st.facloud_status === 'ok' && emergency,
    localSyskanriEnabled: emergency,
    vmRunning: st.vm_status === 'ok',
    localBackupShown: st.falocal_status === 'ok',
    vmStoppedRed: st.vm_status === 'err',
    diffSource: 'コピー元：' + (cloud ? 'クラウド' : 'ローカル') + '応急措置環境 → コピー先：運用環境',
    diffEnabled: (mode === 'normal' || recovery) && chosenFAStatus(st, s) === 'ok',
    diffBadge: recovery ? '2' : '',
  };
}

// The stopped virtual environment's lamp: red when the listing said "err".
export function vmStoppedLamp(st: Status, connected = true): Lamp {
  if (!connected) return UNKNOWN;
  return { text: '停止状態', ok: st.vm_status === 'err' ? false : null };
}

// In emergency, the backup row of latest.dump is framed.
export function backupRowFramed(mode: string, entry: string): boolean {
  return mode === 'emergency' && entry.includes('latest.dump (');
}
