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
    // One fake Kestrum server of the C++ build for the copy tool's suites; their requests go
    // over loopback, so a loaded machine gets a longer deadline.
    globalSetup: ['src/lib/kestrum-api/fake-kestrum.setup.mjs'],
    testTimeout: 20000,
  },
});
