// Imports a TypeScript module of src/ from an end-to-end script (see ts-hooks.mjs).
import { register } from 'node:module';

register('./ts-hooks.mjs', import.meta.url);

export function importTs(path) {
  return import(new URL(path, import.meta.url).href);
}
