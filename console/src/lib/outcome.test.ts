import { describe, expect, it } from 'vitest';
import { ACTIONS, FATYPE_FAILED, MODE_FAILED } from './actions';
import { decideToast, outcomeOf, UNREACHABLE, unreachable, type Outcome } from './outcome';
import { SAVE_FAILED, SAVED } from './setup';

// A 204 may carry no body at all.
const answer = (status: number, body = '') => new Response(status === 204 ? null : body, { status });

describe('what an answer means', () => {
  it.each([
    ['200', answer(200), { ok: true }],
    // Only 200 proves the work was done: a 204 or a redirect does not.
    ['204', answer(204), { ok: false, reason: '応答 204' }],
    ['a JSON error text', answer(500, '"すでに起動中です。"\n'), { ok: false, reason: 'すでに起動中です。' }],
    ['the first-run 404', answer(404, '"まだ設定が登録されていません。"\n'), { ok: false, reason: 'まだ設定が登録されていません。' }],
    ['a plain text', answer(502, 'Bad Gateway\n'), { ok: false, reason: 'Bad Gateway' }],
    ['an empty body', answer(500), { ok: false, reason: '応答 500' }],
    ['a JSON value that is no text', answer(500, '{"a":1}'), { ok: false, reason: '{"a":1}' }],
  ] as [string, Response, Outcome][])('%s', async (_, res, want) => {
    expect(await outcomeOf(res)).toEqual(want);
  });

  it('no answer at all says Dorvik could not be reached', () => {
    expect(unreachable()).toEqual({ ok: false, reason: UNREACHABLE });
  });
});

describe('toast decisions', () => {
  const failed: Outcome = { ok: false, reason: 'the reason' };
  // Every place that reports an outcome: success text, failure text.
  const places: [string, string, string][] = [
    ...Object.values(ACTIONS).map((a): [string, string, string] => [a.name, a.success, a.failure]),
    ['mode switch', '✔︎ 応急措置運用モードに切り替えました', MODE_FAILED],
    ['first-aid switch', '✔︎ 応急措置環境をクラウドに切り替えました', FATYPE_FAILED],
    ['settings save', SAVED, SAVE_FAILED],
  ];

  it.each(places)('%s: success only on 200, else the failure with the reason', (_, success, failure) => {
    expect(decideToast(success, failure, { ok: true })).toEqual({ text: success, kind: 'success', reason: '' });
    expect(decideToast(success, failure, failed)).toEqual({ text: failure, kind: 'error', reason: 'the reason' });
    expect(failure.startsWith('× ')).toBe(true);
    expect(success.startsWith('✔︎ ')).toBe(true);
  });

  it('a backup download has a failure toast of its own now', () => {
    expect(ACTIONS.backupfacloud.failure).toBe('× バックアップをダウンロードできませんでした');
    expect(ACTIONS.backupfalocal.failure).toBe(ACTIONS.backupfacloud.failure);
  });
});
