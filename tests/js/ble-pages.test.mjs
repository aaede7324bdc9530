// Unit tests of the Bluetooth screens' rules: the saved-devices store, when
// Bluetooth is offered, when scanning runs and what it asks of the bridge,
// and the one connection at a time that the device pages share.

import '../../web/pages/blufi.js'; // its record fails a setup whose link is lost

import assert from 'node:assert/strict';
import {afterEach, beforeEach, describe, it} from 'node:test';

import {BL, bleConnect, bleDisconnect, bleProblem, loadSaved, nearbyFrom, onBleDrop, onBleLost, rememberDevice, SAVED_KEY, SAVED_MAX, scanWanted, syncScanning, withSaved,} from '../../web/lib/ble-session.js';
import {S} from '../../web/lib/state.js';
import {toolSections} from '../../web/pages/tools.js';
import {wirelessButton, wiSteps} from '../../web/pages/wireless.js';
import * as library from '../../web/solvenar-ble/index.js';

// A local storage stand-in.
function memoryStore(text) {
  const data = new Map(text === undefined ? [] : [[SAVED_KEY, text]]);
  return {getItem: (k) => (data.has(k) ? data.get(k) : null), setItem: (k, v) => data.set(k, String(v))};
}

beforeEach(() => {
  S.lang = 'en';
});

describe('saved Bluetooth devices', () => {
  it('reads anything unreadable as no devices', () => {
    for (const text of [undefined, '', 'not json', '{"id":"x"}', 'null', '42']) {
      assert.deepEqual(loadSaved(memoryStore(text)), [], String(text));
    }
    // Entries without an id are dropped, the others kept as stored.
    assert.deepEqual(loadSaved(memoryStore('[{"name":"x"},null,{"id":"A","name":"a"}]')), [{id: 'A', name: 'a'}]);
  });

  it('merges a meeting into the old entry and puts it first', () => {
    const weather = {zh: '天气', en: 'Weather'};
    const a = {id: 'A', name: 'AI Solvenar A1B2', sn: 'a1b2', mode: 'installer', at: 2, wifi: 'Lab', play: weather};
    const old = [{id: 'B', name: 'Card', sn: '5c0ffee12345', mode: 'workcard', at: 1}, a];
    const clock = {zh: '时钟', en: 'Clock'};
    const cases = [
      // [what this meeting says, what changes in A's entry besides "at"]
      [{id: 'A', mode: 'installer'}, {}],
      [{id: 'A', name: 'New', sn: 'ffff', mode: 'installer', wifi: 'Guest'}, {name: 'New', sn: 'ffff', wifi: 'Guest'}],
      [{id: 'A', mode: 'installer', play: clock}, {play: clock}],
    ];
    for (const [info, change] of cases) {
      const list = withSaved(old, info, 9);
      assert.deepEqual(list[0], {...a, at: 9, ...change}, JSON.stringify(info));
      assert.deepEqual(list.map((d) => d.id), ['A', 'B']);
    }
    // A device never met before, without a name, gets the product's.
    assert.deepEqual(withSaved(old, {id: 'C', mode: 'blufi'}, 9), [
      {id: 'C', name: 'AI Solvenar', sn: '', mode: 'blufi', at: 9},
      ...old,
    ]);
    // The stored text keeps the documented key order.
    const store = memoryStore();
    rememberDevice({id: 'A', name: 'n', sn: 's', mode: 'installer', wifi: 'w'}, store, 5);
    assert.equal(store.getItem(SAVED_KEY), '[{"id":"A","name":"n","sn":"s","mode":"installer","at":5,"wifi":"w"}]');
  });

  it('keeps the newest sixteen', () => {
    const twenty = Array.from({length: 20}, (_, i) => ({id: 'D' + i, name: 'd', sn: '', mode: 'workcard', at: i}));
    const store = memoryStore(JSON.stringify(twenty));
    rememberDevice({id: 'NEW', mode: 'blufi'}, store, 100);
    const list = loadSaved(store);
    assert.equal(list.length, SAVED_MAX);
    assert.deepEqual(list.slice(0, 3).map((d) => d.id), ['NEW', 'D0', 'D1']);
    assert.equal(list.at(-1).id, 'D14');
  });
});

