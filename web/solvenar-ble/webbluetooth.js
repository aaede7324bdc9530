// The transport over the web engine's own Bluetooth, for a host page whose
// engine offers it. The desktop interface uses the bridge instead.

import {REQUEST_FILTERS, SERVICES} from './index.js';
import {BleError, gattError, normUuid, sleep, tr, withTimeout} from './util.js';

const CONNECT_TIMEOUT_MS = 15000;
const SETTLE_MS = 150;
const WRITE_TIMEOUT_MS = 10000;
// The engine negotiates the MTU without telling; the firmware takes 185.
const ENGINE_MTU = 185;

function engine() {
  return globalThis.navigator?.bluetooth;
}

export function supported() {
  return typeof engine()?.requestDevice === 'function';
}

export async function available() {
  if (!supported()) return false;
  try {
    return typeof engine().getAvailability === 'function' ? await engine().getAvailability() : true;
  } catch {
    return true;
  }
}

function unsupported() {
  return new BleError(
      tr('这个浏览器不支持蓝牙，请用电脑上的 Chrome 或 Edge',
         'This browser doesn\'t support Bluetooth. Use Chrome or Edge on a computer.'),
      'unsupported');
}

// Must run from a user's click.
export async function requestDevice() {
  if (!supported()) throw unsupported();
  try {
    return await engine().requestDevice({filters: REQUEST_FILTERS, optionalServices: SERVICES});
  } catch (e) {
    if (e && e.name === 'NotFoundError') throw new BleError(tr('没有选择设备', 'No device chosen'), 'cancelled');
    throw gattError(e);
  }
}

function shortId(uuid) {
  return uuid.slice(4, 8);
}

export class WebConnection {
  constructor(device) {
    this.device = device;
    this.name = device.name || '';
    this.mtu = 23;
    this.services = new Map();
    this.chars = new Map();
    this.queue = Promise.resolve();
    this.onDisconnect = null;
    this.server = null;
    this.closed = false;
    device.addEventListener('gattserverdisconnected', () => {
      // A link the owner closed ends quietly.
      if (this.closed) return;
      try {
        this.onDisconnect?.();
      } catch {
        // The owner's fault.
      }
    });
  }

  async open() {
    try {
      this.server = await withTimeout(
          this.device.gatt.connect(), CONNECT_TIMEOUT_MS,
          tr('蓝牙连接超时，请让设备靠近电脑',
             'Bluetooth connection timed out. Move the device closer to the computer.'));
      await sleep(SETTLE_MS);
      for (const uuid of SERVICES) {
        try {
          this.services.set(uuid, await this.server.getPrimaryService(uuid));
        } catch {
          // Not every device has every service.
        }
      }
      this.mtu = ENGINE_MTU;
    } catch (e) {
      this.close();
      throw gattError(e);
    }
    return this;
  }

  get connected() {
    return !!this.device.gatt?.connected;
  }

  hasService(uuid) {
    return this.services.has(normUuid(uuid));
  }

  async characteristic(service, char) {
    const key = normUuid(service) + '/' + normUuid(char);
    if (this.chars.has(key)) return this.chars.get(key);
    const s = this.services.get(normUuid(service));
    if (!s)
      throw new BleError(
          tr('设备缺少蓝牙服务', 'The device is missing a Bluetooth service') + ' ' + shortId(normUuid(service)));
    let c;
    try {
      c = await s.getCharacteristic(normUuid(char));
    } catch {
      throw new BleError(
          tr('设备缺少蓝牙特征', 'Device is missing Bluetooth characteristic') + ' ' + shortId(normUuid(char)));
    }
    this.chars.set(key, c);
    return c;
  }

  // The engine refuses overlapping operations: each waits for the one before.
  run(op) {
    const result = this.queue.then(op).catch((e) => {
      throw gattError(e);
    });
    this.queue = result.catch(() => {});
    return result;
  }

  read(service, char) {
    return this.run(async () => {
      const view = await (await this.characteristic(service, char)).readValue();
      return new Uint8Array(view.buffer.slice(view.byteOffset, view.byteOffset + view.byteLength));
    });
  }

  write(service, char, bytes) {
    return this.writeMany(service, char, [bytes]);
  }

  // The items go one after another as a single operation of the chain, so
  // no other caller's operation lands between them.
  writeMany(service, char, list) {
    return this.run(async () => {
      const c = await this.characteristic(service, char);
      for (const bytes of list) {
        const op =
            typeof c.writeValueWithResponse === 'function' ? c.writeValueWithResponse(bytes) : c.writeValue(bytes);
        await withTimeout(
            op, WRITE_TIMEOUT_MS,
            tr('蓝牙操作超时，请让设备靠近电脑',
               'Bluetooth operation timed out. Move the device closer to the computer.'));
      }
    });
  }

  subscribe(service, char, fn) {
    return this.run(async () => {
      const c = await this.characteristic(service, char);
      c.addEventListener('characteristicvaluechanged', (ev) => {
        const v = ev.target.value;
        fn(new Uint8Array(v.buffer.slice(v.byteOffset, v.byteOffset + v.byteLength)));
      });
      await c.startNotifications();
    });
  }

  close() {
    this.closed = true;
    try {
      if (this.connected) this.device.gatt.disconnect();
    } catch {
      // Already gone.
    }
  }
}

export function connect(device) {
  return new WebConnection(device).open();
}
