// The installer client over an in-process transport: what it accepts from
// the device, the exact writes it sends, and how the device's answers end
// an install or a Wi-Fi join.

import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {COMMAND, CONTROL, INFO, installPayload, parseStatus, RecoveryClient, SERVICE, State, STATUS, transferWrites, WIFI_LIST,} from '../../web/solvenar-ble/recovery.js';
import {concat, hex, setLanguage, utf8} from '../../web/solvenar-ble/util.js';

before(() => setLanguage('en'));
after(() => setLanguage('zh'));

function le32(v) {
  return Uint8Array.of(v, v >>> 8, v >>> 16, v >>> 24);
}

function info({
  magic = 'AISR',
  protocol = 4,
  flags = 0x0b,
  version = 0x0103,
  flash = 8 * 1024 * 1024,
  netcfg = 0x6bc000,
  recovery = 0x6c0000,
  sn = 'a1b2c3d4e5f6',
  length = 40,
} = {}) {
  const b = new Uint8Array(40);
  b.set(utf8(magic), 0);
  b[4] = protocol;
  b[5] = flags;
  b[6] = version & 0xff;
  b[7] = version >> 8;
  b.set(le32(flash), 8);
  b.set(le32(netcfg), 12);
  b.set(le32(recovery), 16);
  b.set(utf8(sn).subarray(0, 13), 24);
  return b.subarray(0, length);
}

function status(state, error = 0, received = 0, total = 0) {
  return concat(Uint8Array.of(state, error, 0, 0), le32(received), le32(total));
}

// A transport to one installer whose answers the test scripts: `onWrite`
// may notify (before the write resolves, as a fast device does) or throw.
class FakeConn {
  constructor({services = [SERVICE], infoBytes = info(), state = status(State.WIFI_READY)} = {}) {
    this.name = 'AI-SOLVENAR-OTA-A1B2C3D4E5F6';
    this.mtu = 23;
    this.connected = true;
    this.services = services;
    this.values = {[INFO]: infoBytes, [STATUS]: state};
    this.sent = [];  // ['read'|'write'|'subscribe', char, bytes]
    this.listeners = {};
    this.onWrite = () => {};
  }
  hasService(u) {
    return this.services.includes(u);
  }
  async read(s, c) {
    this.sent.push(['read', c]);
    return this.values[c];
  }
  async write(s, c, bytes) {
    this.sent.push(['write', c, hex(bytes)]);
    await this.onWrite(c, bytes);
  }
  async writeMany(s, c, list) {
    for (const b of list) await this.write(s, c, b);
  }
  async subscribe(s, c, fn) {
    this.sent.push(['subscribe', c]);
    (this.listeners[c] ||= []).push(fn);
  }
  notify(c, bytes) {
    this.values[c === STATUS ? STATUS : 'none'] = bytes;
    for (const fn of this.listeners[c] || []) fn(bytes);
  }
  writes() {
    return this.sent.filter((s) => s[0] === 'write').map((s) => s[2]);
  }
  close() {
    this.connected = false;
  }
}

async function connected(options) {
  const conn = new FakeConn(options);
  const client = new RecoveryClient(conn);
  await client.connect();
  conn.sent.length = 0;
  return {conn, client};
}

const SHA = 'ab'.repeat(32);
const URL = 'https://plays.example/files/firmware/100/r1/firmware.bin';

