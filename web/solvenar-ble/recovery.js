// The installer's GATT protocol (version 4): read the installer's info, put
// the device on Wi-Fi, send it an install order and follow its progress.

import {BleError, bytes, concat, fromHex, fromUtf8, le16, le32, sleep, tr, u16, u32, utf8, uuid16, withTimeout,} from './util.js';

export const SERVICE = uuid16(0xfff0);
export const CONTROL = uuid16(0xfff1);
export const STATUS = uuid16(0xfff3);
export const INFO = uuid16(0xfff4);
export const WIFI_LIST = uuid16(0xfff5);
export const COMMAND = uuid16(0xfff6);

export const CMD_ABORT = 0x03;
export const CMD_REBOOT = 0x04;
export const CMD_STATUS = 0x05;
export const CMD_SCAN_WIFI = 0x09;
export const CMD_TRANSFER_BEGIN = 0x0a;
export const CMD_TRANSFER_CHUNK = 0x0b;
export const CMD_TRANSFER_COMMIT = 0x0c;

export const TRANSFER_WIFI = 1;
export const TRANSFER_INSTALL = 2;

export const MAX_WRITE = 48;
export const MAX_CHUNK = MAX_WRITE - 3;
export const MAX_TRANSFER = 552;
export const MAX_URL = 512;

export const FLAG_IDENTITY = 0x01;
export const FLAG_LAYOUT_OK = 0x02;
export const FLAG_PROTECTED = 0x04;
export const FLAG_VERIFIED = 0x08;

const INFO_SIZE = 40;
const STATUS_SIZE = 12;
const MIN_PROTOCOL = 4;
const MIN_FLASH = 8 * 1024 * 1024;
const NETCFG_OFFSET = 0x6bc000;
const RECOVERY_OFFSET = 0x6c0000;
const APP_OFFSETS = [0, 0x10000];
const SCAN_TIMEOUT_MS = 35000;
const JOIN_TIMEOUT_MS = 25000;
const INSTALL_TIMEOUT_MS = 10 * 60 * 1000;
const INSTALL_TICK_MS = 200;

export const State = Object.freeze({
  IDLE: 0,
  RECEIVING: 1,
  VERIFYING: 2,
  READY: 3,
  ERROR: 4,
  WIFI_CONNECTING: 5,
  WIFI_READY: 6,
  DOWNLOADING: 7,
});

const STATE_LABELS = [
  ['空闲', 'Idle'],
  ['接收中', 'Receiving'],
  ['校验中', 'Verifying'],
  ['安装完成', 'Installed'],
  ['出错', 'Error'],
  ['正在连接 Wi-Fi', 'Connecting to Wi-Fi'],
  ['Wi-Fi 已连接', 'Wi-Fi connected'],
  ['下载写入中', 'Downloading and installing'],
];

const ERROR_LABELS = [
  ['无', 'None'],
  ['命令或 Wi-Fi 失败', 'Command or Wi-Fi failed'],
  ['大小错误', 'Wrong size'],
  ['偏移错误', 'Wrong offset'],
  ['下载或写入失败', 'Download or write failed'],
  ['校验失败', 'Verification failed'],
  ['镜像无效', 'Invalid image'],
];

export function stateLabel(code) {
  const l = STATE_LABELS[code];
  return l ? tr(...l) : tr('未知', 'Unknown');
}

export function errorLabel(code) {
  const l = ERROR_LABELS[code];
  return l ? tr(...l) : tr(`错误 ${code}`, `error ${code}`);
}

export function installError(code) {
  const what = errorLabel(code);
  return new BleError(
      tr(`设备安装失败：${what}。请确认设备联网后重试`,
         `Install failed on the device: ${what}. Make sure the device is online and try again.`));
}

export function versionLabel(v) {
  return `${v >> 8}.${v & 0xff}`;
}

export function parseInfo(b) {
  if (!b || b.length < INFO_SIZE || fromUtf8(b.subarray(0, 4)) !== 'AISR') {
    throw new BleError(tr('这台设备没有可验证的安装器信息', 'This device has no installer info that can be verified'));
  }
  const snField = b.subarray(24, 37);
  const end = snField.indexOf(0);
  const flags = b[5];
  return {
    protocol: b[4],
    flags,
    recoveryVersion: u16(b, 6),
    flashSize: u32(b, 8),
    netcfgOffset: u32(b, 12),
    recoveryOffset: u32(b, 16),
    sn: String.fromCharCode(...(end < 0 ? snField : snField.subarray(0, end))),
    layoutOk: (flags & FLAG_LAYOUT_OK) !== 0,
    verified: (flags & FLAG_VERIFIED) !== 0,
  };
}

