import { describe, expect, it } from 'vitest';
import { errorMessage } from './error-page';

describe('the error page', () => {
  it.each([
    [404, 'ページが見つかりません。アドレスを確認してください。'],
    [500, '画面を表示できませんでした。しばらくしてから、もう一度お試しください。'],
    [400, '画面を表示できませんでした。'],
  ])('status %i reads %s', (status, text) => {
    expect(errorMessage(status)).toBe(text);
  });
});