describe('installer info', () => {
  it('accepts only a verified protocol-4 installer with the supported layout', async () => {
    const unverifiable = 'This device has no installer info that can be verified';
    const old =
        'The installer on this device is out of date. Install the latest Play Installer with a USB cable first.';
    const layout = 'Installer partition layout isn\'t supported';
    const cases = [
      // [what, connection options, message, code]
      ['no installer service', {services: []}, 'This device isn\'t in install mode', undefined],
      ['39 bytes', {infoBytes: info({length: 39})}, unverifiable, undefined],
      ['another magic', {infoBytes: info({magic: 'AISX'})}, unverifiable, undefined],
      ['protocol 3', {infoBytes: info({protocol: 3})}, old, 'installer_old'],
      ['not verified', {infoBytes: info({flags: 0x03})}, old, 'installer_old'],
      ['4 MiB flash', {infoBytes: info({flash: 4 * 1024 * 1024})}, 'Device flash is smaller than 8 MB', undefined],
      ['network offset', {infoBytes: info({netcfg: 0x6bd000})}, layout, undefined],
      ['installer offset', {infoBytes: info({recovery: 0x6d0000})}, layout, undefined],
      [
        'layout incomplete', {infoBytes: info({flags: 0x09})},
        'The installer on the device is incomplete. Reinstall Play Installer with a USB cable.', 'installer_old'
      ],
      ['old and small', {infoBytes: info({protocol: 2, flash: 1})}, old, 'installer_old'],
    ];
    for (const [what, options, message, code] of cases) {
      const conn = new FakeConn(options);
      const e = await new RecoveryClient(conn).connect().then(() => null, (err) => err);
      assert.ok(e, what);
      assert.equal(e.message, message, what);
      assert.equal(e.code, code, what);
      assert.deepEqual(conn.sent.filter((s) => s[0] !== 'read'), [], `${what}: nothing after a refusal`);
    }
  });

  it('reads the record, listens, then reads the status the device told before', async () => {
    const conn = new FakeConn({infoBytes: info({sn: 'A1B2C3D4E5F6XY', version: 0x020a, flash: 16 << 20})});
    const client = new RecoveryClient(conn);
    const got = await client.connect();
    assert.equal(got.sn, 'A1B2C3D4E5F6X', 'no zero byte: all 13 characters');
    assert.equal(got.recoveryVersion, 0x020a);
    assert.equal(got.flashSize, 16 << 20);
    assert.ok(got.verified && got.layoutOk);
    assert.deepEqual(conn.sent, [['read', INFO], ['subscribe', STATUS], ['subscribe', WIFI_LIST], ['read', STATUS]]);
    assert.equal(client.status.state, State.WIFI_READY);
    assert.equal((await new RecoveryClient(new FakeConn()).connect()).sn, 'a1b2c3d4e5f6');
  });
});

describe('records and transfers', () => {
  it('computes the status percentage within 0 to 100', () => {
    const cases = [[0, 0, 0], [50, 200, 25], [199, 200, 99], [300, 200, 100], [0xffffffff, 0xffffffff, 100]];
    for (const [received, total, percent] of cases) {
      assert.equal(parseStatus(status(State.DOWNLOADING, 0, received, total)).percent, percent, `${received}/${total}`);
    }
    assert.equal(parseStatus(status(7).subarray(0, 11)), null);
  });

  it('splits a payload into begin, 45-byte chunks at their offsets and commit', () => {
    const payload = Uint8Array.from({length: 46}, (_, i) => i);
    assert.deepEqual(transferWrites(2, payload).map(hex), [
      '0a022e00',
      '0b0000' + hex(payload.subarray(0, 45)),
      '0b2d00' +
          '2d',
      '0c',
    ]);
    const largest = transferWrites(2, new Uint8Array(552));
    assert.equal(largest.length, 15);
    assert.ok(largest.every((w) => w.length <= 48));
    assert.equal(hex(largest[13].subarray(0, 3)), '0b1c02');  // 12 * 45 = 540
  });

  it('lays out the install order', () => {
    const p = installPayload(0x10000, 2 ** 32 + 300 * 1024, SHA.toUpperCase(), URL);
    assert.equal(
        hex(p.subarray(0, 8)),
        '00000100' +
            '00b00400');
    assert.equal(hex(p.subarray(8, 40)), SHA);
    assert.equal(Buffer.from(p.subarray(40)).toString(), URL);
    assert.equal(
        installPayload(
            0, 5, SHA,
            'https://' +
                'a'.repeat(504))
            .length,
        552);
  });
});

