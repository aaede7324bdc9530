// The Bluetooth transport over the program's bridge ("/api/ble/"): the radio
// belongs to the back end, the page drives it through HTTP calls and gets
// notifications by long polling.

import {pageToken, TOKEN_HEADER} from './lib/api.js';
import {BleError, disconnectedError, fromBase64, normUuid, operationFailed, sleep, toBase64, tr} from './solvenar-ble/util.js';

const EVENTS_WAIT_S = 20;
const RETRY_MS = 500;
const DEFAULT_MTU = 23;

function mapError(code, message) {
  switch (code) {
    case 'ble_unavailable':
      return new BleError(tr(`蓝牙不可用：${message}`, `Bluetooth isn't available: ${message}`), 'unavailable');
    case 'ble_not_found':
      return new BleError(tr('没有找到这台设备，请重新搜索', 'Couldn\'t find this device. Search again.'), 'not_found');
    case 'ble_connect':
      return new BleError(
          tr('蓝牙连接失败，请让设备靠近电脑后重试',
             'Couldn\'t connect over Bluetooth. Move the device closer to the computer and try again.'),
          'connect');
    case 'ble_disconnected':
      return disconnectedError();
    default:
      return operationFailed(message);
  }
}

// Unparseable text counts as no data; the status decides success.
function parseAnswer(text) {
  try {
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

// One connection to a device through the bridge; it never comes back once
// lost or closed.
export class BridgeConnection {
  constructor(bridge, id, answer) {
    this.bridge = bridge;
    this.id = id;
    this.conn = answer.conn;
    this.name = answer.name || '';
    this.mtu = answer.mtu || DEFAULT_MTU;
    this.services = new Set((answer.services || []).map(normUuid));
    this.listeners = new Map();
    this.alive = true;
    this.after = 0;
    this.pumping = false;
    this.onDisconnect = null;
  }

  get connected() {
    return this.alive;
  }

  hasService(uuid) {
    return this.services.has(normUuid(uuid));
  }

  async call(route, body) {
    if (!this.alive) throw disconnectedError();
    try {
      return await this.bridge.call(route, {...body, conn: this.conn});
    } catch (e) {
      if (e.code === 'disconnected') this.lost();
      throw e;
    }
  }

  async read(service, char) {
    const answer = await this.call('read', {service: normUuid(service), char: normUuid(char)});
    return fromBase64(answer.data);
  }

  write(service, char, bytes) {
    return this.writeMany(service, char, [bytes]);
  }

  // The whole list goes in one call, so no other write lands between its items.
  async writeMany(service, char, list) {
    if (!this.alive) throw disconnectedError();
    if (list.length === 0) return;
    await this.call('write', {service: normUuid(service), char: normUuid(char), data: list.map(toBase64)});
  }

  async subscribe(service, char, fn) {
    if (!this.alive) throw disconnectedError();
    const key = normUuid(service) + '/' + normUuid(char);
    if (!this.listeners.has(key)) this.listeners.set(key, []);
    // In place before the device can notify.
    this.listeners.get(key).push(fn);
    if (!this.pumping) this.pump();
    await this.call('subscribe', {service: normUuid(service), char: normUuid(char)});
  }

  async pump() {
    this.pumping = true;
    try {
      while (this.alive) {
        let answer;
        try {
          answer = await this.bridge.call('events', {conn: this.conn, after: this.after, wait: EVENTS_WAIT_S});
        } catch {
          if (this.alive) await sleep(RETRY_MS);
          continue;
        }
        for (const ev of answer?.events || []) {
          if (ev.seq > this.after) this.after = ev.seq;
          this.deliver(normUuid(ev.service) + '/' + normUuid(ev.char), fromBase64(ev.data));
        }
        if (answer?.connected === false) this.lost();
      }
    } finally {
      this.pumping = false;
    }
  }

  deliver(key, data) {
    for (const fn of this.listeners.get(key) || []) {
      try {
        fn(data);
      } catch {
        // A listener's fault never reaches the transport or the other listeners.
      }
    }
  }

  lost() {
    if (!this.alive) return;
    this.alive = false;
    try {
      this.onDisconnect?.();
    } catch {
      // The owner's fault.
    }
  }

  close() {
    if (!this.alive) return;
    this.alive = false;
    this.bridge.call('close', {conn: this.conn}).catch(() => {});
  }
}

// A bridge client. In the page the defaults fit: same origin, the page's
// token. Elsewhere (tests, tools) give the program's address and token.
export function createBridge({base = '', token = null} = {}) {
  const bridge = {
    async call(route, body) {
      const headers = {[TOKEN_HEADER]: token ?? pageToken()};
      const init = {headers};
      if (body !== undefined) {
        init.method = 'POST';
        headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
      }
      let res;
      try {
        res = await fetch(base + '/api/ble/' + route, init);
      } catch {
        throw new BleError(tr('蓝牙服务没有响应', 'The Bluetooth service didn\'t answer'));
      }
      const text = await res.text();
      const data = parseAnswer(text);
      if (!res.ok) throw mapError(data?.code, data?.error || text || res.statusText);
      return data;
    },
    state: () => bridge.call('state'),
    scan: (seconds = 20) => bridge.call('scan', {seconds}),
    stopScan: () => bridge.call('scan/stop', {}),
    devices: () => bridge.call('devices'),
    async connect(id) {
      return new BridgeConnection(bridge, id, await bridge.call('connect', {id}));
    },
  };
  return bridge;
}

const pageBridge = createBridge();

export const {state, scan, stopScan, devices, connect} = pageBridge;
