// Wi-Fi provisioning over the BluFi service in its security mode: a
// Diffie-Hellman key exchange, AES-128-CFB on data frames and a CRC-16
// checksum. The messages shown to people never name the protocol.

import * as crypto from './crypto.js';
import {BleError, bytes, concat, deferred, fromUtf8, sleep, tr, utf8, uuid16} from './util.js';

export {crc16} from './crypto.js';

export const SERVICE = uuid16(0xffff);
export const WRITE = uuid16(0xff01);
export const NOTIFY = uuid16(0xff02);

export const TYPE_CONTROL = 0;
export const TYPE_DATA = 1;

export const FRAME_ENCRYPTED = 0x01;
export const FRAME_CHECKSUM = 0x02;
export const FRAME_FRAGMENT = 0x10;

export const CTRL_SET_SECURITY = 1;
export const CTRL_SET_WIFI_MODE = 2;
export const CTRL_CONNECT_WIFI = 3;
export const CTRL_GET_WIFI_STATUS = 5;
export const CTRL_GET_WIFI_LIST = 9;

export const DATA_NEGOTIATION = 0;
export const DATA_STA_SSID = 2;
export const DATA_STA_PASSWORD = 3;
export const DATA_WIFI_STATUS = 0x0f;
export const DATA_WIFI_LIST = 0x11;
export const DATA_ERROR = 0x12;

export const DH_P = BigInt(
    '0xcf5cf5c38419a724957ff5dd323b9c45c3cdd261eb740f69aa94b8bb1a5c96409153bd76b24222d03274e4725a5406092e9e82e9135c643c' +
    'ae98132b0d95f7d65347c68afc1e677da90e51bbab5f5cf429c291b4ba39c6b2dc5e8c7231e46aa7728e87664532cdf547be20c9a3fa8342' +
    'be6e34371a27c06f7dc0edddd2f86373');
export const DH_G = 2n;
export const DH_LENGTH = 128;

export const Step = Object.freeze({MODE: 'mode', SSID: 'ssid', PASSWORD: 'password', CONNECTING: 'connecting'});

// Data frames encrypted and checksummed, control frames neither.
const SECURITY_MODE = 0x03;
const WIFI_MODE_STATION = 0x01;
const STA_CONNECTED = 0;
const STA_FAILED = 1;

const FRAME_HEADER = 4;
const ATT_HEADER = 3;
const CHECKSUM = 2;
const MIN_FRAME_DATA = 8;
// A frame tells its data's length in one byte, however large the MTU.
const MAX_FRAME_DATA = 255;
const FRAME_PAUSE_MS = 32;
const SUBSCRIBE_SETTLE_MS = 180;
const KEY_TIMEOUT_MS = 20000;
const SCAN_TIMEOUT_MS = 22000;
const JOIN_TIMEOUT_MS = 45000;
const FIRST_STATUS_MS = 6000;
const NEXT_STATUS_MS = 5000;

const ERROR_MESSAGES = [
  ['设备检测到配网序列号异常', 'The device saw an out-of-order Wi-Fi setup message'],
  ['设备检测到数据校验失败', 'The device found a data check error'],
  ['设备无法解密配网数据', 'The device couldn\'t decrypt the Wi-Fi setup data'],
  ['设备无法加密配网数据', 'The device couldn\'t encrypt the Wi-Fi setup data'],
  ['设备安全通道初始化失败', 'The device couldn\'t start the secure channel'],
  ['设备安全通道内存不足', 'The device ran out of memory for the secure channel'],
  ['设备拒绝了 DH 安全参数', 'The device rejected the DH security settings'],
  ['设备无法读取 DH 安全参数', 'The device couldn\'t read the DH security settings'],
  ['设备无法生成安全公钥', 'The device couldn\'t create a public key'],
  ['设备收到了不支持的配网数据', 'The device got Wi-Fi setup data it doesn\'t support'],
  ['设备安全密钥计算失败', 'The device couldn\'t work out the security key'],
  ['设备扫描 Wi-Fi 失败', 'The device couldn\'t scan for Wi-Fi'],
];

export function errorMessage(code) {
  const m = Number.isInteger(code) ? ERROR_MESSAGES[code] : undefined;
  return m ? tr(...m) : null;
}

function deviceError(code) {
  const known = errorMessage(code);
  if (known) return new BleError(known);
  const h = code.toString(16);
  return new BleError(tr(`设备报告配网错误（0x${h}）`, `The device reported a Wi-Fi setup error (0x${h})`));
}

// The initialisation vector is the frame's sequence number and 15 zero
// bytes; it is read at once, so one scratch array serves every frame.
const frameIv = new Uint8Array(16);

