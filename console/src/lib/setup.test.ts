import { describe, expect, it } from 'vitest';
import { backupPathProblem, showOwnCertificate } from './setup';

describe('own-certificate fields', () => {
  it.each([
    ['https://192.168.1.10:8443', true],
    ['https://clinic.example.jp', true],
    ['http://192.168.1.10:8000', false],
    ['https://clinic.app.kestrum.cloud', false],
    ['https://clinic.app.kestrum.cloud.localhost:9443', false],
    ['', false],
    [' https://x', false],
  ])('host %j shows them: %s (only https servers outside the cloud take our own certificate)', (host, shown) => {
    expect(showOwnCertificate(host)).toBe(shown);
  });
});

describe('backup folder warning', () => {
  it.each([
    ['/home/clinic/backups', ''],
    ['/home/clinic/my backups', ''],
    ['', 'バックアップパスが設定されていません。'],
    [null, 'バックアップパスが設定されていません。'],
    ['backups', 'バックアップパスは / から始まる絶対パスで指定してください。'],
    ['~/backups', 'バックアップパスは / から始まる絶対パスで指定してください。'],
    ['/home/clinic/a:b', 'バックアップパスに「:」は使えません。'],
  ])('%j warns %j (the container mounts the folder with podman -v, which reads ":" as a separator and a relative path as a volume name)', (path, warning) => {
    expect(backupPathProblem(path)).toBe(warning);
  });
});