describe('install', () => {
  it('refuses a bad order before anything reaches the device', async () => {
    const cases = [
      // [what, offset, sha256, url, message]
      ['offset 0x8000', 0x8000, SHA, URL, 'Invalid install offset'],
      ['offset 1', 1, SHA, URL, 'Invalid install offset'],
      ['http address', 0, SHA, 'http://plays.example/f.bin', 'Install address must be HTTPS'],
      [
        '513-byte address', 0, SHA,
        'https://' +
            'a'.repeat(505),
        'Install address is too long'
      ],
      ['31-byte digest', 0, SHA.slice(2), URL, 'Missing SHA-256'],
      ['no digest', 0, '', URL, 'Missing SHA-256'],
      ['not hexadecimal', 0, 'zz'.repeat(32), URL, 'bad hex'],
    ];
    for (const [what, offset, sha, url, message] of cases) {
      const {conn, client} = await connected();
      await assert.rejects(client.install(url, 1000, sha, offset), {message}, what);
      assert.deepEqual(conn.sent, [], what);
    }
    const {conn, client} = await connected({state: status(State.WIFI_CONNECTING)});
    await assert.rejects(client.install(URL, 1000, SHA, 0), {message: 'The device isn\'t connected to Wi-Fi yet'});
    assert.deepEqual(conn.writes(), []);
  });

  // The device's answers after the order's commit, as notifications or a
  // dropped link, and the install's outcome.
  const DOWNLOADING = status(State.DOWNLOADING, 0, 150, 300);
  const verifyFailed =
      'Install failed on the device: Verification failed. Make sure the device is online and try again.';
  const downloadFailed =
      'Install failed on the device: Download or write failed. Make sure the device is online and try again.';
  const outcomes = [
    // [what, the device's steps, outcome (null: installed), progress reported]
    ['installed', [DOWNLOADING, status(State.VERIFYING), status(State.READY)], null, [50, 100]],
    [
      'a stale error before the start is no answer', [status(State.ERROR, 0), DOWNLOADING, status(State.READY)], null,
      [50, 100]
    ],
    ['verification failed', [DOWNLOADING, status(State.ERROR, 5)], verifyFailed, [50]],
    ['an error without a code after the start', [DOWNLOADING, status(State.ERROR, 0)], downloadFailed, [50]],
    [
      'refused at once', [status(State.ERROR, 3)],
      'Install failed on the device: Wrong offset. Make sure the device is online and try again.', []
    ],
    ['link dropped after the start', [DOWNLOADING, 'drop'], null, [50, 100]],
    ['link dropped before the start', ['drop'], 'Bluetooth disconnected. The install didn\'t start.', []],
    [
      'a status split in two is no status',
      [status(State.ERROR, 5).subarray(0, 6), status(State.ERROR, 5).subarray(6), DOWNLOADING, status(State.READY)],
      null, [50, 100]
    ],
    ['the first answer later than the next', [status(State.READY), DOWNLOADING, status(State.ERROR, 5)], null, [100]],
  ];

  it('ends as the device answers, even when it answers before the commit returns', async () => {
    for (const [what, steps, failure, progress] of outcomes) {
      const {conn, client} = await connected();
      conn.onWrite = (c, b) => {
        if (c !== COMMAND || b[0] !== 0x0c) return;
        for (const step of steps) {
          if (step === 'drop')
            conn.close();
          else
            conn.notify(STATUS, step);
        }
      };
      const seen = [];
      const done = client.install(URL, 300, SHA, 0x10000, (p) => seen.push(p));
      if (failure)
        await assert.rejects(done, {message: failure}, what);
      else
        await done;
      assert.deepEqual(seen, progress, what);
      const writes = conn.writes();
      assert.equal(
          writes[0],
          '0a02' +
              '6000',
          what);  // 40 + 56 address bytes
      assert.equal(writes.at(-1), '0c', what);
      assert.equal(client.listeners.size, 0, `${what}: the watcher is gone`);
    }
  });

  it('passes a refused write through and stops the transfer', async () => {
    const {conn, client} = await connected();
    let n = 0;
    conn.onWrite = () => {
      if (++n === 2) throw Object.assign(new Error('Bluetooth operation failed: ATT 0x07'), {code: undefined});
    };
    await assert.rejects(client.install(URL, 300, SHA, 0), {message: 'Bluetooth operation failed: ATT 0x07'});
    assert.equal(conn.writes().length, 2);
    assert.equal(client.listeners.size, 0);
  });
});

