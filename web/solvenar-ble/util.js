// Helpers shared by the Bluetooth protocol modules: language, bytes, UUIDs,
// timers and the one error type. Runs unchanged in the page and in Node.

let language = 'zh';

export function setLanguage(l) {
  language = l === 'en' ? 'en' : 'zh';
}

export function getLanguage() {
  return language;
}

// Every message of the library exists in both languages.
export function tr(zh, en) {
  return language === 'en' ? en : zh;
}

export class BleError extends Error {
  constructor(message, code = undefined) {
    super(message);
    this.name = 'BleError';
    if (code !== undefined) this.code = code;
  }
}

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8');

export function utf8(text) {
  return encoder.encode(String(text));
}

export function fromUtf8(bytes) {
  return decoder.decode(bytes);
}

export function utf8Length(text) {
  return encoder.encode(String(text)).length;
}

// One character per byte, for base64 and for comparing magic texts.
export function byteString(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x2000) s += String.fromCharCode(...bytes.subarray(i, i + 0x2000));
  return s;
}

export function fromByteString(s) {
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i) & 0xff;
  return out;
}

export function toBase64(bytes) {
  return btoa(byteString(bytes));
}

export function fromBase64(text) {
  return fromByteString(atob(text || ''));
}

export function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function bytes(...values) {
  return Uint8Array.from(values, (v) => v & 0xff);
}

export function u8(b, at) {
  return b[at];
}

export function u16(b, at) {
  return b[at] | (b[at + 1] << 8);
}

export function u32(b, at) {
  return (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;
}

export function le16(v) {
  return bytes(v, v >>> 8);
}

export function le32(v) {
  return bytes(v, v >>> 8, v >>> 16, v >>> 24);
}

export function putLe32(b, at, v) {
  b.set(le32(v), at);
}

export function hex(b) {
  let s = '';
  for (const v of b) s += v.toString(16).padStart(2, '0');
  return s;
}

const hexDigits = '0123456789abcdefABCDEF';

export function fromHex(text) {
  if (text.length % 2 !== 0) throw new Error('bad hex');
  for (const c of text) {
    if (!hexDigits.includes(c)) throw new Error('bad hex');
  }
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(text.substr(i * 2, 2), 16);
  return out;
}

export function equalBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (a[i] !== b[i]) return false;
  }
  return true;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function withTimeout(promise, ms, message) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new BleError(message, 'timeout')), ms);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// A promise settled from outside. Nobody may be waiting on it when it fails,
// so an unobserved rejection is swallowed rather than reported.
export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  promise.catch(() => {});
  return {promise, resolve, reject};
}

export function uuid16(v) {
  return '0000' + (v & 0xffff).toString(16).padStart(4, '0') + '-0000-1000-8000-00805f9b34fb';
}

export function normUuid(u) {
  return typeof u === 'number' ? uuid16(u) : String(u).toLowerCase();
}

export function gattError(e) {
  if (e instanceof BleError) return e;
  const msg = e && e.message !== undefined ? String(e.message) : String(e);
  const lower = msg.toLowerCase();
  if (lower.includes('disconnect') || lower.includes('not connected') ||
      lower.includes('gatt server is disconnected')) {
    return disconnectedError();
  }
  return operationFailed(msg);
}

export function operationFailed(msg) {
  return new BleError(tr(`蓝牙操作失败：${msg}`, `Bluetooth operation failed: ${msg}`));
}

export function disconnectedError() {
  return new BleError(tr('蓝牙连接已断开', 'Bluetooth disconnected'), 'disconnected');
}
