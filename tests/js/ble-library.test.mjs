// The Bluetooth library without a radio: naming and classifying devices,
// the byte helpers, and the bridge transport against a scripted bridge.

import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {createBridge} from '../../web/ble-bridge.js';
import {crc32} from '../../web/solvenar-ble/crypto.js';
import {blufi, classify, classifyConnected, displayName, Mode, MTU, protocolOf, PROTOCOLS, recovery, REQUEST_FILTERS, SERVICES, snOf, workcard} from '../../web/solvenar-ble/index.js';
import {BleError, fromHex, gattError, setLanguage, toBase64, utf8, withTimeout} from '../../web/solvenar-ble/util.js';

const [INSTALLER, BLUFI, CARD] = SERVICES;

before(() => setLanguage('en'));
after(() => setLanguage('zh'));

describe('classification', () => {
  it('puts advertisements into the three modes, services before names', () => {
    const cases = [
      // [name, services, mode]
      ['AI-SOLVENAR-OTA-A1B2C3D4E5F6', [], Mode.INSTALLER],
      ['A1B2C3D4E5F6', [], Mode.WORK_CARD],
      ['BLUFI_X', [], Mode.BLUFI],
      ['Phone', [], null],
      ['', [], null],
      ['Phone', [INSTALLER.toUpperCase(), CARD], Mode.INSTALLER],
      ['VRAN-5C0FFEE12345', [BLUFI], Mode.BLUFI],
      ['Phone', [CARD], Mode.WORK_CARD],
      ['AI-SOLVENAR-OTA-000000000000', [], null],
      ['AI-SOLVENAR-OTA-A1B2C3D4E5F', [], null],
      ['PLIM-CARD-5C0FFEE12346', [], Mode.WORK_CARD],
      // Where the rules overlap: a BluFi name counts as its service, any
      // service beats a name's hint, and a bare number hints at a card.
      ['BLUFI_X', [CARD], Mode.BLUFI],
      ['BLUFI_X', [INSTALLER], Mode.INSTALLER],
      ['AI-SOLVENAR-OTA-A1B2C3D4E5F6', [CARD], Mode.WORK_CARD],
      ['SNA1B2C3D4E5F6', [], Mode.WORK_CARD],
    ];
    for (const [name, uuids, mode] of cases) assert.equal(classify(name, uuids), mode, `${name} ${uuids}`);
  });

  it('reads serial numbers from names by each mode rule', () => {
    const cases = [
      // [mode, name, serial number]
      [Mode.INSTALLER, 'AI-SOLVENAR-OTA-A1B2C3D4E5F6', 'a1b2c3d4e5f6'],
      [Mode.INSTALLER, '  SNa1b2c3d4e5f6 ', 'a1b2c3d4e5f6'],
      [Mode.INSTALLER, 'a1b2c3d4e5f6', 'a1b2c3d4e5f6'],
      [Mode.INSTALLER, 'SN000000000000', null],
      [Mode.INSTALLER, 'ffffffffffff', null],
      [Mode.INSTALLER, 'AI-SOLVENAR-OTA-A1B2C3D4E5F6X', null],
      [Mode.WORK_CARD, 'sn-a1b2c3d4e5f6', 'A1B2C3D4E5F6'],
      [Mode.WORK_CARD, 'AI SOLVENAR__A1B2C3D4E5F6', 'A1B2C3D4E5F6'],
      [Mode.WORK_CARD, 'AI SOLVENARA1B2C3D4E5F6', null],
      [Mode.WORK_CARD, 'plim card 5c0ffee12346', '5C0FFEE12346'],
      [Mode.WORK_CARD, 'PLIMCARD-5C0FFEE12346', null],
      [Mode.WORK_CARD, '000000000000', '000000000000'],
      [Mode.WORK_CARD, 'VRAN-5C0FFEE12345-2', null],
      [Mode.BLUFI, 'BLUFI_A1B2C3D4E5F6', null],
    ];
    for (const [mode, name, sn] of cases) assert.equal(snOf(mode, name), sn, `${mode} ${name}`);
  });

  it('labels devices', () => {
    const cases = [
      ['BLUFI_Kitchen', Mode.BLUFI, null, 'Kitchen'],
      ['BLUFI_BrenSolvenar', Mode.BLUFI, null, 'Brenvik AI Solvenar'],
      ['', Mode.BLUFI, null, 'Brenvik AI Solvenar'],
      ['AI-SOLVENAR-OTA-A1B2C3D4E5F6', Mode.INSTALLER, 'A1B2C3D4E5F6', 'AI Solvenar A1B2C3D4E5F6'],
      ['', Mode.INSTALLER, null, 'AI Solvenar'],
      ['VRAN-5C0FFEE12345', Mode.WORK_CARD, '5C0FFEE12345', 'VRAN-5C0FFEE12345'],
    ];
    for (const [name, mode, sn, label] of cases) assert.equal(displayName(name, mode, sn), label, name);
  });

  it('classifies a connected device by its services, else by its name', () => {
    const conn = (name, services) => ({name, hasService: (u) => services.includes(u)});
    assert.equal(classifyConnected(conn('A1B2C3D4E5F6', [CARD, INSTALLER])), Mode.INSTALLER);
    assert.equal(classifyConnected(conn('x', [CARD, BLUFI])), Mode.BLUFI);
    assert.equal(classifyConnected(conn('A1B2C3D4E5F6', [])), Mode.WORK_CARD);
    assert.equal(classifyConnected(conn('Phone', [])), null);
    assert.equal(classifyConnected(conn('BLUFI_X', [CARD])), Mode.WORK_CARD);
  });

  it('asks a device chooser for the three services, the name prefixes and every hex digit', () => {
    assert.deepEqual(REQUEST_FILTERS.slice(0, 3), SERVICES.map((s) => ({services: [s]})));
    assert.deepEqual(
        REQUEST_FILTERS.slice(3, 10).map((f) => f.namePrefix),
        ['AI-SOLVENAR-OTA-', 'BLUFI_', 'PLIM', 'VRAN', 'AI SOLVENAR', 'AI-SOLVENAR', 'SN']);
    assert.equal(REQUEST_FILTERS.slice(10).map((f) => f.namePrefix).join(''), '0123456789ABCDEFabcdef');
  });

  it('describes each mode once, looked up by its mode, in a table nobody can change', () => {
    const modules = {[Mode.INSTALLER]: recovery, [Mode.BLUFI]: blufi, [Mode.WORK_CARD]: workcard};
    assert.deepEqual(PROTOCOLS.map((p) => p.mode), Object.values(Mode));
    for (const mode of Object.values(Mode)) {
      const p = protocolOf(mode);
      assert.equal(p.mode, mode);
      assert.equal(p.service, modules[mode].SERVICE, `${mode}: the service its own module speaks to`);
      assert.equal(p.mtu, MTU[mode], mode);
    }
    for (const unknown of [null, undefined, '', 'Installer', 'toString']) assert.equal(protocolOf(unknown), null);
    assert.throws(() => {
      PROTOCOLS[1].mtu = 517;
    }, TypeError);
    assert.throws(() => PROTOCOLS[2].namePrefixes.push('X'), TypeError);
    assert.throws(() => PROTOCOLS.pop(), TypeError);
  });
});