describe('Wi-Fi', () => {
  function network(rssi, ssid, auth = 3) {
    const s = utf8(ssid);
    return concat(Uint8Array.of(auth, rssi & 0xff, s.length), s);
  }

  it('lists each network once at its strongest, dropping blank names and bad records', async () => {
    const {conn, client} = await connected();
    conn.onWrite = (c, b) => {
      assert.equal(hex(b), '09');
      for (const n
               of [network(-70, 'Lab'), network(-80, 'Guest', 0), network(-50, 'Lab'), network(-40, '   '),
                   Uint8Array.of(3, 1), network(-50, 'Lab', 4),
                   concat(Uint8Array.of(3, -60 & 0xff, 10), utf8('Cut'))]) {
        conn.notify(WIFI_LIST, n);
      }
      conn.notify(WIFI_LIST, Uint8Array.of(0xff));
    };
    const list = await client.scanWifi();
    assert.deepEqual(
        list.map((n) => [n.ssid, n.rssi, n.auth, n.open]),
        [['Lab', -50, 3, false], ['Cut', -60, 3, false], ['Guest', -80, 0, true]]);
  });

  it('joins, or says why not', async () => {
    const cases = [
      // [ssid, password, the device's answer, message (null: joined), writes sent]
      ['Solvenar Lab', 'plays-lab-2024', State.WIFI_READY, null, 3],
      ['Guest', '', State.WIFI_READY, null, 3],
      [
        'Neighbour', 'wrong', State.ERROR,
        'The device couldn\'t connect to this Wi-Fi. Check the password and make sure it\'s a 2.4 GHz network.', 3
      ],
      ['x'.repeat(33), '', State.WIFI_READY, 'Wi-Fi name must be 1–32 bytes', 0],
      ['', '', State.WIFI_READY, 'Wi-Fi name must be 1–32 bytes', 0],
      ['Lab', 'p'.repeat(65), State.WIFI_READY, 'Wi-Fi password can be at most 64 bytes', 0],
    ];
    for (const [ssid, password, answer, message, writes] of cases) {
      const {conn, client} = await connected({state: status(State.IDLE)});
      conn.onWrite = (c, b) => {
        if (b[0] !== 0x0c) return;
        conn.notify(STATUS, status(State.WIFI_CONNECTING));
        conn.notify(STATUS, status(answer, answer === State.ERROR ? 1 : 0));
      };
      const join = client.joinWifi(ssid, password);
      if (message)
        await assert.rejects(join, {message}, ssid);
      else
        await join;
      assert.equal(conn.writes().length, writes, ssid);
      if (writes) {
        const p = utf8(ssid).length + utf8(password).length + 2;
        assert.equal(
            conn.writes()[1],
            '0b0000' + hex(concat(Uint8Array.of(utf8(ssid).length, utf8(password).length), utf8(ssid), utf8(password))),
            ssid);
        assert.equal(conn.writes()[0], '0a01' + hex(Uint8Array.of(p, 0)), ssid);
      }
    }
  });

  it('asks for a reboot on the control point and forgives a dropped answer', async () => {
    const {conn, client} = await connected();
    conn.onWrite = () => {
      throw new Error('disconnected');
    };
    await client.reboot();
    assert.deepEqual(conn.sent, [['write', CONTROL, '04']]);
  });
});
