// Whether the page still hears from Dorvik. The event stream is the page's line to the
// server: when it drops, what the page shows may no longer be true, so the page says so,
// shows its lamps as unknown and offers no action until the stream is back.
import { writable } from 'svelte/store';

export type Connection = 'open' | 'lost';

export const connection = writable<Connection>('open');
// Height in pixels of the lost-connection banner while shown; toasts sit below it.
export const bannerHeight = writable(0);

// Follows a stream: lost at its first error, open again at the next open, which then runs
// `onBack` (events sent meanwhile are gone, so the page reads the truth afresh). The browser
// reconnects by itself.
export function followStream(es: EventSource, onBack: () => void): void {
  let lost = false;
  es.onerror = (ev) => {
    console.error('event stream', ev);
    lost = true;
    connection.set('lost');
  };
  es.onopen = () => {
    connection.set('open');
    if (!lost) return;
    lost = false;
    onBack();
  };
}
