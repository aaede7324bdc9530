// The small cryptographic library of the Bluetooth protocols: checksums,
// MD5, the AES-128 forward cipher in CFB mode and big-number arithmetic.
// Ours because the engine's own cryptography lacks AES-CFB and may be
// missing outside a secure context. The cipher and the checksums run over
// every frame, so they work on preallocated tables and scratch space.

import {BleError} from './util.js';

// ---------------------------------------------------------------------------
// Checksums

let crc32Table = null;
let crc16Table = null;

// The CRC-32 of zlib and PNG (reflected polynomial 0xEDB88320) over
// bytes[from, to).
export function crc32(bytes, from = 0, to = bytes.length) {
  if (!crc32Table) {
    crc32Table = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crc32Table[n] = c >>> 0;
    }
  }
  const t = crc32Table;
  let crc = -1;
  for (let i = from; i < to; i++) crc = t[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return ~crc >>> 0;
}

// CRC-16 with polynomial 0x1021, not reflected, register starting at 0xFFFF
// and the result inverted, over bytes[from, to).
export function crc16(bytes, from = 0, to = bytes.length) {
  if (!crc16Table) {
    crc16Table = new Uint16Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n << 8;
      for (let k = 0; k < 8; k++) c = c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1;
      crc16Table[n] = c & 0xffff;
    }
  }
  const t = crc16Table;
  let crc = 0xffff;
  for (let i = from; i < to; i++) crc = ((crc << 8) ^ t[((crc >>> 8) ^ bytes[i]) & 0xff]) & 0xffff;
  return ~crc & 0xffff;
}

// ---------------------------------------------------------------------------
// MD5

const MD5_SHIFTS = Uint8Array.of(7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21);
let md5Sines = null;
const md5Words = new Int32Array(16);
const md5Tail = new Uint8Array(128);

function md5Block(h, b, at) {
  const x = md5Words;
  for (let i = 0; i < 16; i++, at += 4) x[i] = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24);
  let a = h[0], bb = h[1], c = h[2], d = h[3];
  for (let i = 0; i < 64; i++) {
    const round = i >> 4;
    let f, g;
    if (round === 0) {
      f = (bb & c) | (~bb & d);
      g = i;
    } else if (round === 1) {
      f = (d & bb) | (~d & c);
      g = (5 * i + 1) & 15;
    } else if (round === 2) {
      f = bb ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (bb | ~d);
      g = (7 * i) & 15;
    }
    const s = MD5_SHIFTS[(round << 2) | (i & 3)];
    const sum = (a + f + md5Sines[i] + x[g]) | 0;
    a = d;
    d = c;
    c = bb;
    bb = (bb + ((sum << s) | (sum >>> (32 - s)))) | 0;
  }
  h[0] = (h[0] + a) | 0;
  h[1] = (h[1] + bb) | 0;
  h[2] = (h[2] + c) | 0;
  h[3] = (h[3] + d) | 0;
}

// MD5 (RFC 1321) of the bytes: 16 bytes.
export function md5(bytes) {
  if (!md5Sines) {
    md5Sines = new Int32Array(64);
    for (let i = 0; i < 64; i++) md5Sines[i] = Math.floor(Math.abs(Math.sin(i + 1)) * 0x100000000) | 0;
  }
  const h = Int32Array.of(0x67452301, 0xefcdab89 | 0, 0x98badcfe | 0, 0x10325476);
  const n = bytes.length;
  const whole = n - (n % 64);
  for (let at = 0; at < whole; at += 64) md5Block(h, bytes, at);
  const tail = md5Tail;
  tail.fill(0);
  tail.set(bytes.subarray(whole), 0);
  let rest = n - whole;
  tail[rest++] = 0x80;
  const end = rest <= 56 ? 64 : 128;
  const lo = (n * 8) >>> 0;
  const hi = Math.floor(n / 0x20000000) >>> 0;
  for (let k = 0; k < 4; k++) {
    tail[end - 8 + k] = lo >>> (8 * k);
    tail[end - 4 + k] = hi >>> (8 * k);
  }
  for (let at = 0; at < end; at += 64) md5Block(h, tail, at);
  tail.fill(0);
  const out = new Uint8Array(16);
  for (let i = 0; i < 16; i++) out[i] = h[i >> 2] >>> (8 * (i & 3));
  return out;
}