describe('offering Bluetooth', () => {
  afterEach(() => {
    S.server = null;
    BL.state = null;
  });

  it('offers the Bluetooth tools and the wireless install only with a radio that works, and says why not', () => {
    const lamp = {slug: 'lamp', title: {zh: '台灯', en: 'Lamp'}, ready: true};
    const radios = [
      // [what the program says of its radio ("/api/ble/state"), why Bluetooth is off ('' when offered)]
      ['not asked yet', null, ''],
      ['no radio in the build', {supported: false, ready: false, scanning: false}, 'Needs Bluetooth'],
      [
        'a radio that fails to enable',
        {supported: true, ready: false, scanning: false, error: 'BlueZ (org.bluez) is not running'},
        'BlueZ (org.bluez) is not running',
      ],
      ['a radio that works', {supported: true, ready: true, scanning: false}, ''],
    ];
    for (const [what, radio, why] of radios) {
      S.server = {ble: true};
      BL.state = radio;
      assert.equal(bleProblem(), why, what);
      // The three tool rows that need Bluetooth are off with the reason as their pill.
      const rows = toolSections(S.server, radio);
      const off = [...rows.matchAll(/id="tool-(\w+)" disabled>.*?<span class="status-pill grey why">([^<]*)</g)];
      assert.deepEqual(off.map((m) => m[2]), why ? [why, why, why] : [], what);
      // The play's wireless install button is off and described by the reason.
      const button = wirelessButton(lamp);
      assert.equal(/<button[^>]* disabled aria-describedby="wireless-why"/.test(button), !!why, what);
      assert.equal(button.includes(`<span class="status-pill grey why" id="wireless-why">${why}</span>`), !!why, what);
    }
    // A program without the bridge offers no wireless install at all.
    S.server = {ble: false};
    assert.equal(bleProblem(), 'Needs Bluetooth');
    assert.equal(wirelessButton(lamp), '');
    // The reason is in the interface's language.
    S.lang = 'zh';
    assert.equal(bleProblem({ble: true}, {supported: false}), '需要蓝牙');
  });
});

