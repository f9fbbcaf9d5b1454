import { describe, expect, it, vi } from 'vitest';
import { COPYABLE_KEY, readCopyable, writeCopyable } from './diff-record';

function memory(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) };
}

describe('the copy tool record the status page reads', () => {
  it('reads back what was written', () => {
    const storage = memory();
    const record = { date: '2024-05-01', count: 3, at: '2024-05-01T06:04:05.000Z' };
    writeCopyable(record, storage);
    expect(readCopyable(storage)).toEqual(record);
  });

  it.each([['nothing stored', {}], ['not JSON', { [COPYABLE_KEY]: '{' }], ['another shape', { [COPYABLE_KEY]: '{"date":"x","count":"3"}' }]])(
    'gives null for %s',
    (_, initial) => {
      expect(readCopyable(memory(initial))).toBeNull();
      expect(readCopyable(undefined)).toBeNull();
    },
  );

  it('loses only the record when storage refuses it', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => writeCopyable({ date: 'd', count: 1, at: 'a' }, { setItem: () => { throw new Error('QuotaExceededError'); } })).not.toThrow();
    vi.restoreAllMocks();
  });
});