describe('helpers', () => {
  it('refuses bad hex and maps engine failures', () => {
    for (const bad of ['abc', 'zz', '0g']) assert.throws(() => fromHex(bad), {message: 'bad hex'});
    assert.deepEqual([...fromHex('00fF10')], [0, 255, 16]);

    const lost = gattError(new Error('GATT Server is disconnected. Cannot perform GATT operations.'));
    assert.equal(lost.code, 'disconnected');
    assert.equal(lost.message, 'Bluetooth disconnected');
    assert.equal(gattError(new Error('Device NOT CONNECTED')).code, 'disconnected');
    const other = gattError(new Error('GATT operation failed for unknown reason.'));
    assert.equal(other.code, undefined);
    assert.equal(other.message, 'Bluetooth operation failed: GATT operation failed for unknown reason.');
    const own = new BleError('x', 'timeout');
    assert.equal(gattError(own), own);
  });

  it('times out with a coded error and leaves nothing pending', async () => {
    await assert.rejects(withTimeout(new Promise(() => {}), 10, 'slow'), {message: 'slow', code: 'timeout'});
    assert.equal(await withTimeout(Promise.resolve(7), 10000, 'slow'), 7);
  });

  it('computes the CRC-32 of zlib', () => {
    assert.equal(crc32(utf8('123456789')), 0xcbf43926);
    assert.equal(crc32(new Uint8Array(0)), 0);
  });
});

