// Draws Dorvik's icon and encodes it as PNG and as ICO (one 204x204 image, 32 bits per
// pixel, BMP inside). Our own design: a white first-aid cross on a rounded teal square,
// drawn with 4x4 supersampling. The tray's state icons are variants of the same drawing:
// another square colour, and for states that need a look a round badge in the top right
// corner (a white bar for "not answering", a white "!" for "needs attention").
import zlib from 'node:zlib';

export const SIZE = 204;

// The tray's states. `normal` is the console's own icon.
export const VARIANTS = {
  normal: { square: [0x0e, 0x7c, 0x86] },
  'production-down': { square: [0x6b, 0x72, 0x80], badge: [0xb4, 0x28, 0x18], mark: 'bar' },
  emergency: { square: [0xb4, 0x28, 0x18] },
  recovery: { square: [0x3d, 0x8b, 0x40] },
  attention: { square: [0x0e, 0x7c, 0x86], badge: [0xe0, 0x8a, 0x00], mark: 'bang' },
};

// The corner badge: a disc with its mark cut out in white.
function badge(x, y, mark) {
  const cx = SIZE - 52, cy = 52, r = 46;
  if ((x - cx) ** 2 + (y - cy) ** 2 > r * r) return null;
  const inMark = mark === 'bar'
    ? Math.abs(y - cy) <= 9 && Math.abs(x - cx) <= 28
    : (Math.abs(x - cx) <= 8 && y >= cy - 30 && y <= cy + 8) || (x - cx) ** 2 + (y - cy - 22) ** 2 <= 81;
  return inMark ? 'mark' : 'badge';
}

function coverage(x, y) {
  const s = SIZE;
  const r = 40; // corner radius
  const inset = 6;
  const lo = inset, hi = s - inset;
  // rounded square
  const cx = Math.min(Math.max(x, lo + r), hi - r);
  const cy = Math.min(Math.max(y, lo + r), hi - r);
  const inSquare = x >= lo && x <= hi && y >= lo && y <= hi && (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
  if (!inSquare) return null;
  const mid = s / 2, arm = 28, len = 66;
  const inCross = (Math.abs(x - mid) <= arm && Math.abs(y - mid) <= len) ||
                  (Math.abs(y - mid) <= arm && Math.abs(x - mid) <= len);
  return inCross ? 'cross' : 'square';
}

export function pixels(variant = 'normal') {
  const look = VARIANTS[variant];
  if (!look) throw new Error(`no icon variant ${variant}`);
  const out = Buffer.alloc(SIZE * SIZE * 4); // RGBA, top row first
  const teal = look.square, white = [0xff, 0xff, 0xff];
  for (let y = 0; y < SIZE; y++) {
    for (let x = 0; x < SIZE; x++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < 4; sy++) {
        for (let sx = 0; sx < 4; sx++) {
          const px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
          const inBadge = look.badge ? badge(px, py, look.mark) : null;
          const c = inBadge ?? coverage(px, py);
          if (!c) continue;
          const col = c === 'cross' || c === 'mark' ? white : c === 'badge' ? look.badge : teal;
          r += col[0]; g += col[1]; b += col[2]; a += 255;
        }
      }
      const n = 16, i = (y * SIZE + x) * 4;
      const cov = a / n;
      out[i] = cov ? Math.round(r / (a / 255)) : 0;
      out[i + 1] = cov ? Math.round(g / (a / 255)) : 0;
      out[i + 2] = cov ? Math.round(b / (a / 255)) : 0;
      out[i + 3] = Math.round(cov);
    }
  }
  return out;
}

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

export function png(rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(SIZE, 0); ihdr.writeUInt32BE(SIZE, 4);
  ihdr[8] = 8; ihdr[9] = 6; // 8-bit RGBA
  const raw = Buffer.alloc((SIZE * 4 + 1) * SIZE);
  for (let y = 0; y < SIZE; y++) {
    raw[y * (SIZE * 4 + 1)] = 0;
    rgba.copy(raw, y * (SIZE * 4 + 1) + 1, y * SIZE * 4, (y + 1) * SIZE * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0)),
  ]);
}

export function ico(rgba) {
  const xorSize = SIZE * SIZE * 4;
  const maskStride = Math.ceil(SIZE / 32) * 4;
  const andSize = maskStride * SIZE;
  const dib = Buffer.alloc(40 + xorSize + andSize);
  dib.writeUInt32LE(40, 0); dib.writeInt32LE(SIZE, 4); dib.writeInt32LE(SIZE * 2, 8);
  dib.writeUInt16LE(1, 12); dib.writeUInt16LE(32, 14); dib.writeUInt32LE(0, 16);
  dib.writeUInt32LE(xorSize + andSize, 20);
  for (let y = 0; y < SIZE; y++) {
    const src = (SIZE - 1 - y) * SIZE * 4; // bottom-up
    for (let x = 0; x < SIZE; x++) {
      const s = src + x * 4, d = 40 + (y * SIZE + x) * 4;
      dib[d] = rgba[s + 2]; dib[d + 1] = rgba[s + 1]; dib[d + 2] = rgba[s]; dib[d + 3] = rgba[s + 3];
    }
  }
  const header = Buffer.alloc(6 + 16);
  header.writeUInt16LE(0, 0); header.writeUInt16LE(1, 2); header.writeUInt16LE(1, 4);
  header[6] = SIZE; header[7] = SIZE; header[8] = 0; header[9] = 0;
  header.writeUInt16LE(1, 10); header.writeUInt16LE(32, 12);
  header.writeUInt32LE(dib.length, 14); header.writeUInt32LE(22, 18);
  return Buffer.concat([header, dib]);
}
