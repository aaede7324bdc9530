// The Web Bluetooth transport against a scripted engine: operations never
// overlap, failures come out as the library's errors, and only a link the
// owner did not close is reported lost.

import assert from 'node:assert/strict';
import {after, afterEach, before, describe, it} from 'node:test';

import {SERVICES} from '../../web/solvenar-ble/index.js';
import {setLanguage} from '../../web/solvenar-ble/util.js';
import {available, connect, requestDevice, supported} from '../../web/solvenar-ble/webbluetooth.js';

const [INSTALLER] = SERVICES;
const STATUS = '0000fff3-0000-1000-8000-00805f9b34fb';

before(() => setLanguage('en'));
after(() => setLanguage('zh'));

const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
function setEngine(bluetooth) {
  Object.defineProperty(globalThis, 'navigator', {configurable: true, value: {bluetooth}});
}
afterEach(() => {
  if (saved)
    Object.defineProperty(globalThis, 'navigator', saved);
  else
    delete globalThis.navigator;
});

// A device with the installer service and one characteristic; every GATT
// call takes a few milliseconds and fails if another is running.
function fakeDevice({failFirstRead = false} = {}) {
  const log = [];
  let busy = false;
  const listeners = {};
  const valueListeners = [];
  let reads = 0;
  const gattOp = async (what, result) => {
    if (!device.gatt.connected) throw new Error('GATT Server is disconnected. Cannot perform GATT operations.');
    if (busy) throw new Error('GATT operation already in progress.');
    busy = true;
    log.push(what);
    await new Promise((r) => setTimeout(r, 3));
    busy = false;
    return result();
  };
  const characteristic = {
    readValue: () => gattOp(
        'read',
        () => {
          if (failFirstRead && reads++ === 0) throw new Error('GATT operation failed for unknown reason.');
          return new DataView(Uint8Array.of(9, 8, 7, 6).buffer, 1, 2);
        }),
    writeValueWithResponse: (b) => gattOp('write ' + b[0], () => undefined),
    startNotifications: () => gattOp('notify', () => undefined),
    addEventListener: (name, fn) => valueListeners.push(fn),
  };
  const device = {
    name: 'AI-SOLVENAR-OTA-A1B2C3D4E5F6',
    gatt: {
      connected: false,
      async connect() {
        this.connected = true;
        return {
          getPrimaryService: async (uuid) => {
            if (uuid !== INSTALLER) throw new Error('No Services matching UUID found in Device.');
            return {
              getCharacteristic: async (c) => {
                if (c !== STATUS) throw new Error('No Characteristics matching UUID found in Service.');
                return characteristic;
              },
            };
          },
        };
      },
      disconnect() {
        this.connected = false;
        for (const fn of listeners.gattserverdisconnected || []) fn();
      },
    },
    addEventListener: (name, fn) => (listeners[name] ||= []).push(fn),
  };
  return {
    device,
    log,
    notify: (bytes) => valueListeners.forEach((fn) => fn({target: {value: new DataView(bytes.buffer)}})),
    drop: () => device.gatt.disconnect(),
  };
}

describe('web bluetooth transport', () => {
  it('runs one operation at a time and keeps going after a failure', async () => {
    const d = fakeDevice({failFirstRead: true});
    const conn = await connect(d.device);
    assert.equal(conn.mtu, 185);
    assert.ok(conn.connected && conn.hasService(INSTALLER.toUpperCase()) && !conn.hasService(SERVICES[1]));
    const heard = [];
    const ops = [
      conn.read(INSTALLER, STATUS),
      conn.write(INSTALLER, STATUS, Uint8Array.of(1)),
      conn.writeMany(INSTALLER, STATUS, [Uint8Array.of(2), Uint8Array.of(3)]),
      conn.subscribe(INSTALLER, STATUS, (b) => heard.push([...b])),
      conn.read(INSTALLER, STATUS),
    ];
    const results = await Promise.allSettled(ops);
    assert.equal(results[0].reason.message, 'Bluetooth operation failed: GATT operation failed for unknown reason.');
    assert.deepEqual([...results[4].value], [8, 7]);
    assert.deepEqual(d.log, ['read', 'write 1', 'write 2', 'write 3', 'notify', 'read']);
    d.notify(Uint8Array.of(3, 0));
    assert.deepEqual(heard, [[3, 0]]);
  });

  it('names what the device lacks by its 16-bit id', async () => {
    const conn = await connect(fakeDevice().device);
    await assert.rejects(conn.read(SERVICES[2], STATUS), {message: 'The device is missing a Bluetooth service 494d'});
    await assert.rejects(
        conn.read(INSTALLER, '0000fff4-0000-1000-8000-00805f9b34fb'),
        {message: 'Device is missing Bluetooth characteristic fff4'});
  });

  it('tells the owner about a dropped link but not about its own close', async () => {
    const dropped = fakeDevice();
    const a = await connect(dropped.device);
    let told = 0;
    a.onDisconnect = () => told++;
    dropped.drop();
    assert.equal(told, 1);
    assert.equal(a.connected, false);
    await assert.rejects(a.read(INSTALLER, STATUS), {code: 'disconnected'});

    const closed = fakeDevice();
    const b = await connect(closed.device);
    b.onDisconnect = () => told++;
    b.close();
    assert.equal(told, 1);
    assert.equal(b.connected, false);
  });

  it('asks the engine for a device, or says why it cannot', async () => {
    setEngine(undefined);
    assert.equal(supported(), false);
    assert.equal(await available(), false);
    await assert.rejects(requestDevice(), {code: 'unsupported'});

    let asked;
    setEngine({
      requestDevice: async (options) => {
        asked = options;
        throw Object.assign(new Error('User cancelled the requestDevice() chooser.'), {name: 'NotFoundError'});
      },
      getAvailability: async () => {
        throw new Error('blocked');
      },
    });
    assert.equal(supported(), true);
    assert.equal(await available(), true);
    await assert.rejects(requestDevice(), {code: 'cancelled', message: 'No device chosen'});
    assert.deepEqual(asked.optionalServices, SERVICES);
    assert.equal(asked.filters.length, 32);
  });
});
