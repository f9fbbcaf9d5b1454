// The operating mode and what the status page's header derives from it.
// normal → (emergency button) → emergency → (運用環境が回復) → recovery → (復旧完了) → normal.

export const CANCEL = 'キャンセル';
export const SWITCH = '切り替える';

export interface ModeSwitch {
  to: string;
  message: string; // three lines joined by line breaks
  toast: string;
}

// The switch that a mode button starts from `from`; every mode but emergency and recovery
// (an unknown one included) leads to emergency.
export function modeSwitch(from: string): ModeSwitch {
  if (from === 'emergency') {
    return {
      to: 'recovery',
      message: [
        '復旧措置モードに切り替えます。',
        '運用環境を使用する前に管理連番を確認して必要であれば更新してください。',
        'また、管理連番を確認後、周辺連携システムの担当者へご連絡ください。',
      ].join('\n'),
      toast: '✔︎ 復旧モードに切り替えました',
    };
  }
  if (from === 'recovery') {
    return {
      to: 'normal',
      message: [
        '通常運用モードに切り替えます。',
        '運用環境へすべてのデータが反映されていることを確認してください。',
        'よろしければ通常運用モードに切り替えます。',
      ].join('\n'),
      toast: '✔︎ 通常運用モードに切り替えました',
    };
  }
  return {
    to: 'emergency',
    message: [
      '応急措置モードに切り替えます。',
      '応急運用を開始する前に管理連番を確認して必要であれば更新してください。',
      'また、管理連番を確認後、周辺連携システムも応急環境へ接続する場合は担当者へご連絡ください。',
    ].join('\n'),
    toast: '✔︎ 応急措置運用モードに切り替えました',
  };
}

export type ColourToken = 'main' | 'err' | 'ok';

// Header colour: main in normal, err in emergency, ok otherwise (recovery, as the label says).
export function headerColour(mode: string): ColourToken {
  if (mode === 'normal') return 'main';
  if (mode === 'emergency') return 'err';
  return 'ok';
}

// The header's fill: the mode's colour token, with ok drawn in its deeper shade so that the
// header's white text stays readable.
export function headerFill(mode: string): string {
  const token = headerColour(mode);
  return `var(--${token === 'ok' ? 'ok-fill' : token})`;
}

export function modeLabel(mode: string): string {
  if (mode === 'normal') return '運用環境使用中';
  if (mode === 'emergency') return '応急措置環境使用中';
  return '復旧措置中';
}

export interface ModeButton {
  text: string;
  enabled: boolean;
}

export interface ModeButtons {
  emergency: ModeButton;
  // Shown only in modes other than normal, each after a "》".
  recovered: ModeButton | null;
  complete: ModeButton | null;
}

// In each mode only the button that leads on is enabled; an unknown mode enables none.
export function modeButtons(mode: string): ModeButtons {
  const unavailable = '運用環境が利用できない';
  if (mode === 'normal') {
    return { emergency: { text: '🔴 ' + unavailable + '時にClick', enabled: true }, recovered: null, complete: null };
  }
  const emergency = mode === 'emergency';
  const recovery = mode === 'recovery';
  return {
    emergency: { text: unavailable, enabled: false },
    recovered: { text: '運用環境が回復' + (emergency ? 'したらClick' : ''), enabled: emergency },
    complete: { text: '復旧完了' + (recovery ? 'したらClick' : ''), enabled: recovery },
  };
}
