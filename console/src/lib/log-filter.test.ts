import { describe, expect, it } from 'vitest';
import { withoutChatter } from './log-filter';

describe('the log pane leaves out event-stream clients coming and going', () => {
  it.each([
    ['', ''],
    ['2024/05/01 09:00:00 client connection is closed\n', ''],
    [
      '2024/05/01 09:00:00 UploadDump  start\n2024/05/01 09:00:01 client connection is closed\n2024/05/01 09:00:02 UploadDump  end\n',
      '2024/05/01 09:00:00 UploadDump  start\n2024/05/01 09:00:02 UploadDump  end\n',
    ],
    // Command output and other lines that merely mention it are kept.
    ['echo client connection is closed\n', 'echo client connection is closed\n'],
    ['2024/05/01 09:00:00 client connection is closed early\n', '2024/05/01 09:00:00 client connection is closed early\n'],
    // The tail may begin inside a line: a cut line is kept as it is.
    ['tion is closed\n2024/05/01 09:00:00 started\n', 'tion is closed\n2024/05/01 09:00:00 started\n'],
    ['2024/05/01 09:00:00 client connection is closed\r\nx\r\n', 'x\r\n'],
  ])('%j', (tail, shown) => {
    expect(withoutChatter(tail)).toBe(shown);
  });
});