// BluFi's frame cipher: the same call decrypts. `out` may be `data` itself.
export function aesCfb(data, key, sequence, decrypt, out = undefined) {
  frameIv[0] = sequence;
  return crypto.aesCfb(data, key, frameIv, decrypt, out);
}

// A private key of DH_LENGTH random bytes, odd so never zero, and its public key.
export function newDhKeys() {
  const secret = crypto.randomBytes(DH_LENGTH);
  secret[DH_LENGTH - 1] |= 1;
  const privateKey = crypto.bigFromBytes(secret);
  secret.fill(0);
  return {privateKey, publicKey: crypto.bigToBytes(crypto.modPow(DH_G, privateKey, DH_P))};
}

function withLength(b) {
  return concat(bytes(b.length >> 8, b.length), b);
}

export function negotiationParams(publicKey) {
  return concat(withLength(crypto.bigToBytes(DH_P)), withLength(crypto.bigToBytes(DH_G)), withLength(publicKey));
}

// The session key: the MD5 of the shared secret. A public key outside
// 2 … p − 2 would make the secret guessable, so it is refused.
export function sharedKey(keys, devicePublic) {
  const theirs = crypto.bigFromBytes(devicePublic);
  if (theirs < 2n || theirs > DH_P - 2n) {
    throw new BleError(tr('设备返回的安全公钥无效', 'The device sent an invalid public key'));
  }
  return crypto.md5(crypto.bigToBytes(crypto.modPow(theirs, keys.privateKey, DH_P)));
}

// Networks, one per SSID at its strongest, strongest first.
export function parseWifiList(data) {
  const best = new Map();
  let at = 0;
  while (data.length - at >= 2) {
    const len = data[at];
    if (len === 0 || at + 1 + len > data.length) break;
    const rssi = (data[at + 1] << 24) >> 24;
    const ssid = fromUtf8(data.subarray(at + 2, at + 1 + len));
    at += 1 + len;
    if (!ssid) continue;
    const seen = best.get(ssid);
    if (!seen || rssi > seen.rssi) best.set(ssid, {ssid, rssi});
  }
  return [...best.values()].sort((a, b) => b.rssi - a.rssi);
}

export class BlufiFramer {
  constructor(mtu = 23) {
    this.mtu = mtu;
    this.reset();
  }

  reset() {
    this.key = null;
    this.sequence = -1;
    this.rxKey = null;
    this.rxData = null;
  }

  // One counter for every frame sent on the link.
  nextSequence() {
    this.sequence = (this.sequence + 1) & 0xff;
    return this.sequence;
  }

  maxData(secure) {
    const fits = this.mtu - ATT_HEADER - FRAME_HEADER - (secure ? CHECKSUM : 0);
    return Math.min(MAX_FRAME_DATA, Math.max(MIN_FRAME_DATA, fits));
  }

  frames(type, subtype, payload, secure) {
    if (secure && !this.key) throw new BleError(tr('安全通道尚未建立', 'The secure channel isn\'t ready yet'));
    const most = this.maxData(secure);
    const out = [];
    let at = 0;
    do {
      const remaining = payload.length - at;
      const fragment = remaining > most;
      const share = fragment ? most - 2 : remaining;
      const n = fragment ? most : remaining;
      const f = new Uint8Array(FRAME_HEADER + n + (secure ? CHECKSUM : 0));
      const sequence = this.nextSequence();
      f[0] = (subtype << 2) | type;
      f[1] = (fragment ? FRAME_FRAGMENT : 0) | (secure ? FRAME_ENCRYPTED | FRAME_CHECKSUM : 0);
      f[2] = sequence;
      f[3] = n;
      let d = FRAME_HEADER;
      if (fragment) {
        f[d++] = remaining;
        f[d++] = remaining >> 8;
      }
      f.set(payload.subarray(at, at + share), d);
      at += share;
      if (secure) {
        // Sequence, length and plain data lie side by side in the frame.
        const sum = crypto.crc16(f, 2, FRAME_HEADER + n);
        const data = f.subarray(FRAME_HEADER, FRAME_HEADER + n);
        aesCfb(data, this.key, sequence, false, data);
        f[FRAME_HEADER + n] = sum;
        f[FRAME_HEADER + n + 1] = sum >> 8;
      }
      out.push(f);
    } while (at < payload.length);
    return out;
  }

  securityModeFrame() {
    const f =
        bytes((CTRL_SET_SECURITY << 2) | TYPE_CONTROL, FRAME_CHECKSUM, this.nextSequence(), 1, SECURITY_MODE, 0, 0);
    const sum = crypto.crc16(f, 2, 5);
    f[5] = sum;
    f[6] = sum >> 8;
    return f;
  }

