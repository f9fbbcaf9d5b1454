// The console's lint rules: the recommended sets of ESLint, typescript-eslint and
// eslint-plugin-svelte over the pages, their logic and tests, the end-to-end scripts and the
// build scripts. `npm run lint` fails on any finding, warnings included.
import js from '@eslint/js';
import { defineConfig } from 'eslint/config';
import svelte from 'eslint-plugin-svelte';
import globals from 'globals';
import ts from 'typescript-eslint';
import svelteConfig from './svelte.config.js';

export default defineConfig(
  { ignores: ['build/', '.svelte-kit/', 'node_modules/', 'static/'] },
  js.configs.recommended,
  ts.configs.recommended,
  svelte.configs.recommended,
  {
    rules: {
      // An argument kept for its place in a signature is named with a leading underscore.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_', caughtErrors: 'none' }],
      // Japanese names and texts hold the ideographic space (U+3000) on purpose; it stays
      // forbidden in code and comments.
      'no-irregular-whitespace': ['error', { skipStrings: true, skipTemplates: true, skipRegExps: true }],
    },
  },
  // The pages run in the browser, the build scripts and configs in Node, and the end-to-end
  // runs in Node with functions that they hand to the page.
  { files: ['src/**'], languageOptions: { globals: globals.browser } },
  { files: ['scripts/**', '*.js', '*.ts', 'src/**/*.setup.mjs'], languageOptions: { globals: globals.node } },
  { files: ['e2e/**'], languageOptions: { globals: { ...globals.node, ...globals.browser } } },
  {
    files: ['**/*.svelte', '**/*.svelte.ts'],
    languageOptions: { parserOptions: { parser: ts.parser, extraFileExtensions: ['.svelte'], svelteConfig } },
    // TypeScript (svelte-check) already knows every name, the DOM's types included.
    rules: { 'no-undef': 'off' },
  },
  {
    // The servers' XML answers are untyped trees: `Obj` holds any value on purpose, and every
    // reader checks the shape it relies on.
    files: ['src/lib/kestrum-api/**'],
    rules: { '@typescript-eslint/no-explicit-any': 'off' },
  },
);
