import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [sveltekit()],
  server: {
    // Development mode: the binary (BUILD_MODE=DEV) proxies the page to us; the data
    // routes are the binary's, so forward them back to it.
    proxy: Object.fromEntries(
      ['/settings', '/status', '/logs', '/events', '/action', '/api'].map((p) => [p, 'http://127.0.0.1:8800']),
    ),
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
