// Rules of the settings page.

// The maker's cloud service domain: servers inside it are reached with the cloud client
// certificate, so the own-certificate fields apply only to https servers outside it.
export const CLOUD_DOMAIN = 'kestrum.cloud';

export function showOwnCertificate(host: string | null | undefined): boolean {
  const h = host ?? '';
  return !h.includes(CLOUD_DOMAIN) && h.startsWith('https');
}

export const SAVED = '✔︎ 登録しました。';

export const SAVE_FAILED = '× 登録できませんでした。';

// The short welcome of a fresh installation, shown above the fields until the first save.
export const WELCOME = [
  'ようこそ。ドルヴィクにはまだ設定がありません。',
  '運用環境と応急措置環境の接続先、バックアップの保存先を入力して「設定を保存する」を押すと、監視とバックアップの準備を始めます。',
];

// One line per group of fields: what the group is for.
export const GROUP_NOTES = {
  operating: '普段お使いの運用環境（Kestrumサーバー）への接続先です。状態の確認とダンプの取得に使います。',
  dorvik: '運用環境が使えないときに切り替える応急措置環境を選びます。',
  cloud: 'クラウドの応急措置サーバーへの接続と、バックアップの受け渡しに使う鍵と証明書です。',
  local: 'このPCの仮想環境で動かす応急措置サーバーの接続先と、仮想環境の大きさです。',
  backup: 'ダンプとバックアップを保存するフォルダと、古いダンプの整理です。',
} as const;

// What is wrong with a backup folder path for the local first-aid container, which mounts it:
// '' when it looks usable. The server checks the same (and that the folder exists) before it
// runs anything.
export function backupPathProblem(path: string | null | undefined): string {
  const p = path ?? '';
  if (p === '') return 'バックアップパスが設定されていません。';
  if (!p.startsWith('/')) return 'バックアップパスは / から始まる絶対パスで指定してください。';
  if (p.includes(':')) return 'バックアップパスに「:」は使えません。';
  return '';
}

// Under the memory and storage sliders when podman runs containers on this PC itself.
export const NATIVE_SIZES_NOTE =
  'この PC の podman はコンテナを直接動かすため、仮想環境メモリと仮想環境ストレージの設定は使われません。';
