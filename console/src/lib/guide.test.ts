import { describe, expect, it } from 'vitest';
import { appliedAt, latestDump, modeSwitchWarnings, productionDown, restoreConfirm } from './guide';
import { steps } from './status-view';
import { settingsWith, statusWith } from './test-support';
const LISTING = ['latest.dump (最新 2024/05/01 09:00:00)', '20240501080000.dump'];

describe('the production-down banner', () => {
  it.each([
    ['normal', 'err', true, true],
    ['normal', 'certerr', true, true],
    ['normal', 'ok', true, false],
    ['normal', 'err', false, false], // only the stored record so far: it may be old
    ['emergency', 'err', true, false], // already switched
    ['recovery', 'err', true, false],
  ])('mode %s, production %s, probed %s: %s', (mode, word, fresh, shown) => {
    expect(productionDown(statusWith({ server_status: word }), settingsWith({ dorvikmode: mode }), fresh)).toBe(shown);
  });
});

describe('step numbers', () => {
  it.each([
    // mode, first-aid type, vm, badges [startvm, restore, syskanri], guide line
    ['emergency', 'falocal', 'err', ['1', '2', '3'], ['仮想環境を起動', 'バックアップから反映', '管理連番を更新']],
    ['emergency', 'falocal', '', ['1', '2', '3'], ['仮想環境を起動', 'バックアップから反映', '管理連番を更新']],
    ['emergency', 'falocal', 'ok', ['', '1', '2'], ['バックアップから反映', '管理連番を更新']],
    ['emergency', 'facloud', 'err', ['', '1', '2'], ['バックアップから反映', '管理連番を更新']],
    ['recovery', 'falocal', 'err', ['', '', ''], ['管理連番を更新', '差分コピーツール']],
    ['normal', 'falocal', 'err', ['', '', ''], []],
  ])('%s with %s and the VM %j', (mode, fatype, vm, badges, names) => {
    const s = steps(statusWith({ vm_status: vm }), settingsWith({ dorvikmode: mode, fatype }));
    expect([s.startvm, s.restore, s.syskanri]).toEqual(badges);
    expect(s.list.map(([, n]) => n)).toEqual(names);
    expect(s.list.map(([b]) => b)).toEqual(names.map((_, i) => String(i + 1)));
  });
});

describe('the newest dump and whether it was applied', () => {
  it('reads the name and time of latest.dump from the listing', () => {
    expect(latestDump(statusWith({ backup_files: LISTING }))).toEqual({ name: 'latest.dump', time: '2024/05/01 09:00:00' });
    expect(latestDump(statusWith({ backup_files: ['20240501080000.dump'] }))).toBeNull();
    expect(latestDump(statusWith({ backup_files: null }))).toBeNull();
    expect(latestDump(statusWith({ backup_files: ['latest.dump (最新 )'] }))).toEqual({ name: 'latest.dump', time: '' });
  });

  it.each([
    ['falocal', '', '', ''], // never restored
    ['falocal', '2024/05/01 08:59:59', '', ''], // an older dump was restored
    ['falocal', '2024/05/01 09:00:00', '', '2024/05/01 09:00:00'],
    ['falocal', '2024/05/01 10:15:00', '', '2024/05/01 10:15:00'],
    ['facloud', '2024/05/01 10:15:00', '', ''], // the local time does not count for the cloud
    ['facloud', '', '2024/05/01 10:15:00', '2024/05/01 10:15:00'],
  ])('%s, local restore %j, cloud restore %j: applied at %j', (fatype, lastfalocal, lastfacloud, want) => {
    expect(appliedAt(statusWith({ backup_files: LISTING }), settingsWith({ fatype, lastfalocal, lastfacloud }))).toBe(want);
  });
});

describe('the confirmation of バックアップから反映', () => {
  it('names the dump and its time, and warns that the entered data will be replaced', () => {
    expect(restoreConfirm(statusWith({ backup_files: LISTING }), settingsWith({ fatype: 'falocal' })).split('\n')).toEqual([
      '最新のバックアップから反映します。よろしいですか？',
      '',
      '反映するバックアップ：latest.dump（2024/05/01 09:00:00 時点）',
      '⚠ 応急措置環境に入力済みのデータは、このバックアップの内容に置き換えられます。',
    ]);
  });

  it('warns more strongly when that dump was already applied in this emergency', () => {
    const text = restoreConfirm(statusWith({ backup_files: LISTING }), settingsWith({ fatype: 'facloud', lastfacloud: '2024/05/01 10:15:00' }));
    expect(text).toContain('⚠⚠ このバックアップは 2024/05/01 10:15:00 にすでに反映済みです。');
    expect(text).toContain('もう一度反映すると、それ以降に応急措置環境で入力したデータ（本日の受付・診療など）がすべて消えます。');
  });

  it('says so when the listing has no latest.dump', () => {
    expect(restoreConfirm(statusWith({ backup_files: [] }), settingsWith())).toContain('反映するバックアップ：バックアップ情報に latest.dump が見つかりません。');
  });
});

describe('warnings before leaving emergency or recovery', () => {
  const record = { date: '2024-05-01', count: 2, at: new Date(2024, 4, 1, 15, 4, 5).toISOString() };
  it.each([
    ['emergency', 'ok', record, []],
    ['emergency', 'err', record, ['⚠ 運用環境の接続状況がまだ「利用不可」です。運用環境が使えることを確かめてから切り替えてください。']],
    ['recovery', 'ok', null, []],
    ['recovery', 'ok', { ...record, count: 0 }, []],
    ['recovery', 'ok', record, ['⚠ 差分コピーツールに、コピーできる来院がまだ 2 件あります（2024-05-01 の一覧、15:04 時点）。']],
    [
      'recovery',
      'certerr',
      record,
      [
        '⚠ 運用環境の接続状況がまだ「証明書NG」です。運用環境が使えることを確かめてから切り替えてください。',
        '⚠ 差分コピーツールに、コピーできる来院がまだ 2 件あります（2024-05-01 の一覧、15:04 時点）。',
      ],
    ],
    ['normal', 'err', record, []], // the banner speaks there
  ])('%s, production %s, copy tool %j', (mode, word, copyable, want) => {
    expect(modeSwitchWarnings(statusWith({ server_status: word }), settingsWith({ dorvikmode: mode }), copyable)).toEqual(want);
  });
});