export function requireUsable(info) {
  if (info.protocol < MIN_PROTOCOL || !info.verified) {
    throw new BleError(
        tr('这台设备的安装器版本过旧，请先用数据线安装最新的小程序玩法安装器',
           'The installer on this device is out of date. Install the latest Play Installer with a USB cable first.'),
        'installer_old');
  }
  if (info.flashSize < MIN_FLASH) {
    throw new BleError(tr('设备闪存小于 8 MB', 'Device flash is smaller than 8 MB'));
  }
  if (info.netcfgOffset !== NETCFG_OFFSET || info.recoveryOffset !== RECOVERY_OFFSET) {
    throw new BleError(tr('安装器分区布局不受支持', 'Installer partition layout isn\'t supported'));
  }
  if (!info.layoutOk) {
    throw new BleError(
        tr('设备里的安装器不完整，请用数据线重新安装小程序玩法安装器',
           'The installer on the device is incomplete. Reinstall Play Installer with a USB cable.'),
        'installer_old');
  }
  return info;
}

// A record shorter than the status layout is no status: null.
export function parseStatus(b) {
  if (!b || b.length < STATUS_SIZE) return null;
  const received = u32(b, 4);
  const total = u32(b, 8);
  const percent = total === 0 ? 0 : Math.min(100, Math.max(0, Math.floor((received * 100) / total)));
  return {state: b[0], error: b[1], received, total, percent};
}

// One network, or null for the end of the list.
export function parseWifi(b) {
  if (!b || b.length === 0 || b[0] === 0xff) return null;
  if (b.length < 3) throw new BleError(tr('Wi-Fi 记录无效', 'Invalid Wi-Fi record'));
  const n = Math.min(b[2], b.length - 3);
  return {auth: b[0], open: b[0] === 0, rssi: (b[1] << 24) >> 24, ssid: fromUtf8(b.subarray(3, 3 + n))};
}

export function wifiPayload(ssid, password) {
  const s = utf8(ssid);
  const p = utf8(password || '');
  if (s.length < 1 || s.length > 32)
    throw new BleError(tr('Wi-Fi 名称需要 1–32 字节', 'Wi-Fi name must be 1–32 bytes'));
  if (p.length > 64) throw new BleError(tr('Wi-Fi 密码最多 64 字节', 'Wi-Fi password can be at most 64 bytes'));
  return concat(bytes(s.length, p.length), s, p);
}

export function installPayload(appOffset, size, sha256Hex, url) {
  if (!APP_OFFSETS.includes(appOffset)) throw new BleError(tr('安装偏移无效', 'Invalid install offset'));
  const text = String(url || '');
  if (!text.startsWith('https://')) throw new BleError(tr('安装地址必须是 HTTPS', 'Install address must be HTTPS'));
  const address = utf8(text);
  if (address.length > MAX_URL) throw new BleError(tr('安装地址过长', 'Install address is too long'));
  const digest = typeof sha256Hex === 'string' ? fromHex(sha256Hex) : new Uint8Array(0);
  if (digest.length !== 32) throw new BleError(tr('缺少 SHA-256', 'Missing SHA-256'));
  // Only the low 32 bits of the size fit the order.
  return concat(le32(appOffset), le32(Number(BigInt.asUintN(32, BigInt(Math.trunc(size))))), digest, address);
}

export function transferWrites(type, payload) {
  if (!payload || payload.length < 1 || payload.length > MAX_TRANSFER) {
    throw new BleError(tr('传输数据长度无效', 'Invalid transfer data length'));
  }
  const writes = [concat(bytes(CMD_TRANSFER_BEGIN, type), le16(payload.length))];
  for (let at = 0; at < payload.length; at += MAX_CHUNK) {
    writes.push(concat(bytes(CMD_TRANSFER_CHUNK), le16(at), payload.subarray(at, at + MAX_CHUNK)));
  }
  writes.push(bytes(CMD_TRANSFER_COMMIT));
  return writes;
}

const INSTALLER_NAME = new RegExp('^(?:AI-SOLVENAR-OTA-|SN)?([0-9a-fA-F]{12})$');

export function snFromName(name) {
  const m = INSTALLER_NAME.exec(String(name || '').trim());
  if (!m) return null;
  const sn = m[1].toLowerCase();
  return sn === '000000000000' || sn === 'ffffffffffff' ? null : sn;
}

export class RecoveryClient {
  constructor(conn) {
    this.conn = conn;
    this.info = null;
    this.status = null;
    this.listeners = new Set();
    this.networks = [];
    this.scanEnd = null;
  }

  async connect() {
    if (!this.conn.hasService(SERVICE)) {
      throw new BleError(tr('这台设备没有处于安装模式', 'This device isn\'t in install mode'));
    }
    const info = requireUsable(parseInfo(await this.conn.read(SERVICE, INFO)));
    await this.conn.subscribe(SERVICE, STATUS, (b) => {
      const s = parseStatus(b);
      if (s) this.publish(s);
    });
    await this.conn.subscribe(SERVICE, WIFI_LIST, (b) => this.heardNetwork(b));
    // The device told its first status before anyone listened.
    await this.refreshStatus();
    this.info = info;
    return info;
  }

