// The work card's GATT protocol: the card firmware shows a profile, an
// avatar, a full-screen picture and plays a boot tune; this client sends
// them as frames and waits for the card to confirm each exchange.

import {BleError, bytes, concat, le16, le32, tr, utf8, utf8Length} from './util.js';

export const SERVICE = '504c494d-4341-5244-0000-000000000000';
export const COMMAND = '504c494d-4341-5244-0000-000000000010';
export const NOTIFY = '504c494d-4341-5244-0000-000000000011';
export const IDENTITY = '504c494d-4341-5244-0000-000000000012';

export const VERSION = 0x01;
export const TYPE_FRAME = 0x00;
export const TYPE_CONFIG = 0x01;
export const TYPE_IMAGE = 0x02;
export const TYPE_SCORE = 0x03;

export const MAX_PAYLOAD = 256;
export const STREAM_CHUNK = 220;
export const MAX_SCORE = 0xffff;

export const STATUS_ACK = 0x00;
export const STATUS_DONE = 0x01;
export const STATUS_UNSUPPORTED = 0x18;

const STREAM_BEGIN = 0x00;
const STREAM_DATA = 0x01;
const STREAM_END = 0x02;

const DEFAULT_MTU = 23;
const MIN_CHUNK = 20;
const MAX_CHUNK = 240;
// A long transfer reports progress, and calls the transport, about this often.
const BATCHES = 50;

export const TIMEOUT_MS = Object.freeze({[TYPE_CONFIG]: 30000, [TYPE_IMAGE]: 45000, [TYPE_SCORE]: 30000});

const IDENTITY_SIZE = 72;
const IDENTITY_FORMAT = 1;
const FLAG_PROVISIONED = 0x01;

// What the card firmware keeps and shows; longer texts are refused by the card.
export const LIMITS = Object.freeze({
  nameBytes: 47,
  titleBytes: 47,
  introChars: 28,
  introBytes: 84,
  scoreBytes: 1024,
  volume: 100,
});

// Firmware that has no clock field, or refuses fields it does not know,
// still edits everything else.
const CLOCK_REFUSALS = [0x13, 0x14, STATUS_UNSUPPORTED];

const AVATAR_NAME = new RegExp('^[a-z0-9_-]{1,15}$');

const ACTIONS = [
  ['传输', 'Transfer'],
  ['资料同步', 'Profile sync'],
  ['图片', 'Image'],
  ['开机音乐', 'Startup music'],
];

const REASONS = {
  0x10: ['帧格式错误', 'bad frame format'],
  0x11: ['传输超时', 'transfer timed out'],
  0x12: ['操作时序错误', 'steps out of order'],
  0x13: ['内容解析失败', 'couldn\'t read the content'],
  0x14: ['没有有效字段', 'no valid fields'],
  0x15: ['数据过长', 'data too long'],
  0x16: ['设备存储失败', 'device couldn\'t save'],
  0x17: ['图片解码失败', 'couldn\'t decode the image'],
  0x18: ['设备不支持该操作', 'device doesn\'t support this'],
  0x19: ['图片格式不支持', 'image format not supported'],
  0x1a: ['图片数据不完整', 'image data incomplete'],
  0x1b: ['设备忙，请稍后重试', 'device busy, please try again later'],
  0x1c: ['设备未就绪，请重新连接后重试', 'device not ready, please reconnect and try again'],
  0x1d: ['头像名称无效或设备缺少对应资源', 'invalid avatar name, or the device is missing it'],
};

function hex2(v) {
  return (v & 0xff).toString(16).padStart(2, '0');
}

export function message(type, status) {
  const action = ACTIONS[type] ? tr(...ACTIONS[type]) : tr(`类型 0x${hex2(type)}`, `Type 0x${hex2(type)}`);
  const reason = REASONS[status] ? tr(...REASONS[status]) : tr(`状态 0x${hex2(status)}`, `status 0x${hex2(status)}`);
  return tr(`${action}失败：${reason}`, `${action} failed: ${reason}`);
}

export class WorkCardStatusError extends BleError {
  constructor(type, status) {
    super(message(type, status), 'workcard_status');
    this.name = 'WorkCardStatusError';
    this.type = type;
    this.status = status;
    // Another play has replaced what the card firmware shows.
    this.workspaceUnavailable = type === TYPE_CONFIG && status === STATUS_UNSUPPORTED;
  }
}

// "VRAN", "PLIM-CARD"/"PLIM CARD" or "AI-SOLVENAR"/"AI SOLVENAR", a separator,
// then the 12-digit serial number; or the number alone, optionally after "SN".
const PREFIXED = new RegExp('^(?:VRAN|PLIM[- ]CARD|AI[- ]SOLVENAR)[-_ ]+([0-9A-F]{12})$');
const BARE = new RegExp('^(?:SN)?[-_ ]*([0-9A-F]{12})$');

