import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  asOfLine,
  backupDirLamp,
  backupRowFramed,
  formatTime,
  lamp,
  lastRestored,
  shownSyskanris,
  syskanriLabel,
  view,
} from './status-view';
import { settingsWith, statusWith } from './test-support';

describe('lamps', () => {
  it.each([
    ['ok', 'オンライン', true],
    ['certerr', '証明書NG', false],
    ['err', '利用不可', false],
    ['', '利用不可', false],
    ['OK', '利用不可', false],
  ])('status word %j shows %s', (word, text, ok) => {
    expect(lamp(word)).toEqual({ text, ok });
  });

  it('shows the backup folder as accessible only for "ok"', () => {
    expect(backupDirLamp('ok')).toEqual({ text: 'アクセス可能', ok: true });
    expect(backupDirLamp('err')).toEqual({ text: 'アクセス不可', ok: false });
    expect(backupDirLamp('')).toEqual({ text: 'アクセス不可', ok: false });
  });
});

describe('serial-number lines', () => {
  it.each([
    ['0041', '外来伝票：'],
    ['0042', '入院伝票：'],
    ['1009', '患者連番：'],
    ['', '患者連番：'],
  ])('code %j is labelled %s', (code, label) => {
    expect(syskanriLabel(code)).toBe(label);
  });

  it('leaves out entries without a value and copes with a null list', () => {
    const list = [
      { kanricd: '0041', kanritbl: '12' },
      { kanricd: '0042', kanritbl: '' },
    ];
    expect(shownSyskanris(list)).toEqual([{ kanricd: '0041', kanritbl: '12' }]);
    expect(shownSyskanris(null)).toEqual([]);
  });
});

describe('time lines', () => {
  beforeEach(() => {
    vi.stubEnv('TZ', 'Asia/Tokyo');
  });
  afterEach(() => {
    vi.unstubAllEnvs();
  });

  it('shows the time in the browser zone with nine fraction digits accepted', () => {
    expect(formatTime('2024-05-01T00:30:05.123456789Z')).toBe('2024/05/01 09:30:05');
    expect(asOfLine('2024-05-01T09:30:00+09:00')).toBe('（2024/05/01 09:30:00 時点）');
  });

  it('hides the line for the zero time, an unknown time and garbage, so no bogus date is shown', () => {
    expect(asOfLine('0001-01-01T00:00:00Z')).toBeNull();
    expect(asOfLine('')).toBeNull();
    expect(asOfLine(undefined)).toBeNull();
    expect(asOfLine('yesterday')).toBeNull();
  });

  it('says 無し when the first-aid environment was never restored', () => {
    expect(lastRestored('')).toBe('（前回反映：無し）');
    expect(lastRestored('2024/05/01 09:30:00')).toBe('（前回反映：2024/05/01 09:30:00）');
  });
});

describe('status page view per mode', () => {
  const allOk = statusWith({ server_status: 'ok', facloud_status: 'ok', falocal_status: 'ok', vm_status: 'ok' });

  it.each([
    // mode, fatype, [operating, cloud, local, diff] framed
    ['normal', 'facloud', [true, false, false, false]],
    ['emergency', 'facloud', [false, true, false, false]],
    ['emergency', 'falocal', [false, false, true, false]],
    ['recovery', 'facloud', [true, true, false, true]],
    ['recovery', 'falocal', [true, false, true, true]],
  ])('in %s with %s frames the sections in use', (mode, fatype, frames) => {
    const v = view(allOk, settingsWith({ dorvikmode: mode, fatype }));
    expect([v.operatingFramed, v.cloudFramed, v.localFramed, v.diffFramed]).toEqual(frames);
  });

  it.each([
    // mode: serverSyskanri, faRestore, cloudSyskanri, localSyskanri, diff
    ['normal', [false, false, false, false, true]],
    ['emergency', [false, true, true, true, false]],
    ['recovery', [true, false, false, false, true]],
    ['unknown', [false, false, false, false, false]],
  ])('in %s enables only the steps of that mode', (mode, enabled) => {
    const v = view(allOk, settingsWith({ dorvikmode: mode }));
    expect([v.serverSyskanriEnabled, v.faRestoreEnabled, v.cloudSyskanriEnabled, v.localSyskanriEnabled, v.diffEnabled]).toEqual(
      enabled,
    );
  });

  it('numbers the steps of each mode with badges', () => {
    const em = view(allOk, settingsWith({ dorvikmode: 'emergency' }));
    expect([em.faRestoreBadge, em.faSyskanriBadge, em.serverSyskanriBadge, em.diffBadge]).toEqual(['1', '2', '', '']);
    const rec = view(allOk, settingsWith({ dorvikmode: 'recovery' }));
    expect([rec.faRestoreBadge, rec.faSyskanriBadge, rec.serverSyskanriBadge, rec.diffBadge]).toEqual(['', '', '1', '2']);
    const nor = view(allOk, settingsWith({ dorvikmode: 'normal' }));
    expect([nor.faRestoreBadge, nor.faSyskanriBadge, nor.serverSyskanriBadge, nor.diffBadge]).toEqual(['', '', '', '']);
  });

  it('keeps the serial-number buttons off while their server is not reachable', () => {
    expect(view(statusWith({ server_status: 'certerr' }), settingsWith({ dorvikmode: 'recovery' })).serverSyskanriEnabled).toBe(false);
    expect(view(statusWith({ facloud_status: 'err' }), settingsWith({ dorvikmode: 'emergency' })).cloudSyskanriEnabled).toBe(false);
    // The local one is enabled in emergency whatever its lamp says.
    expect(view(statusWith({ falocal_status: 'err' }), settingsWith({ dorvikmode: 'emergency' })).localSyskanriEnabled).toBe(true);
  });

  it('enables the copy tool only while the chosen first-aid server is online', () => {
    const s = statusWith({ facloud_status: 'ok', falocal_status: 'err' });
    expect(view(s, settingsWith({ dorvikmode: 'recovery', fatype: 'facloud' })).diffEnabled).toBe(true);
    expect(view(s, settingsWith({ dorvikmode: 'recovery', fatype: 'falocal' })).diffEnabled).toBe(false);
    expect(view(s, settingsWith({ fatype: 'facloud' })).diffSource).toBe('コピー元：クラウド応急措置環境 → コピー先：運用環境');
    expect(view(s, settingsWith({ fatype: 'falocal' })).diffSource).toBe('コピー元：ローカル応急措置環境 → コピー先：運用環境');
  });

  it('shows the local backup button only while the local server is online, and the stopped lamp red only on "err"', () => {
    expect(view(statusWith({ vm_status: 'ok', falocal_status: 'ok' }), settingsWith()).localBackupShown).toBe(true);
    expect(view(statusWith({ vm_status: 'ok', falocal_status: 'err' }), settingsWith()).localBackupShown).toBe(false);
    expect(view(statusWith({ vm_status: 'err' }), settingsWith()).vmStoppedRed).toBe(true);
    expect(view(statusWith({ vm_status: '' }), settingsWith()).vmStoppedRed).toBe(false);
  });
});

describe('backup rows', () => {
  it('frames the latest.dump row in emergency only, since that dump is what a restore uses', () => {
    const row = 'latest.dump (2024/05/01 09:00:00)';
    expect(backupRowFramed('emergency', row)).toBe(true);
    expect(backupRowFramed('normal', row)).toBe(false);
    expect(backupRowFramed('recovery', row)).toBe(false);
    expect(backupRowFramed('emergency', '20240430090000.dump (2024/04/30 09:00:00)')).toBe(false);
  });
});