// ---------------------------------------------------------------------------
// AES-128, forward cipher only (CFB needs no other)

let sbox = null;
let te0, te1, te2, te3;

function aesTables() {
  sbox = new Uint8Array(256);
  const rotl8 = (v, s) => ((v << s) | (v >>> (8 - s))) & 0xff;
  // Walk the multiplicative group with generator 3 and its inverse, 1/3.
  let p = 1, q = 1;
  do {
    p = (p ^ (p << 1) ^ (p & 0x80 ? 0x1b : 0)) & 0xff;
    q ^= q << 1;
    q ^= q << 2;
    q ^= q << 4;
    q &= 0xff;
    if (q & 0x80) q ^= 0x09;
    sbox[p] = q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63;
  } while (p !== 1);
  sbox[0] = 0x63;
  te0 = new Uint32Array(256);
  te1 = new Uint32Array(256);
  te2 = new Uint32Array(256);
  te3 = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    const s = sbox[i];
    const s2 = ((s << 1) ^ (s & 0x80 ? 0x1b : 0)) & 0xff;
    const w = ((s2 << 24) | (s << 16) | (s << 8) | (s2 ^ s)) >>> 0;
    te0[i] = w;
    te1[i] = ((w >>> 8) | (w << 24)) >>> 0;
    te2[i] = ((w >>> 16) | (w << 16)) >>> 0;
    te3[i] = ((w >>> 24) | (w << 8)) >>> 0;
  }
}

// The key schedule of the last key used: every frame of a link has the same key.
const scheduleKey = new Uint8Array(16);
const schedule = new Uint32Array(44);
let scheduleSet = false;

function expandKey(key) {
  if (scheduleSet) {
    let same = true;
    for (let i = 0; i < 16; i++) same = same && scheduleKey[i] === key[i];
    if (same) return;
  }
  const w = schedule;
  for (let i = 0; i < 4; i++)
    w[i] = (key[4 * i] << 24) | (key[4 * i + 1] << 16) | (key[4 * i + 2] << 8) | key[4 * i + 3];
  let rcon = 1;
  for (let i = 4; i < 44; i++) {
    let t = w[i - 1];
    if (i % 4 === 0) {
      t = (sbox[(t >>> 16) & 0xff] << 24) | (sbox[(t >>> 8) & 0xff] << 16) | (sbox[t & 0xff] << 8) | sbox[t >>> 24];
      t ^= rcon << 24;
      rcon = ((rcon << 1) ^ (rcon & 0x80 ? 0x1b : 0)) & 0xff;
    }
    w[i] = w[i - 4] ^ t;
  }
  scheduleKey.set(key);
  scheduleSet = true;
}

// The cipher's output block, as four big-endian words.
const block = new Uint32Array(4);

