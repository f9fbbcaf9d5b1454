import { storedStatusArrived } from '$lib/api';

// The entry page asked for the stored record before the script loaded. Its answer is
// usually here already; waiting (at most a moment) for it to be read lets the page's first
// render draw the record instead of an empty page.
export async function load(): Promise<void> {
  await storedStatusArrived(150);
}