export function snFromName(name) {
  const n = String(name || '').trim().toUpperCase();
  const m = PREFIXED.exec(n) || BARE.exec(n);
  return m ? m[1] : null;
}

// Zero bytes dropped, white space trimmed.
function textField(b) {
  return String.fromCharCode(...b.filter((v) => v !== 0)).trim();
}

const NOT_HEX = new RegExp('[^0-9A-F]', 'g');

export function parseIdentity(b) {
  if (!b || b.length < IDENTITY_SIZE || b[0] !== IDENTITY_FORMAT) {
    throw new BleError(tr('设备身份信息格式不受支持', 'Device identity format isn\'t supported'));
  }
  const sn = textField(b.subarray(2, 26)).toUpperCase().replace(NOT_HEX, '');
  if (sn.length !== 12) throw new BleError(tr('设备身份中缺少有效 SN', 'Device identity has no valid SN'));
  return {provisioned: (b[1] & FLAG_PROVISIONED) !== 0, sn, hardware: textField(b.subarray(58, 66))};
}

export function frame(type, payload) {
  if (payload.length > MAX_PAYLOAD) {
    throw new BleError(tr(`单帧数据不能超过 ${MAX_PAYLOAD} 字节`, `A frame can't be over ${MAX_PAYLOAD} bytes`));
  }
  return concat(bytes(VERSION, type), le16(payload.length), payload);
}

// BEGIN with the total, the content in DATA frames, END.
export function streamFrames(type, data) {
  if (type !== TYPE_IMAGE && type !== TYPE_SCORE) {
    throw new BleError(tr(`不支持的数据流类型 ${type}`, `Unsupported stream type ${type}`));
  }
  if (type === TYPE_SCORE && data.length > MAX_SCORE) {
    throw new BleError(tr('文件超过 65535 字节', 'File is over 65535 bytes'));
  }
  const total = type === TYPE_IMAGE ? le32(data.length) : le16(data.length);
  const frames = [frame(type, concat(bytes(STREAM_BEGIN), total))];
  for (let at = 0; at < data.length; at += STREAM_CHUNK) {
    frames.push(frame(type, concat(bytes(STREAM_DATA), data.subarray(at, at + STREAM_CHUNK))));
  }
  frames.push(frame(type, bytes(STREAM_END)));
  return frames;
}

export function chunkSize(mtu) {
  return Math.max(MIN_CHUNK, Math.min(mtu - 3, MAX_CHUNK));
}

// A piece never spans two frames: the card reassembles frame by frame.
export function pieces(frames, mtu) {
  const size = chunkSize(mtu || DEFAULT_MTU);
  const out = [];
  for (const f of frames) {
    for (let at = 0; at < f.length; at += size) out.push(f.subarray(at, at + size));
  }
  return out;
}

// The card keeps no time zone: it is given the wall clock as if it were UTC.
export function localTime(now = new Date()) {
  return Math.floor(now.getTime() / 1000) - now.getTimezoneOffset() * 60;
}

// The text settings of a profile, trimmed and within what the card keeps.
// The PLIM edition shows a name only.
export function profileConfig({name = '', title = '', intro = ''}, plim = false) {
  const n = String(name).trim();
  if (!n || utf8Length(n) > LIMITS.nameBytes) {
    throw new BleError(tr('名字有点长，请缩短后再试', 'The name is a bit long. Please shorten it'));
  }
  if (plim) return {name: n};
  const t = String(title).trim();
  const i = String(intro).trim();
  if (!t || !i || utf8Length(t) > LIMITS.titleBytes || [...i].length > LIMITS.introChars ||
      utf8Length(i) > LIMITS.introBytes) {
    throw new BleError(
        tr('职业和个人介绍不能为空，职业最多 47 字节，介绍最多 28 个字符',
           'Job title and intro can\'t be empty. Job title up to 47 bytes, intro up to 28 characters'));
  }
  return {nickname: n, title: t, intro: i};
}

export function settingsConfig(sleepMin, volume) {
  if (!Number.isInteger(sleepMin) || sleepMin < 0 || !Number.isInteger(volume) || volume < 0 ||
      volume > LIMITS.volume) {
    throw new BleError(tr(
        '息屏时间需为非负整数，音量为 0–100', 'Screen-off time must be a whole number of 0 or more, and volume 0–100'));
  }
  return {sleep_min: sleepMin, volume};
}

function timedOut() {
  return new BleError(tr('等待设备确认超时', 'Timed out waiting for the device to confirm'), 'timeout');
}