function encryptBlock(w, s0, s1, s2, s3) {
  s0 ^= w[0];
  s1 ^= w[1];
  s2 ^= w[2];
  s3 ^= w[3];
  let k = 4;
  for (let round = 1; round < 10; round++, k += 4) {
    const t0 = te0[s0 >>> 24] ^ te1[(s1 >>> 16) & 0xff] ^ te2[(s2 >>> 8) & 0xff] ^ te3[s3 & 0xff] ^ w[k];
    const t1 = te0[s1 >>> 24] ^ te1[(s2 >>> 16) & 0xff] ^ te2[(s3 >>> 8) & 0xff] ^ te3[s0 & 0xff] ^ w[k + 1];
    const t2 = te0[s2 >>> 24] ^ te1[(s3 >>> 16) & 0xff] ^ te2[(s0 >>> 8) & 0xff] ^ te3[s1 & 0xff] ^ w[k + 2];
    const t3 = te0[s3 >>> 24] ^ te1[(s0 >>> 16) & 0xff] ^ te2[(s1 >>> 8) & 0xff] ^ te3[s2 & 0xff] ^ w[k + 3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  const S = sbox;
  block[0] =
      ((S[s0 >>> 24] << 24) | (S[(s1 >>> 16) & 0xff] << 16) | (S[(s2 >>> 8) & 0xff] << 8) | S[s3 & 0xff]) ^ w[40];
  block[1] =
      ((S[s1 >>> 24] << 24) | (S[(s2 >>> 16) & 0xff] << 16) | (S[(s3 >>> 8) & 0xff] << 8) | S[s0 & 0xff]) ^ w[41];
  block[2] =
      ((S[s2 >>> 24] << 24) | (S[(s3 >>> 16) & 0xff] << 16) | (S[(s0 >>> 8) & 0xff] << 8) | S[s1 & 0xff]) ^ w[42];
  block[3] =
      ((S[s3 >>> 24] << 24) | (S[(s0 >>> 16) & 0xff] << 16) | (S[(s1 >>> 8) & 0xff] << 8) | S[s2 & 0xff]) ^ w[43];
}

function be32(b, at) {
  return (b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

function put32(b, at, v) {
  b[at] = v >>> 24;
  b[at + 1] = v >>> 16;
  b[at + 2] = v >>> 8;
  b[at + 3] = v;
}

// AES-128 in CFB mode with 128-bit segments; a last partial block is used
// truncated. `out` may be `data` itself (in-place), else a new array.
export function aesCfb(data, key, iv, decrypt, out = new Uint8Array(data.length)) {
  if (!key || key.length !== 16) throw new BleError('AES-128 needs a 16-byte key');
  if (!iv || iv.length !== 16) throw new BleError('AES-CFB needs a 16-byte initialisation vector');
  if (!sbox) aesTables();
  expandKey(key);
  const w = schedule;
  let f0 = be32(iv, 0), f1 = be32(iv, 4), f2 = be32(iv, 8), f3 = be32(iv, 12);
  const n = data.length;
  const whole = n - (n % 16);
  for (let at = 0; at < whole; at += 16) {
    encryptBlock(w, f0, f1, f2, f3);
    const i0 = be32(data, at), i1 = be32(data, at + 4), i2 = be32(data, at + 8), i3 = be32(data, at + 12);
    const o0 = i0 ^ block[0], o1 = i1 ^ block[1], o2 = i2 ^ block[2], o3 = i3 ^ block[3];
    put32(out, at, o0);
    put32(out, at + 4, o1);
    put32(out, at + 8, o2);
    put32(out, at + 12, o3);
    // The feedback is always the ciphertext.
    if (decrypt) {
      f0 = i0;
      f1 = i1;
      f2 = i2;
      f3 = i3;
    } else {
      f0 = o0;
      f1 = o1;
      f2 = o2;
      f3 = o3;
    }
  }
  if (whole < n) {
    encryptBlock(w, f0, f1, f2, f3);
    for (let at = whole; at < n; at++) {
      const j = at - whole;
      out[at] = data[at] ^ (block[j >> 2] >>> (24 - 8 * (j & 3)));
    }
  }
  block.fill(0);
  return out;
}

// ---------------------------------------------------------------------------
// Big numbers: big-endian bytes of minimal length, and modular powers

export function bigFromBytes(bytes) {
  let h = '0x0';
  for (let i = 0; i < bytes.length; i++) h += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
  return BigInt(h);
}

// Zero gives no bytes.
export function bigToBytes(n) {
  if (n < 0n) throw new BleError('negative number');
  if (n === 0n) return new Uint8Array(0);
  let h = n.toString(16);
  if (h.length % 2) h = '0' + h;
  const out = new Uint8Array(h.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(h.substr(2 * i, 2), 16);
  return out;
}

// base ^ exponent mod modulus by square-and-multiply, for a non-negative
// exponent and a positive modulus.
export function modPow(base, exponent, modulus) {
  if (modulus <= 0n) throw new BleError('modulus must be positive');
  if (exponent < 0n) throw new BleError('exponent must not be negative');
  if (modulus === 1n) return 0n;
  let result = 1n;
  let b = base % modulus;
  if (b < 0n) b += modulus;
  let e = exponent;
  while (e > 0n) {
    if (e & 1n) result = (result * b) % modulus;
    e >>= 1n;
    if (e > 0n) b = (b * b) % modulus;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Randomness

const RANDOM_CHUNK = 65536;  // the most one request of the engine may ask for

// `n` bytes from the engine's cryptographically secure source.
export function randomBytes(n) {
  const out = new Uint8Array(n);
  for (let at = 0; at < n; at += RANDOM_CHUNK) {
    globalThis.crypto.getRandomValues(out.subarray(at, Math.min(n, at + RANDOM_CHUNK)));
  }
  return out;
}
