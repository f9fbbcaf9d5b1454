// Rules of the settings page.

// The maker's cloud service domain: servers inside it are reached with the cloud client
// certificate, so the own-certificate fields apply only to https servers outside it.
export const CLOUD_DOMAIN = 'kestrum.cloud';

export function showOwnCertificate(host: string | null | undefined): boolean {
  const h = host ?? '';
  return !h.includes(CLOUD_DOMAIN) && h.startsWith('https');
}

export const SAVED = '✔︎ 登録しました。';
