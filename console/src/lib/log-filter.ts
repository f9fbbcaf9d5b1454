// The log pane shows what the staff can act on. The server's log file also records every
// event-stream client that leaves (each console page that closes or reconnects), which
// buries the rest; those lines stay in the file and are left out of the pane only.

// A whole process-log line: the local time stamp, one blank, the message.
const CHATTER = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} client connection is closed\r?$/;

export function withoutChatter(text: string): string {
  if (!text.includes('client connection is closed')) return text;
  return text
    .split('\n')
    .filter((line) => !CHATTER.test(line))
    .join('\n');
}
