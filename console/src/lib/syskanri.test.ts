import { describe, expect, it } from 'vitest';
import { buildRows, canUpdate, dialogSpec, padKanritbl, toSyskanris } from './syskanri';
import { defaultSettings, defaultStatus } from './stores';

describe('serial-number rows', () => {
  it('pairs each left entry with the first right entry of the same code', () => {
    const rows = buildRows(
      [
        { kanricd: '0041', kanritbl: '1234' },
        { kanricd: '1009', kanritbl: '77' },
      ],
      [
        { kanricd: '1009', kanritbl: '80' },
        { kanricd: '0041', kanritbl: '1300' },
        { kanricd: '0041', kanritbl: '9999' },
      ],
    );
    expect(rows).toEqual([
      { kanricd: '0041', label: '外来伝票：', left: 1234, right: 1300 },
      { kanricd: '1009', label: '患者連番：', left: 77, right: 80 },
    ]);
  });

  it('gives no row for a left entry without a value or without a partner', () => {
    const rows = buildRows(
      [
        { kanricd: '0041', kanritbl: '' },
        { kanricd: '0042', kanritbl: '5' },
      ],
      [{ kanricd: '0041', kanritbl: '10' }],
    );
    expect(rows).toEqual([]);
    expect(buildRows(null, undefined)).toEqual([]);
  });
});

describe('update button', () => {
  const row = (left: number, right: number | null) => ({ kanricd: '0041', label: '', left, right });

  it('is disabled while a new number is below the current one, so numbers never go backwards', () => {
    expect(canUpdate([row(1234, 1230)])).toBe(false);
    expect(canUpdate([row(1234, 1240)])).toBe(true);
    expect(canUpdate([row(1234, 1234)])).toBe(true);
    expect(canUpdate([row(1, 2), row(1234, 1230)])).toBe(false);
  });

  it('is disabled while a new number is empty, so no zero is sent by accident', () => {
    expect(canUpdate([row(0, null)])).toBe(false);
  });
});

describe('sent numbers', () => {
  it.each([
    ['0041', 1240, '00001240'],
    ['0042', 7, '00000007'],
    ['1009', 1240, '0000001240'],
    ['1009', 12345678901, '12345678901'],
  ])('code %s with %d is sent as %s', (code, value, text) => {
    expect(padKanritbl(code, value)).toBe(text);
  });

  it('turns the rows into the list the update action takes', () => {
    const rows = buildRows(
      [
        { kanricd: '0041', kanritbl: '1234' },
        { kanricd: '1009', kanritbl: '5' },
      ],
      [
        { kanricd: '0041', kanritbl: '1230' },
        { kanricd: '1009', kanritbl: '6' },
      ],
    );
    expect(canUpdate(rows)).toBe(false);
    rows[0].right = 1240;
    expect(canUpdate(rows)).toBe(true);
    expect(toSyskanris(rows)).toEqual([
      { kanricd: '0041', kanritbl: '00001240' },
      { kanricd: '1009', kanritbl: '0000000006' },
    ]);
  });
});

describe('dialog per button', () => {
  const status = {
    ...defaultStatus(),
    server_syskanris: [{ kanricd: '0041', kanritbl: '1' }],
    facloud_syskanris: [{ kanricd: '0041', kanritbl: '2' }],
    falocal_syskanris: [{ kanricd: '0041', kanritbl: '3' }],
  };
  const settings = { ...defaultSettings(), host: 'H', facloud: 'C', falocal: 'L' };

  it('sends the first-aid numbers to the host from the operating environment', () => {
    const d = dialogSpec('operating', status, { ...settings, fatype: 'falocal' });
    expect(d.title).toBe('応急環境の最大伝票番号と患者番号を指定してください');
    expect([d.left, d.right, d.target]).toEqual([status.server_syskanris, status.falocal_syskanris, 'H']);
  });

  it.each([
    ['facloud', 'C', 'facloud_syskanris'],
    ['falocal', 'L', 'falocal_syskanris'],
  ] as const)('sends the host numbers to the chosen first-aid server (%s)', (fatype, target, list) => {
    const d = dialogSpec('firstaid', status, { ...settings, fatype });
    expect(d.title).toBe('運用環境の最大伝票番号と患者番号を指定してください');
    expect([d.left, d.right, d.target]).toEqual([status[list], status.server_syskanris, target]);
  });
});
