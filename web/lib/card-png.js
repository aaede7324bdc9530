// The avatar as the card firmware decodes it: an 8-bit RGB PNG without
// alpha, its image data in one stored (uncompressed) deflate block. The card
// has no inflater worth the name, so nothing is compressed, and the file's
// length depends on its size alone (45,152 bytes for 96 × 156).

import {crc32} from '../solvenar-ble/crypto.js';

import {TARGETS} from './card-rules.js';

const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
// A stored deflate block holds at most this many bytes.
const STORED_MAX = 0xffff;

function be32(out, at, v) {
  out[at] = (v >>> 24) & 0xff;
  out[at + 1] = (v >>> 16) & 0xff;
  out[at + 2] = (v >>> 8) & 0xff;
  out[at + 3] = v & 0xff;
}

function adler32(b) {
  let a = 1;
  let s = 0;
  for (let i = 0; i < b.length; i++) {
    a = (a + b[i]) % 65521;
    s = (s + a) % 65521;
  }
  return ((s << 16) | a) >>> 0;
}

// One channel over white: round(c × a + 255 × (1 − a)).
function overWhite(c, alpha) {
  if (alpha === 255) return c;
  const a = alpha / 255;
  return Math.round(c * a + 255 * (1 - a));
}

// The rows as PNG raw data: filter byte 0, then RGB composited on white.
export function rawRows(rgba, width, height) {
  const stride = 1 + width * 3;
  const raw = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    let o = y * stride + 1;
    let i = y * width * 4;
    for (let x = 0; x < width; x++, i += 4) {
      const alpha = rgba[i + 3];
      raw[o++] = overWhite(rgba[i], alpha);
      raw[o++] = overWhite(rgba[i + 1], alpha);
      raw[o++] = overWhite(rgba[i + 2], alpha);
    }
  }
  return raw;
}

// Appends a chunk (length, type, data, CRC over type and data) at `at`;
// answers the offset after it.
function putChunk(out, at, type, data) {
  be32(out, at, data.length);
  for (let i = 0; i < 4; i++) out[at + 4 + i] = type.charCodeAt(i);
  out.set(data, at + 8);
  be32(out, at + 8 + data.length, crc32(out, at + 4, at + 8 + data.length));
  return at + 12 + data.length;
}

// `rgba` holds width × height pixels of four bytes (a canvas's image data).
export function encodeAvatarPng(rgba, width = TARGETS.avatar.width, height = TARGETS.avatar.height) {
  if (rgba.length !== width * height * 4) throw new Error('pixel data does not match the size');
  const raw = rawRows(rgba, width, height);
  if (raw.length > STORED_MAX) throw new Error('picture too large for one stored block');

  const zlib = new Uint8Array(2 + 5 + raw.length + 4);
  zlib[0] = 0x78;
  zlib[1] = 0x01;
  zlib[2] = 0x01;  // the final block, stored
  zlib[3] = raw.length & 0xff;
  zlib[4] = raw.length >>> 8;
  zlib[5] = ~raw.length & 0xff;
  zlib[6] = (~raw.length >>> 8) & 0xff;
  zlib.set(raw, 7);
  be32(zlib, 7 + raw.length, adler32(raw));

  const ihdr = new Uint8Array(13);
  be32(ihdr, 0, width);
  be32(ihdr, 4, height);
  ihdr.set([8, 2, 0, 0, 0], 8);  // 8 bits, RGB, deflate, no filter choice, no interlace

  const out = new Uint8Array(SIGNATURE.length + 12 + ihdr.length + 12 + zlib.length + 12);
  out.set(SIGNATURE, 0);
  let at = putChunk(out, SIGNATURE.length, 'IHDR', ihdr);
  at = putChunk(out, at, 'IDAT', zlib);
  putChunk(out, at, 'IEND', new Uint8Array(0));
  return out;
}