// A bridge that answers each route through `routes[route](body)`; "events"
// answers are handed out one poll at a time from a queue the test fills.
function scriptedBridge(routes = {}) {
  const calls = [];
  const polls = [];
  const waiting = [];
  const realFetch = globalThis.fetch;
  const answer = (status, body) => ({
    ok: status === 200,
    status,
    statusText: status === 200 ? 'OK' : 'Bad Request',
    text: async () =>
        (body === undefined           ? '' :
             typeof body === 'string' ? body :
                                        JSON.stringify(body)),
  });
  globalThis.fetch = async (url, init) => {
    const route = url.replace('http://app/api/ble/', '');
    const body = init.body ? JSON.parse(init.body) : undefined;
    calls.push({route, body, token: init.headers['X-Plays-Token']});
    if (route === 'events') {
      const next = polls.length ? polls.shift() : await new Promise((resolve) => waiting.push(resolve));
      if (next instanceof Error) throw next;
      return answer(200, next);
    }
    const handler = routes[route];
    const [status, out] = handler ? await handler(body) : [200, {ok: true}];
    return answer(status, out);
  };
  return {
    bridge: createBridge({base: 'http://app', token: 'tok'}),
    calls,
    routeCalls: (route) => calls.filter((c) => c.route === route),
    poll(value) {
      if (waiting.length)
        waiting.shift()(value);
      else
        polls.push(value);
    },
    restore() {
      while (waiting.length) waiting.shift()({events: [], connected: false});
      globalThis.fetch = realFetch;
    },
  };
}

const CONNECTED = {
  conn: 7,
  name: 'AI-SOLVENAR-OTA-A1B2C3D4E5F6',
  mtu: 0,
  services: [INSTALLER.toUpperCase()]
};

// Runs `body` with a connection made through a scripted bridge.
async function withConnection(routes, body) {
  const s = scriptedBridge({connect: () => [200, CONNECTED], ...routes});
  try {
    await body(s, await s.bridge.connect('24:0A:C4:5E:11:01'));
  } finally {
    s.restore();
  }
}

function event(seq, text, char = 'c') {
  return {seq, service: 's', char, data: toBase64(utf8(text))};
}

async function settle(check, what) {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 5));
  assert.ok(check(), what);
}