export class WorkCardClient {
  constructor(conn) {
    this.conn = conn;
    this.replies = [];
    this.wake = null;
    this.busy = Promise.resolve();
    this.timeSyncSupported = false;
  }

  async connect(advertisedName) {
    if (!this.conn.hasService(SERVICE)) {
      throw new BleError(tr('没有识别到索维纳功能', 'Solvenar features not found on this device'), 'workcard_missing');
    }
    await this.conn.subscribe(SERVICE, NOTIFY, (b) => {
      this.replies.push(b);
      if (this.wake) this.wake();
    });
    let identity;
    try {
      identity = parseIdentity(await this.conn.read(SERVICE, IDENTITY));
    } catch {
      // Older firmware has no identity record; its name carries the number.
      const sn = snFromName(advertisedName) || snFromName(this.conn.name);
      if (!sn) throw new BleError(tr('没有读到设备 SN，请重新连接', 'Couldn\'t read the device SN. Please reconnect.'));
      identity = {provisioned: false, sn, hardware: ''};
    }
    try {
      await this.sendConfig({time: localTime(new Date())});
      this.timeSyncSupported = true;
    } catch (e) {
      if (!(e instanceof WorkCardStatusError && CLOCK_REFUSALS.includes(e.status))) throw e;
    }
    return identity;
  }

  sendConfig(object, onProgress) {
    const payload = utf8(JSON.stringify(object));
    if (payload.length > MAX_PAYLOAD) {
      return Promise.reject(new BleError(tr('文本配置超过 256 字节', 'Text settings are over 256 bytes')));
    }
    return this.exchange(TYPE_CONFIG, [frame(TYPE_CONFIG, payload)], TIMEOUT_MS[TYPE_CONFIG], onProgress);
  }

  sendPlimAvatar(name) {
    if (typeof name !== 'string' || !AVATAR_NAME.test(name)) {
      return Promise.reject(new BleError(tr('请选择有效的头像', 'Please choose a valid avatar')));
    }
    return this.sendConfig({avatar_name: name});
  }

  async sendAvatar(png, onProgress) {
    await this.sendConfig({img_mode: 'avatar'});
    await this.sendStream(TYPE_IMAGE, png, onProgress);
  }

  // The PLIM edition has no mode switch: every picture it takes is full screen.
  async sendFullscreen(jpeg, legacyPlim, onProgress) {
    if (!legacyPlim) await this.sendConfig({img_mode: 'fullscreen'});
    await this.sendStream(TYPE_IMAGE, jpeg, onProgress);
  }

  sendScore(rtttl, onProgress) {
    return this.sendStream(TYPE_SCORE, utf8(String(rtttl).trim()), onProgress);
  }

  sendStream(type, data, onProgress) {
    let frames;
    try {
      frames = streamFrames(type, data);
    } catch (e) {
      return Promise.reject(e);
    }
    return this.exchange(type, frames, TIMEOUT_MS[type], onProgress);
  }

  // One exchange at a time: a second waits for the first to settle.
  exchange(type, frames, timeout, onProgress) {
    const run = this.busy.then(() => this.run(type, frames, timeout, onProgress));
    this.busy = run.catch(() => {});
    return run;
  }

  async run(type, frames, timeout, onProgress) {
    // A late reply of an earlier exchange never answers this one.
    this.replies = [];
    const list = pieces(frames, this.conn.mtu);
    const step = Math.max(1, Math.floor(list.length / BATCHES));
    const report = (f) => {
      try {
        onProgress?.(f);
      } catch {
        // The page's fault does not stop the transfer.
      }
    };
    report(0);
    for (let at = 0; at < list.length; at += step) {
      await this.conn.writeMany(SERVICE, COMMAND, list.slice(at, at + step));
      report(Math.min(at + step, list.length) / list.length);
    }
    return this.answer(type, timeout);
  }

  // Replies are examined in order of arrival; the time runs from the end of the writes.
  async answer(type, timeout) {
    let expired = false;
    const timer = setTimeout(() => {
      expired = true;
      if (this.wake) this.wake();
    }, timeout);
    try {
      for (;;) {
        while (this.replies.length) {
          const r = this.replies.shift();
          if (r.length < 2 || (r[0] !== type && r[0] !== TYPE_FRAME)) continue;
          if (r[1] === STATUS_ACK) continue;
          if (r[1] === STATUS_DONE) return;
          throw new WorkCardStatusError(r[0], r[1]);
        }
        if (expired) throw timedOut();
        await new Promise((resolve) => {
          this.wake = resolve;
        });
        this.wake = null;
      }
    } finally {
      clearTimeout(timer);
      this.wake = null;
    }
  }
}