describe('scanning', () => {
  const route = (name, extra = {}) => ({name, ...extra});

  it('is wanted on the Device tab, the BluFi choice and the wireless dialog without an installer', () => {
    const base = {libReady: true, ble: true, route: route('device'), modal: null, blufiStage: 'pick', inst: null};
    const cases = [
      [{}, true],
      [{libReady: false}, false],
      [{ble: false}, false],
      [{route: route('device', {id: 'installer'})}, false],
      [{route: route('tools', {tool: 'blufi'})}, true],
      [{route: route('tools', {tool: 'blufi'}), blufiStage: 'wifi'}, false],
      [{route: route('tools', {tool: null})}, false],
      [{route: route('library')}, false],
      [{route: route('play'), modal: 'wireless'}, true],
      [{route: route('play'), modal: 'wireless', inst: {connecting: true}}, false],
      [{route: route('play'), modal: 'wireless', inst: {connected: true}}, false],
      [{route: route('play'), modal: 'wireless', inst: {connected: false, connecting: false}}, true],
    ];
    for (const [change, want] of cases) assert.equal(scanWanted({...base, ...change}), want, JSON.stringify(change));
  });

  // A bridge that records its calls and answers as told; timers run by hand.
  function fixture() {
    const calls = [];
    const bridge = {
      scanFails: null,
      listFails: false,
      heard: [],
      async scan(seconds) {
        calls.push(['scan', seconds]);
        if (bridge.scanFails) throw new Error(bridge.scanFails);
      },
      async devices() {
        calls.push(['devices']);
        if (bridge.listFails) throw new Error('gone');
        return {scanning: true, devices: bridge.heard};
      },
      async stopScan() {
        calls.push(['stop']);
      },
    };
    const intervals = new Map();
    let next = 1;
    const timers = {
      setInterval(fn, ms) {
        intervals.set(next, {fn, ms});
        return next++;
      },
      clearInterval(id) {
        intervals.delete(id);
      },
    };
    const bl = {nearby: [], scanning: false, error: '', scanTimer: null, listTimer: null, scanGen: 0};
    let changes = 0;
    const deps = {
      bridge,
      timers,
      nearby: (devices) => nearbyFrom(devices, library),
      changed: () => changes++,
    };
    const settle = () => new Promise((r) => setImmediate(r));
    const tick = async (ms) => {
      for (const t of [...intervals.values()])
        if (t.ms === ms) t.fn();
      await settle();
    };
    return {calls, bridge, bl, deps, intervals, settle, tick, changes: () => changes};
  }

  it('scans and lists at once, renews both on their periods, and stops once', async () => {
    const f = fixture();
    f.bridge.heard = [
      {id: '24:0A:C4:5E:11:01', name: 'AI-SOLVENAR-OTA-A1B2C3D4E5F6', rssi: -52, services: []},
      {id: '11:22:33:44:55:66', name: 'Headphones', rssi: -40, services: []},
      {id: '24:0A:C4:5E:11:02', name: 'BLUFI_BrenSolvenar', rssi: -61, services: []},
    ];
    syncScanning(f.bl, true, f.deps);
    await f.settle();
    assert.deepEqual(f.calls, [['scan', 30], ['devices']]);
    assert.deepEqual([...f.intervals.values()].map((t) => t.ms).sort((a, b) => a - b), [1200, 20000]);
    // Devices that speak none of the protocols are left out.
    assert.deepEqual(f.bl.nearby, [
      {
        id: '24:0A:C4:5E:11:01',
        name: 'AI-SOLVENAR-OTA-A1B2C3D4E5F6',
        rssi: -52,
        mode: 'installer',
        sn: 'a1b2c3d4e5f6',
        label: 'AI Solvenar A1B2C3D4E5F6',
      },
      {
        id: '24:0A:C4:5E:11:02',
        name: 'BLUFI_BrenSolvenar',
        rssi: -61,
        mode: 'blufi',
        sn: '',
        label: 'Brenvik AI Solvenar'
      },
    ]);
    assert.equal(f.bl.scanning, true);

    // Wanted again while running: nothing new.
    syncScanning(f.bl, true, f.deps);
    await f.tick(1200);
    await f.tick(20000);
    assert.deepEqual(f.calls.slice(2), [['devices'], ['scan', 30]]);

    f.calls.length = 0;
    syncScanning(f.bl, false, f.deps);
    syncScanning(f.bl, false, f.deps);
    await f.settle();
    assert.deepEqual(f.calls, [['stop']]);
    assert.equal(f.intervals.size, 0);
    assert.deepEqual([f.bl.scanTimer, f.bl.listTimer, f.bl.scanning], [null, null, false]);

    // Coming back starts over with an immediate scan and list.
    syncScanning(f.bl, true, f.deps);
    await f.settle();
    assert.deepEqual(f.calls, [['stop'], ['scan', 30], ['devices']]);
  });

  it('keeps its timers through failures: a failed scan is the error, a failed list keeps the list', async () => {
    const f = fixture();
    f.bridge.heard = [{id: 'X', name: 'VRAN-5C0FFEE12345', rssi: -58, services: []}];
    syncScanning(f.bl, true, f.deps);
    await f.settle();
    assert.equal(f.bl.nearby.length, 1);

    f.bridge.scanFails = 'Bluetooth isn\'t available: no adapter';
    f.bridge.listFails = true;
    await f.tick(20000);
    await f.tick(1200);
    assert.equal(f.bl.error, 'Bluetooth isn\'t available: no adapter');
    assert.equal(f.bl.scanning, false);
    assert.deepEqual(f.bl.nearby.map((d) => d.id), ['X']);
    assert.equal(f.intervals.size, 2);

    // A scan that works again clears the error.
    f.bridge.scanFails = null;
    await f.tick(20000);
    assert.equal(f.bl.error, '');
  });

  it('drops answers that arrive after scanning stopped', async () => {
    const f = fixture();
    let answer;
    f.bridge.devices = async () => {
      await new Promise((r) => {
        answer = r;
      });
      return {scanning: true, devices: [{id: 'X', name: 'VRAN-5C0FFEE12345', rssi: -58}]};
    };
    syncScanning(f.bl, true, f.deps);
    syncScanning(f.bl, false, f.deps);
    answer();
    await f.settle();
    assert.deepEqual([f.bl.nearby, f.bl.scanning], [[], false]);
  });
});