  // A whole message {type, subtype, data}, or null while fragments arrive
  // or when the frame is too short. The device's sequence numbers are not examined.
  receive(frame) {
    if (!frame || frame.length < FRAME_HEADER) return null;
    const control = frame[1];
    const n = frame[3];
    const checked = (control & FRAME_CHECKSUM) !== 0;
    if (frame.length < FRAME_HEADER + n + (checked ? CHECKSUM : 0)) return null;
    // Sequence and length stay in front of the data for the checksum.
    const body = frame.slice(2, FRAME_HEADER + n);
    let data = body.subarray(2);
    if (control & FRAME_ENCRYPTED) {
      if (!this.key) {
        throw new BleError(
            tr('收到加密数据时安全通道尚未就绪', 'Got encrypted data before the secure channel was ready'));
      }
      aesCfb(data, this.key, frame[2], true, data);
    }
    if (checked && crypto.crc16(body) !== (frame[FRAME_HEADER + n] | (frame[FRAME_HEADER + n + 1] << 8))) {
      throw new BleError(tr('设备返回的数据校验失败', 'The data from the device failed its check'));
    }
    const type = frame[0] & 0x03;
    const subtype = frame[0] >> 2;
    const key = (type << 8) | subtype;
    if (control & FRAME_FRAGMENT) {
      if (this.rxKey !== key) {
        this.rxKey = key;
        this.rxData = [];
      }
      this.rxData.push(data.subarray(2));
      return null;
    }
    if (this.rxKey === key) {
      data = concat(...this.rxData, data);
      this.rxKey = null;
      this.rxData = null;
    }
    return {type, subtype, data};
  }
}

const TIMED_OUT = Symbol('timed out');

function unreadable() {
  return new BleError(tr('配网数据解析失败', 'Couldn\'t read the Wi-Fi setup data'));
}

export class BlufiClient {
  constructor(conn) {
    this.conn = conn;
    this.framer = new BlufiFramer();
    this.waiters = new Map();  // data subtype -> its one waiter
    this.closed = false;
    // Messages go out one after another, so sequence numbers reach the
    // device in order even when two calls overlap.
    this.sending = Promise.resolve();
  }

  async connect() {
    this.framer.reset();
    this.framer.mtu = this.conn.mtu || 23;
    if (!this.conn.hasService(SERVICE)) {
      throw new BleError(tr('这台设备不支持蓝牙配网', 'This device doesn\'t support Bluetooth Wi-Fi setup'));
    }
    this.watchLink();
    await this.conn.subscribe(SERVICE, NOTIFY, (b) => this.heard(b));
    await sleep(SUBSCRIBE_SETTLE_MS);

    let keys = newDhKeys();
    const params = negotiationParams(keys.publicKey);
    await this.send(TYPE_DATA, DATA_NEGOTIATION, bytes(0x00, params.length >> 8, params.length), false);
    const answer = this.wait(DATA_NEGOTIATION);
    await this.send(TYPE_DATA, DATA_NEGOTIATION, concat(bytes(0x01), params), false);
    const theirs = await this.waitFor(answer, KEY_TIMEOUT_MS);
    if (theirs === TIMED_OUT || theirs.length === 0) {
      this.forget(DATA_NEGOTIATION, answer);
      throw new BleError(tr('设备没有返回安全公钥', 'The device didn\'t send its public key'), 'timeout');
    }
    const key = sharedKey(keys, theirs);
    keys = null;
    await this.queue(() => {
      this.framer.key = key;
      return this.conn.write(SERVICE, WRITE, this.framer.securityModeFrame());
    });
  }

  // A link lost while waiting ends the wait at once rather than at its time
  // limit. The owner's own handler keeps being called.
  watchLink() {
    if (this.watching) return;
    this.watching = true;
    const owners = this.conn.onDisconnect;
    this.conn.onDisconnect = () => {
      this.failAll(new BleError(tr('蓝牙连接已断开', 'Bluetooth disconnected'), 'disconnected'));
      owners?.();
    };
  }

  async scanWifi() {
    const answer = this.wait(DATA_WIFI_LIST);
    await this.send(TYPE_CONTROL, CTRL_GET_WIFI_LIST, new Uint8Array(0), false);
    const list = await this.waitFor(answer, SCAN_TIMEOUT_MS);
    if (list === TIMED_OUT) {
      this.forget(DATA_WIFI_LIST, answer);
      throw new BleError(tr('设备扫描 Wi-Fi 超时', 'The device took too long to scan for Wi-Fi'), 'timeout');
    }
    return parseWifiList(list);
  }

