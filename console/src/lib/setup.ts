// Rules of the settings page.

// The maker's cloud service domain: servers inside it are reached with the cloud client
// certificate, so the own-certificate fields apply only to https servers outside it.
export const CLOUD_DOMAIN = 'kestrum.cloud';

export function showOwnCertificate(host: string | null | undefined): boolean {
  const h = host ?? '';
  return !h.includes(CLOUD_DOMAIN) && h.startsWith('https');
}

export const SAVED = '✔︎ 登録しました。';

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
