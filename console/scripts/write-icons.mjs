// Writes favicon.png and favicon.ico into static/ before every build, so that the icons are
// drawn from code and no binary lives in the repository (static/favicon.* is ignored by git).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ico, png, pixels } from './icons.mjs';

const dir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'static');
fs.mkdirSync(dir, { recursive: true });
const rgba = pixels();
for (const [name, bytes] of [['favicon.png', png(rgba)], ['favicon.ico', ico(rgba)]]) {
  const file = path.join(dir, name);
  // Rewrite only on change, so file times stay put and watchers stay quiet.
  if (!fs.existsSync(file) || !fs.readFileSync(file).equals(bytes)) fs.writeFileSync(file, bytes);
}
