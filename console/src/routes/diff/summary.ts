// The environment summary of the copy tool, worked out from the status and settings.
import type { Settings, Status, Syskanri } from '$lib/types';

export interface SideSummary {
  name: string; // shown in the side's panel and as the comparison's column title
  inv: string; // outpatient voucher serial number
  pt: string; // patient serial number
  online: boolean;
}

export interface Summary {
  src: SideSummary;
  dst: SideSummary;
  online: boolean; // both sides
}

// The whole-number value of a serial number, as text; "" when there is none.
export function serial(list: Syskanri[] | null | undefined, kanricd: string): string {
  const entry = (list ?? []).find((s) => s && s.kanricd === kanricd);
  if (!entry) return '';
  const n = parseInt(String(entry.kanritbl), 10);
  return Number.isNaN(n) ? '' : String(n);
}

export function sourceName(fatype: string): string {
  return (fatype === 'facloud' ? 'クラウド' : 'ローカル') + '応急処置環境';
}

export const DESTINATION_NAME = '運用環境';

export function summary(status: Status, settings: Pick<Settings, 'fatype'>): Summary {
  const cloud = settings.fatype === 'facloud';
  const srcList = cloud ? status.facloud_syskanris : status.falocal_syskanris;
  const src: SideSummary = {
    name: sourceName(settings.fatype),
    inv: serial(srcList, '0041'),
    pt: serial(srcList, '1009'),
    online: (cloud ? status.facloud_status : status.falocal_status) === 'ok',
  };
  const dst: SideSummary = {
    name: DESTINATION_NAME,
    inv: serial(status.server_syskanris, '0041'),
    pt: serial(status.server_syskanris, '1009'),
    online: status.server_status === 'ok',
  };
  return { src, dst, online: src.online && dst.online };
}

// The off-hours classes, sent with a copied treatment when the box is ticked.
export const OFF_HOURS: [string, string][] = [
  ['0', '時間内'],
  ['1', '時間外'],
  ['2', '休日'],
  ['3', '深夜'],
  ['4', '時間外特例'],
  ['5', '小児・産・産婦人科特例夜間'],
  ['6', '小児・産・産婦人科特例休日'],
  ['7', '小児・産・産婦人科特例深夜'],
  ['8', '夜間・早朝'],
];
