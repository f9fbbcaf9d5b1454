import { describe, expect, it } from 'vitest';
import { defaultStatus } from '$lib/stores';
import { OFF_HOURS, serial, summary } from './summary';

const numbers = (inv: string, pt: string) => [
  { kanricd: '0041', kanritbl: inv },
  { kanricd: '1009', kanritbl: pt },
];

describe('the environment summary', () => {
  it('takes the chosen first-aid side by fatype and the operating side from the server fields', () => {
    const status = {
      ...defaultStatus(),
      server_status: 'ok',
      facloud_status: 'ok',
      falocal_status: 'err',
      server_syskanris: numbers('00000900', '0000000040'),
      facloud_syskanris: numbers('00000106', '0000000050'),
      falocal_syskanris: numbers('00000007', '0000000003'),
    };
    expect(summary(status, { fatype: 'facloud' })).toEqual({
      src: { name: 'クラウド応急処置環境', inv: '106', pt: '50', online: true },
      dst: { name: '運用環境', inv: '900', pt: '40', online: true },
      online: true,
    });
    const local = summary(status, { fatype: 'falocal' });
    expect(local.src).toEqual({ name: 'ローカル応急処置環境', inv: '7', pt: '3', online: false });
    expect(local.online).toBe(false);
  });

  it('shows nothing for a missing or unreadable serial number', () => {
    expect(serial([], '0041')).toBe('');
    expect(serial(null, '0041')).toBe('');
    expect(serial([{ kanricd: '0041', kanritbl: '' }], '0041')).toBe('');
  });

  it('lists the nine off-hours classes, "0" first', () => {
    expect(OFF_HOURS.map(([v]) => v)).toEqual(['0', '1', '2', '3', '4', '5', '6', '7', '8']);
    expect(OFF_HOURS[8]).toEqual(['8', '夜間・早朝']);
  });
});