  async provision(ssid, password, onStep = () => {}) {
    const step = (s) => {
      try {
        onStep(s);
      } catch {
        // The page's fault does not stop the device.
      }
    };
    step(Step.MODE);
    await this.send(TYPE_CONTROL, CTRL_SET_WIFI_MODE, bytes(WIFI_MODE_STATION), false);
    step(Step.SSID);
    await this.send(TYPE_DATA, DATA_STA_SSID, utf8(ssid), true);
    step(Step.PASSWORD);
    const secret = utf8(password || '');
    try {
      await this.send(TYPE_DATA, DATA_STA_PASSWORD, secret, true);
    } finally {
      secret.fill(0);
    }
    step(Step.CONNECTING);
    let answer = this.wait(DATA_WIFI_STATUS);
    try {
      await this.send(TYPE_CONTROL, CTRL_CONNECT_WIFI, new Uint8Array(0), false);
      const deadline = Date.now() + JOIN_TIMEOUT_MS;
      for (let slot = FIRST_STATUS_MS;; slot = NEXT_STATUS_MS) {
        // A "still working" status is no reason to ask again at once: keep
        // listening for the rest of the slot, then ask.
        const slotEnd = Date.now() + slot;
        for (let left = slot; left > 0; left = slotEnd - Date.now()) {
          const status = await this.waitFor(answer, left);
          if (status === TIMED_OUT) break;
          answer = this.wait(DATA_WIFI_STATUS);
          if (status.length < 2) continue;
          if (status[1] === STA_CONNECTED) return;
          if (status[1] === STA_FAILED) {
            throw new BleError(
                tr('设备没能连上这个 Wi-Fi。请检查密码，并确认是 2.4 GHz 网络',
                   'The device couldn\'t join this Wi-Fi. Check the password and make sure it\'s a 2.4 GHz network.'));
          }
        }
        if (Date.now() >= deadline) break;
        answer = this.wait(DATA_WIFI_STATUS);
        await this.send(TYPE_CONTROL, CTRL_GET_WIFI_STATUS, new Uint8Array(0), false);
      }
    } finally {
      this.forget(DATA_WIFI_STATUS, answer);
    }
    throw new BleError(
        tr('等待设备获取 IP 超时，请确认路由器信号正常',
           'The device took too long to get an IP address. Check that the router signal is good.'),
        'timeout');
  }

  close() {
    this.closed = true;
    this.failAll(new BleError(tr('已断开', 'Disconnected')));
  }

  // --- messages

  queue(task) {
    const run = this.sending.then(task);
    this.sending = run.catch(() => {});
    return run;
  }

  // Frames are numbered when their turn comes, then written with a short
  // pause between the frames of one message.
  send(type, subtype, payload, secure) {
    return this.queue(async () => {
      const frames = this.framer.frames(type, subtype, payload, secure);
      for (let i = 0; i < frames.length; i++) {
        if (i > 0) await sleep(FRAME_PAUSE_MS);
        await this.conn.write(SERVICE, WRITE, frames[i]);
      }
    });
  }

  heard(frame) {
    let packet;
    try {
      packet = this.framer.receive(frame);
    } catch (e) {
      this.failAll(e instanceof BleError ? e : e && e.message ? new BleError(e.message) : unreadable());
      return;
    }
    if (!packet || packet.type !== TYPE_DATA) return;
    if (packet.subtype === DATA_ERROR) {
      this.failAll(deviceError(packet.data.length > 0 ? packet.data[0] : -1));
      return;
    }
    const waiter = this.waiters.get(packet.subtype);
    if (!waiter) return;
    this.waiters.delete(packet.subtype);
    waiter.resolve(packet.data);
  }

  // The next data packet of this subtype; replaces an earlier waiter.
  wait(subtype) {
    const waiter = deferred();
    if (this.closed) {
      waiter.reject(new BleError(tr('已断开', 'Disconnected')));
    } else {
      this.waiters.set(subtype, waiter);
    }
    return waiter;
  }

  forget(subtype, waiter) {
    if (this.waiters.get(subtype) === waiter) this.waiters.delete(subtype);
  }

  // The waiter's data, or TIMED_OUT; its failure is thrown.
  waitFor(waiter, ms) {
    let timer;
    const expiry = new Promise((resolve) => {
      timer = setTimeout(() => resolve(TIMED_OUT), ms);
    });
    return Promise.race([waiter.promise, expiry]).finally(() => clearTimeout(timer));
  }

  failAll(error) {
    const pending = [...this.waiters.values()];
    this.waiters.clear();
    for (const w of pending) w.reject(error);
  }
}