  onStatus(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  publish(status) {
    this.status = status;
    for (const fn of [...this.listeners]) {
      try {
        fn(status);
      } catch {
        // One listener's fault is its own.
      }
    }
  }

  async refreshStatus() {
    const s = parseStatus(await this.conn.read(SERVICE, STATUS));
    if (!s) throw new BleError(tr('设备状态无效', 'Invalid device status'));
    this.publish(s);
    return s;
  }

  heardNetwork(b) {
    let network;
    try {
      network = parseWifi(b);
    } catch {
      return;
    }
    if (network) {
      this.networks.push(network);
    } else if (this.scanEnd) {
      this.scanEnd();
    }
  }

  async scanWifi() {
    this.networks = [];
    let end;
    const ended = new Promise((resolve) => {
      end = resolve;
    });
    this.scanEnd = end;
    try {
      await this.conn.write(SERVICE, COMMAND, bytes(CMD_SCAN_WIFI));
      await withTimeout(ended, SCAN_TIMEOUT_MS, tr('设备扫描 Wi-Fi 超时', 'Device timed out scanning for Wi-Fi'));
    } finally {
      if (this.scanEnd === end) this.scanEnd = null;
    }
    const best = new Map();
    for (const n of this.networks) {
      if (!n.ssid.trim()) continue;
      const seen = best.get(n.ssid);
      if (!seen || n.rssi > seen.rssi) best.set(n.ssid, n);
    }
    return [...best.values()].sort((a, b) => b.rssi - a.rssi);
  }

  async transfer(type, payload) {
    for (const w of transferWrites(type, payload)) await this.conn.write(SERVICE, COMMAND, w);
  }

  waitStatus(pred, ms) {
    return new Promise((resolve) => {
      const stop = this.onStatus((s) => {
        if (!pred(s)) return;
        finish(s);
      });
      const timer = setTimeout(() => finish(null), ms);
      function finish(s) {
        clearTimeout(timer);
        stop();
        resolve(s);
      }
    });
  }

  async joinWifi(ssid, password) {
    let payload = wifiPayload(ssid, password);
    password = null;
    const answer = this.waitStatus((s) => s.state === State.WIFI_READY || s.state === State.ERROR, JOIN_TIMEOUT_MS);
    try {
      await this.transfer(TRANSFER_WIFI, payload);
    } finally {
      payload.fill(0);
      payload = null;
    }
    const s = (await answer) || (await this.refreshStatus());
    if (s.state === State.WIFI_READY) return;
    if (s.state === State.ERROR) {
      throw new BleError(
          tr('设备没能连上这个 Wi-Fi。请检查密码，并确认是 2.4 GHz 网络',
             'The device couldn\'t connect to this Wi-Fi. Check the password and make sure it\'s a 2.4 GHz network.'));
    }
    throw new BleError(tr('等待设备连接 Wi-Fi 超时', 'Timed out waiting for the device to connect to Wi-Fi'));
  }

  // The order is checked before the device is asked anything, so a bad
  // plan never reaches it.
  async install(url, size, sha256, appOffset, onProgress = () => {}) {
    const payload = installPayload(appOffset, size, sha256, url);
    const now = await this.refreshStatus();
    if (![State.WIFI_READY, State.READY, State.ERROR].includes(now.state)) {
      throw new BleError(tr('设备还没有连上 Wi-Fi', 'The device isn\'t connected to Wi-Fi yet'));
    }
    const progress = (p) => {
      try {
        onProgress(p);
      } catch {
        // The page's fault does not stop the install.
      }
    };
    let started = false;
    let outcome = null;  // {done} | {disconnected} | {failed: code}
    const stop = this.onStatus((s) => {
      if (outcome) return;
      if (s.state === State.DOWNLOADING) {
        started = true;
        progress(s.percent);
      } else if (s.state === State.READY) {
        outcome = {done: true};
      } else if (s.state === State.ERROR && (started || s.error !== 0)) {
        outcome = {failed: s.error};
      }
    });
    try {
      await this.transfer(TRANSFER_INSTALL, payload);
      const deadline = Date.now() + INSTALL_TIMEOUT_MS;
      while (!outcome) {
        // After the start the device restarts into the new play and drops the link.
        if (!this.conn.connected) {
          outcome = started ? {done: true} : {disconnected: true};
          break;
        }
        if (Date.now() > deadline) {
          throw new BleError(tr('等待设备安装超时', 'Timed out waiting for the device to install'));
        }
        await sleep(INSTALL_TICK_MS);
      }
    } finally {
      stop();
    }
    if (outcome.done) {
      progress(100);
      return;
    }
    if (outcome.disconnected) {
      throw new BleError(tr('蓝牙连接已断开，安装没有开始', 'Bluetooth disconnected. The install didn\'t start.'));
    }
    throw installError(outcome.failed || 4);
  }

  async reboot() {
    try {
      await this.conn.write(SERVICE, CONTROL, bytes(CMD_REBOOT));
    } catch {
      // The device may drop the link before it answers.
    }
  }
}
