import { describe, expect, it } from 'vitest';
import { headerColour, headerFill, modeButtons, modeLabel, modeSwitch } from './mode';

describe('mode switch', () => {
  it.each([
    [
      'emergency',
      'recovery',
      [
        '復旧措置モードに切り替えます。',
        '運用環境を使用する前に管理連番を確認して必要であれば更新してください。',
        'また、管理連番を確認後、周辺連携システムの担当者へご連絡ください。',
      ],
      '✔︎ 復旧モードに切り替えました',
    ],
    [
      'recovery',
      'normal',
      [
        '通常運用モードに切り替えます。',
        '運用環境へすべてのデータが反映されていることを確認してください。',
        'よろしければ通常運用モードに切り替えます。',
      ],
      '✔︎ 通常運用モードに切り替えました',
    ],
    [
      'normal',
      'emergency',
      [
        '応急措置モードに切り替えます。',
        '応急運用を開始する前に管理連番を確認して必要であれば更新してください。',
        'また、管理連番を確認後、周辺連携システムも応急環境へ接続する場合は担当者へご連絡ください。',
      ],
      '✔︎ 応急措置運用モードに切り替えました',
    ],
    // Any mode that is neither emergency nor recovery leads to emergency.
    ['broken', 'emergency', null, '✔︎ 応急措置運用モードに切り替えました'],
  ])('from %s leads to %s with its three-line confirmation and toast', (from, to, lines, toast) => {
    const sw = modeSwitch(from);
    expect(sw.to).toBe(to);
    if (lines) expect(sw.message).toBe(lines.join('\n'));
    expect(sw.message.split('\n')).toHaveLength(3);
    expect(sw.toast).toBe(toast);
  });

  it('walks the whole cycle back to normal so staff can never get stuck in a mode', () => {
    let mode = 'normal';
    const seen = [mode];
    for (let i = 0; i < 3; i++) {
      mode = modeSwitch(mode).to;
      seen.push(mode);
    }
    expect(seen).toEqual(['normal', 'emergency', 'recovery', 'normal']);
  });
});

describe('mode header', () => {
  it.each([
    ['normal', '運用環境使用中', 'main', 'var(--main)'],
    ['emergency', '応急措置環境使用中', 'err', 'var(--err)'],
    ['recovery', '復旧措置中', 'ok', 'var(--ok-fill)'],
    ['', '復旧措置中', 'ok', 'var(--ok-fill)'],
    ['Emergency', '復旧措置中', 'ok', 'var(--ok-fill)'],
  ])('mode %j reads %s on the %s colour', (mode, label, colour, fill) => {
    expect(modeLabel(mode)).toBe(label);
    expect(headerColour(mode)).toBe(colour);
    // The white header text needs the deeper shade of green.
    expect(headerFill(mode)).toBe(fill);
  });
});

describe('mode buttons', () => {
  const enabled = (mode: string) => {
    const b = modeButtons(mode);
    return [b.emergency.enabled, b.recovered?.enabled ?? null, b.complete?.enabled ?? null];
  };

  it('enables only the button that leads on, so each step is taken in order', () => {
    expect(enabled('normal')).toEqual([true, null, null]);
    expect(enabled('emergency')).toEqual([false, true, false]);
    expect(enabled('recovery')).toEqual([false, false, true]);
  });

  it('enables no mode button for an unknown stored mode, since no step can be known to be next', () => {
    expect(enabled('something')).toEqual([false, false, false]);
    expect(modeButtons('something').recovered?.text).toBe('運用環境が回復');
    expect(modeButtons('something').complete?.text).toBe('復旧完了');
  });

  it('adds the click hint only to the enabled button', () => {
    expect(modeButtons('normal').emergency.text).toBe('🔴 運用環境が利用できない時にClick');
    expect(modeButtons('normal').recovered).toBeNull();
    const em = modeButtons('emergency');
    expect([em.emergency.text, em.recovered?.text, em.complete?.text]).toEqual([
      '運用環境が利用できない',
      '運用環境が回復したらClick',
      '復旧完了',
    ]);
    const rec = modeButtons('recovery');
    expect([rec.emergency.text, rec.recovered?.text, rec.complete?.text]).toEqual([
      '運用環境が利用できない',
      '運用環境が回復',
      '復旧完了したらClick',
    ]);
  });
});