describe('one connection at a time', () => {
  // A stand-in for the Bluetooth library whose bridge hands out connections
  // with the given services and MTU.
  let made;
  beforeEach(() => {
    made = [];
    globalThis.SolvenarBle = {
      ...library,
      bridge: {
        async connect(id) {
          const services = id.startsWith('blufi') ? [library.SERVICES[1]] : [];
          const conn = {
            id,
            name: '',
            mtu: 517,
            connected: true,
            closed: false,
            onDisconnect: null,
            hasService: (u) => services.includes(u),
            close() {
              this.closed = true;
              this.connected = false;
            },
          };
          made.push(conn);
          return conn;
        },
      },
    };
  });
  afterEach(() => {
    bleDisconnect();
    delete globalThis.SolvenarBle;
  });

  it('closes the open connection first, telling the drop handlers, and caps the MTU for Wi-Fi setup', async () => {
    const dropped = [];
    onBleDrop((c) => dropped.push(c.id));
    const card = await bleConnect('card-1', 'workcard');
    assert.equal(BL.conn, card);
    assert.equal(card.mode, 'workcard', 'the listed mode stands when the services do not tell');
    assert.equal(card.mtu, 517);

    BL.wifi.sel = 'Lab';
    const blufi = await bleConnect('blufi-1', 'workcard');
    assert.equal(card.closed, true);
    assert.deepEqual(dropped, ['card-1']);
    assert.equal(blufi.mode, 'blufi', 'the services decide');
    assert.equal(blufi.mtu, 128);
    assert.equal(BL.wifi.sel, '', 'each connection starts with a fresh Wi-Fi picker');

    // Two connects asked at once are made one after the other.
    const [a, b] = await Promise.all([bleConnect('card-2', 'workcard'), bleConnect('card-3', 'workcard')]);
    assert.deepEqual([a.closed, b.closed, BL.conn.id], [true, false, 'card-3']);
    assert.deepEqual(dropped, ['card-1', 'blufi-1', 'card-2']);
  });

  it('forgets a lost link and tells the lost handlers; a BluFi setup under way fails', async () => {
    const lost = [];
    onBleLost((c) => lost.push(c.id));
    const conn = await bleConnect('blufi-2', 'blufi');
    BL.blufi = {...BL.blufi, stage: 'provisioning', conn, client: {}};
    conn.connected = false;
    conn.onDisconnect();
    assert.equal(BL.conn, null);
    assert.deepEqual(lost, ['blufi-2']);
    assert.deepEqual([BL.blufi.stage, BL.blufi.error], ['failure', 'Bluetooth disconnected']);
  });
});

describe('wireless install steps', () => {
  it('marks the steps before the current phase done', () => {
    const states = (phase, failedAt) => wiSteps(phase, failedAt).map((s) => s.state).join(' ');
    assert.equal(states('sending'), 'done active todo');
    assert.equal(states('installing'), 'done done active');
    assert.equal(states('done'), 'done done done');
    assert.equal(states('failed', 'sending'), 'done failed todo');
    assert.equal(states('failed', 'installing'), 'done done failed');
  });
});
