import { describe, expect, it } from 'vitest';
import { showOwnCertificate } from './setup';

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
