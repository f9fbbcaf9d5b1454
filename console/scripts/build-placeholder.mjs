// Builds the placeholder console into $DORVIK_CONSOLE_OUT (default ./build): index.html,
// the icons, _app/version.json, and .gz/.br twins of the text files.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { ico, png, pixels } from './icons.mjs';

const out = process.env.DORVIK_CONSOLE_OUT || 'build';
fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(path.join(out, '_app'), { recursive: true });

const index = `<!doctype html>
<html lang="ja-JP">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="/favicon.png">
<title>Dorvik Kestrum</title>
</head>
<body>
<h1>Dorvik Kestrum</h1>
<p>管理画面を準備中です。</p>
</body>
</html>
`;

const rgba = pixels();
const files = {
  'index.html': Buffer.from(index),
  'favicon.png': png(rgba),
  'favicon.ico': ico(rgba),
  '_app/version.json': Buffer.from(JSON.stringify({ version: '1.0.3' })),
};
for (const [name, bytes] of Object.entries(files)) {
  fs.writeFileSync(path.join(out, name), bytes);
  if (/\.(html|json)$/.test(name)) {
    fs.writeFileSync(path.join(out, name + '.gz'), zlib.gzipSync(bytes, { level: 9 }));
    fs.writeFileSync(path.join(out, name + '.br'), zlib.brotliCompressSync(bytes));
  }
}
console.log(`placeholder console written to ${out}`);
