import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The build lands in DORVIK_CONSOLE_OUT when CMake drives it, so the source tree stays clean.
const out = process.env.DORVIK_CONSOLE_OUT || 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // One entry page answers every path: the server sends index.html for any unknown path.
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', precompress: true, strict: true }),
    // Absolute /_app/immutable/ paths: the entry page is served at /dorvik/setup and /diff too.
    paths: { relative: false },
    version: { name: '1.0.3' },
    // One script and one style sheet for the whole console: the page draws as soon as they
    // have loaded, instead of after a second round of per-page chunks.
    output: { bundleStrategy: 'single' },
  },
};

export default config;
