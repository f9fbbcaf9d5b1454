import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

import fs from 'node:fs';

// The build lands in DORVIK_CONSOLE_OUT when CMake drives it, so the source tree stays clean.
const out = process.env.DORVIK_CONSOLE_OUT || 'build';

// The version is written once, in the project() line of the top CMakeLists.txt. CMake hands
// it over as DORVIK_VERSION; a build run by hand reads it from there.
function projectVersion() {
  if (process.env.DORVIK_VERSION) return process.env.DORVIK_VERSION;
  const cmake = fs.readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const found = /project\(dorvik\s+VERSION\s+([0-9.]+)/.exec(cmake);
  if (!found) throw new Error('no version in the project() line of CMakeLists.txt');
  return found[1];
}

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // One entry page answers every path: the server sends index.html for any unknown path.
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', precompress: true, strict: true }),
    // Absolute /_app/immutable/ paths: the entry page is served at /dorvik/setup and /diff too.
    paths: { relative: false },
    version: { name: projectVersion() },
    // One script and one style sheet for the whole console: the page draws as soon as they
    // have loaded, instead of after a second round of per-page chunks.
    output: { bundleStrategy: 'single' },
  },
};

export default config;