describe('bridge transport', () => {
  it('maps the bridge failures to coded errors', async () => {
    const cases = [
      // [status, body, code, message]
      [400, {code: 'ble_unavailable', error: 'no adapter'}, 'unavailable', 'Bluetooth isn\'t available: no adapter'],
      [
        400, {code: 'ble_not_found', error: 'device not found; scan again'}, 'not_found',
        'Couldn\'t find this device. Search again.'
      ],
      [
        400, {code: 'ble_connect', error: 'connection timed out'}, 'connect',
        'Couldn\'t connect over Bluetooth. Move the device closer to the computer and try again.'
      ],
      [400, {code: 'ble_disconnected', error: 'bluetooth disconnected'}, 'disconnected', 'Bluetooth disconnected'],
      [400, {code: 'request', error: 'bad json'}, undefined, 'Bluetooth operation failed: bad json'],
      [404, '404 page not found', undefined, 'Bluetooth operation failed: 404 page not found'],
      [500, undefined, undefined, 'Bluetooth operation failed: Bad Request'],
    ];
    for (const [status, body, code, message] of cases) {
      const s = scriptedBridge({connect: () => [status, body]});
      try {
        const e = await s.bridge.connect('24:0A:C4:5E:11:01').then(() => null, (err) => err);
        assert.ok(e instanceof BleError, JSON.stringify(body));
        assert.equal(e.code, code, JSON.stringify(body));
        assert.equal(e.message, message);
      } finally {
        s.restore();
      }
    }
    const realFetch = globalThis.fetch;
    globalThis.fetch = async () => {
      throw new TypeError('fetch failed');
    };
    try {
      await assert.rejects(
          createBridge({base: 'http://app', token: 't'}).state(), {message: 'The Bluetooth service didn\'t answer'});
    } finally {
      globalThis.fetch = realFetch;
    }
  });

  it('sends a list of writes as one call and nothing for an empty list', async () => {
    await withConnection({}, async (s, conn) => {
      assert.equal(conn.mtu, 23);
      assert.ok(conn.hasService(INSTALLER));
      assert.deepEqual(s.calls[0], {route: 'connect', body: {id: '24:0A:C4:5E:11:01'}, token: 'tok'});
      await conn.writeMany('S', 'C', []);
      assert.equal(s.routeCalls('write').length, 0);
      const items = Array.from({length: 30}, (_, i) => Uint8Array.of(i, 255));
      await conn.writeMany('S', 'C', items);
      await conn.write('s', 'c', Uint8Array.of(1));
      assert.deepEqual(s.routeCalls('write').map((c) => c.body), [
        {conn: 7, service: 's', char: 'c', data: items.map(toBase64)},
        {conn: 7, service: 's', char: 'c', data: ['AQ==']},
      ]);
    });
  });

  it('ends on close without telling its owner, and refuses work after it', async () => {
    await withConnection({}, async (s, conn) => {
      let told = 0;
      conn.onDisconnect = () => told++;
      conn.close();
      conn.close();
      assert.equal(conn.connected, false);
      for (const op
               of [() => conn.read('s', 'c'), () => conn.write('s', 'c', Uint8Array.of(1)),
                  () => conn.writeMany('s', 'c', []), () => conn.subscribe('s', 'c', () => {})]) {
        await assert.rejects(op(), {code: 'disconnected', message: 'Bluetooth disconnected'});
      }
      assert.deepEqual(s.calls.map((c) => c.route), ['connect', 'close']);
      assert.deepEqual(s.routeCalls('close')[0].body, {conn: 7});
      assert.equal(told, 0);
    });
  });

  it('marks the link lost once, from a failed operation or from the pump', async () => {
    await withConnection(
        {read: () => [400, {code: 'ble_disconnected', error: 'bluetooth disconnected'}]}, async (s, conn) => {
          let told = 0;
          conn.onDisconnect = () => {
            told++;
            throw new Error('owner fault');
          };
          await conn.subscribe('s', 'c', () => {});
          await assert.rejects(conn.read('s', 'c'), {code: 'disconnected'});
          assert.equal(conn.connected, false);
          assert.equal(told, 1);
          s.poll({events: [], connected: false});
          await new Promise((r) => setTimeout(r, 20));
          assert.equal(told, 1);
          await assert.rejects(conn.read('s', 'c'), {code: 'disconnected'});
          assert.equal(s.routeCalls('read').length, 1);
        });
  });

  it('delivers notifications in order to every listener, whatever one of them does', async () => {
    await withConnection({}, async (s, conn) => {
      const heard = [];
      await conn.subscribe('S', 'C', (b) => {
        heard.push('a' + Buffer.from(b).toString());
        throw new Error('listener fault');
      });
      await conn.subscribe('s', 'c', (b) => heard.push('b' + Buffer.from(b).toString()));
      await conn.subscribe('s', 'other', (b) => heard.push('o' + Buffer.from(b).toString()));
      // One pump for all subscriptions; a subscribe call follows its listener.
      assert.deepEqual(s.calls.map((c) => c.route), ['connect', 'events', 'subscribe', 'subscribe', 'subscribe']);
      assert.deepEqual(s.routeCalls('events')[0].body, {conn: 7, after: 0, wait: 20});

      s.poll({events: [event(1, '1'), event(2, '2', 'other'), {...event(3, ''), data: null}], connected: true});
      await settle(() => s.routeCalls('events').length === 2, 'the next poll');
      assert.equal(s.routeCalls('events')[1].body.after, 3);
      // A failed poll is repeated with the same acknowledgement.
      s.poll(new TypeError('fetch failed'));
      await settle(() => s.routeCalls('events').length === 3, 'a retry after the failed poll');
      assert.equal(s.routeCalls('events')[2].body.after, 3);
      s.poll({events: [event(4, '4')], connected: false});
      await settle(() => !conn.connected, 'the link lost');
      assert.deepEqual(heard, ['a1', 'b1', 'o2', 'a', 'b', 'a4', 'b4']);
      await new Promise((r) => setTimeout(r, 20));
      assert.equal(s.routeCalls('events').length, 3, 'no poll after the link is lost');
    });
  });
});
