import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

const DORVIK = 'http://127.0.0.1:8800';

export default defineConfig({
  plugins: [sveltekit()],
  server: {
    // Development: the pages come from here, the data routes from a running dorvikkestrum.
    // It accepts only its own Host and Origin, so the forwarded requests carry those.
    proxy: Object.fromEntries(
      ['/settings', '/status', '/logs', '/events', '/action', '/api'].map((p) => [
        p,
        { target: DORVIK, changeOrigin: true, headers: { origin: DORVIK } },
      ]),
    ),
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    // The copy tool's suites talk to fake server programs over loopback, two requests per
    // API call; a deadline, not a wait, generous for a loaded shared machine.
    testTimeout: 120000,
  },
});
