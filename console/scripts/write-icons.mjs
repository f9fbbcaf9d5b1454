// Writes favicon.png and favicon.ico into static/ before every build, so that the icons are
// drawn from code and no binary lives in the repository (static/favicon.* and static/tray/
// are ignored by git). The tray's state icons go to static/tray/<state>.png.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ico, png, pixels, VARIANTS } from './icons.mjs';

const dir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'static');
fs.mkdirSync(path.join(dir, 'tray'), { recursive: true });
const rgba = pixels();
const files = [['favicon.png', png(rgba)], ['favicon.ico', ico(rgba)]];
for (const variant of Object.keys(VARIANTS)) {
  if (variant !== 'normal') files.push([`tray/${variant}.png`, png(pixels(variant))]);
}
for (const [name, bytes] of files) {
  const file = path.join(dir, name);
  // Rewrite only on change, so file times stay put and watchers stay quiet.
  if (!fs.existsSync(file) || !fs.readFileSync(file).equals(bytes)) fs.writeFileSync(file, bytes);
}
