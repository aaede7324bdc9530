// The work-card client over an in-process transport: how frames are cut
// into writes, which replies end an exchange, the time limits, and what
// connecting reads and sends.

import assert from 'node:assert/strict';
import {after, before, describe, it, mock} from 'node:test';

import {concat, hex, setLanguage, utf8} from '../../web/solvenar-ble/util.js';
import {chunkSize, COMMAND, frame, IDENTITY, localTime, message, NOTIFY, parseIdentity, profileConfig, SERVICE, settingsConfig, streamFrames, TYPE_CONFIG, TYPE_IMAGE, TYPE_SCORE, WorkCardClient, WorkCardStatusError,} from '../../web/solvenar-ble/workcard.js';

before(() => setLanguage('en'));
after(() => setLanguage('zh'));

function identity({format = 1, flags = 1, serial = 'A1B2C3D4E5F6', hardware = 'SOLV-C3', length = 72} = {}) {
  const b = new Uint8Array(Math.max(length, 72));
  b[0] = format;
  b[1] = flags;
  b.set(utf8(serial).subarray(0, 24), 2);
  b.set(utf8(hardware).subarray(0, 8), 58);
  return b.subarray(0, length);
}

// A transport to one card. Pieces are put back together into frames (a
// piece that runs past its frame fails the test); each whole frame is handed
// to `answer`, whose replies are notified before the write resolves, as a
// fast card does. By default the card confirms text settings and streams.
class FakeConn {
  constructor({services = [SERVICE], identityBytes = identity(), mtu = 247, name = 'VRAN-5C0FFEE12345'} = {}) {
    this.name = name;
    this.mtu = mtu;
    this.connected = true;
    this.services = services;
    this.identityBytes = identityBytes;
    this.calls = [];   // ['read'|'subscribe', char] or ['write', number of pieces]
    this.frames = [];  // whole frames, in order
    this.rx = [];
    this.listeners = [];
    this.answer = (f) => defaultAnswer(f);
    this.beforeWrite = async () => {};
  }
  hasService(u) {
    return this.services.includes(u);
  }
  async read(s, c) {
    this.calls.push(['read', c]);
    if (c !== IDENTITY || !this.identityBytes) throw new Error('no such characteristic');
    return this.identityBytes;
  }
  async writeMany(s, c, list) {
    assert.equal(c, COMMAND);
    this.calls.push(['write', list.length]);
    await this.beforeWrite(list);
    for (const piece of list) {
      assert.ok(piece.length <= chunkSize(this.mtu), 'piece within the chunk size');
      this.rx.push(...piece);
      const need = this.rx.length >= 4 ? 4 + (this.rx[2] | (this.rx[3] << 8)) : Infinity;
      assert.ok(this.rx.length <= need, 'a piece spans two frames');
      if (this.rx.length === need) {
        const f = Uint8Array.from(this.rx);
        this.rx = [];
        this.frames.push(f);
        for (const r of this.answer(f) || []) this.notify(r);
      }
    }
  }
  async subscribe(s, c, fn) {
    this.calls.push(['subscribe', c]);
    this.listeners.push(fn);
  }
  notify(r) {
    for (const fn of this.listeners) fn(Uint8Array.from(r));
  }
  writes() {
    return this.calls.filter((c) => c[0] === 'write');
  }
  configs() {
    return this.frames.filter((f) => f[1] === TYPE_CONFIG).map((f) => JSON.parse(Buffer.from(f.subarray(4))));
  }
  close() {
    this.connected = false;
  }
}

function defaultAnswer(f) {
  const type = f[1];
  if (type === TYPE_CONFIG) return [[type, 0x01]];
  if (f[4] === 0x00) return [[type, 0x00]];
  if (f[4] === 0x02) return [[type, 0x01]];
  return [];
}

async function connected(options) {
  const conn = new FakeConn(options);
  const client = new WorkCardClient(conn);
  await client.connect();
  conn.calls.length = 0;
  conn.frames.length = 0;
  return {conn, client};
}

function failure(promise) {
  return promise.then(() => assert.fail('expected a failure'), (e) => e);
}

describe('frames and pieces', () => {
  it('sizes pieces from the MTU between 20 and 240 bytes', () => {
    const cases = [[0, 20], [23, 20], [24, 21], [100, 97], [242, 239], [243, 240], [247, 240], [517, 240]];
    for (const [mtu, size] of cases) assert.equal(chunkSize(mtu), size, `MTU ${mtu}`);
  });

  it('lays out frames and streams, refusing what the format cannot carry', () => {
    assert.equal(hex(frame(TYPE_CONFIG, utf8('{}'))), '010102007b7d');
    assert.equal(frame(TYPE_CONFIG, new Uint8Array(256)).length, 260);
    const score = streamFrames(TYPE_SCORE, utf8('a:'));
    assert.deepEqual(score.map(hex), [
      '0103030000' +
          '0200',
      '01030300' +
          '01613a',
      '0103010002'
    ]);
    const image = streamFrames(TYPE_IMAGE, new Uint8Array(0x010203));
    assert.equal(
        hex(image[0]),
        '0102050000' +
            '03020100');
    assert.equal(streamFrames(TYPE_SCORE, new Uint8Array(65535)).length, 2 + Math.ceil(65535 / 220));
    const cases = [
      [() => frame(TYPE_CONFIG, new Uint8Array(257)), 'A frame can\'t be over 256 bytes'],
      [() => streamFrames(TYPE_SCORE, new Uint8Array(65536)), 'File is over 65535 bytes'],
      [() => streamFrames(TYPE_CONFIG, new Uint8Array(4)), 'Unsupported stream type 1'],
    ];
    for (const [call, text] of cases) assert.throws(call, {message: text});
  });

  it('sends the 45,152-byte avatar as 208 one-piece frames in batches of 4, reporting each batch', async () => {
    const {conn, client} = await connected({mtu: 247});
    const png = Uint8Array.from({length: 45152}, (_, i) => i * 7);
    const progress = [];
    await client.sendAvatar(png, (f) => progress.push(f));
    const stream = conn.frames.filter((f) => f[1] === TYPE_IMAGE);
    assert.equal(stream.length, 208);
    const data = stream.filter((f) => f[4] === 0x01);
    assert.equal(data.length, 206);
    assert.equal(data[205].length, 4 + 1 + 52);
    assert.deepEqual(concat(...data.map((f) => f.subarray(5))), png);
    // The mode switch is one write, then 208 pieces in 52 batches.
    assert.deepEqual(conn.writes().map((w) => w[1]), [1, ...Array(52).fill(4)]);
    assert.equal(progress[0], 0);
    assert.equal(progress.at(-1), 1);
    assert.equal(progress.length, 53);
    assert.ok(progress.every((p, i) => i === 0 || p > progress[i - 1]), 'progress only grows');
  });

  it('cuts frames at a small MTU without a piece spanning two frames', async () => {
    const {conn, client} = await connected({mtu: 23});
    await client.sendScore(
        '  x:d=4,o=5,b=120:' +
        'c,'.repeat(150) + 'c  ');
    // 317 bytes of tune; a full DATA frame is 225 bytes: eleven pieces of 20 and one of 5.
    assert.deepEqual(conn.frames.map((f) => f.length), [4 + 3, 225, 4 + 1 + 97, 5]);
    assert.deepEqual(conn.writes().map((w) => w[1]), Array(1 + 12 + 6 + 1).fill(1));
    assert.equal(
        Buffer.from(concat(...conn.frames.slice(1, 3).map((f) => f.subarray(5)))).toString(),
        'x:d=4,o=5,b=120:' +
            'c,'.repeat(150) + 'c');
  });
});

describe('what the client sends', () => {
  it('sends text settings of 256 bytes and refuses 257 before writing', async () => {
    const {conn, client} = await connected();
    const fill = (n) => ({nickname: 'x'.repeat(n - '{"nickname":""}'.length)});
    await client.sendConfig(fill(256));
    assert.equal(conn.frames[0].length, 260);
    const e = await failure(client.sendConfig(fill(257)));
    assert.equal(e.message, 'Text settings are over 256 bytes');
    assert.equal(conn.frames.length, 1);
  });

  it('checks built-in avatar names before sending', async () => {
    const {conn, client} = await connected();
    await client.sendPlimAvatar('avatar-01');
    await client.sendPlimAvatar(
        'a_b-' +
        'c'.repeat(11));
    for (const bad of ['Avatar-01', 'a'.repeat(16), '', 'avatar 01', 'avatar.01', null]) {
      const e = await failure(client.sendPlimAvatar(bad));
      assert.equal(e.message, 'Please choose a valid avatar', String(bad));
    }
    assert.deepEqual(conn.configs(), [{avatar_name: 'avatar-01'}, {avatar_name: 'a_b-ccccccccccc'}]);
  });

  it('switches the image slot on the card edition only, and trims the tune', async () => {
    const {conn, client} = await connected();
    const picture = new Uint8Array(300);
    await client.sendAvatar(picture);
    await client.sendFullscreen(picture, false);
    await client.sendFullscreen(picture, true);
    await client.sendScore(' \n a: \t');
    const kinds = conn.frames.map(
        (f) => f[1] === TYPE_CONFIG ? JSON.parse(Buffer.from(f.subarray(4))).img_mode : `${f[1]}:${f[4]}`);
    const image = ['2:0', '2:1', '2:1', '2:2'];
    assert.deepEqual(kinds, ['avatar', ...image, 'fullscreen', ...image, ...image, '3:0', '3:1', '3:2']);
    assert.equal(
        hex(conn.frames.at(-2)),
        '01030300' +
            '01613a');
  });

  it('builds profile and settings objects within the card limits', () => {
    const zh28 = '探'.repeat(28);
    const ok = [
      [{name: ' Brenvik ', title: ' Maker ', intro: zh28}, false, {nickname: 'Brenvik', title: 'Maker', intro: zh28}],
      [
        {name: 'n'.repeat(47), title: 't'.repeat(47), intro: 'i'}, false,
        {nickname: 'n'.repeat(47), title: 't'.repeat(47), intro: 'i'}
      ],
      [{name: 'PlimWork', title: '', intro: ''}, true, {name: 'PlimWork'}],
    ];
    for (const [fields, plim, want] of ok) assert.deepEqual(profileConfig(fields, plim), want);
    const longName = 'The name is a bit long. Please shorten it';
    const badCard = 'Job title and intro can\'t be empty. Job title up to 47 bytes, intro up to 28 characters';
    const bad = [
      [{name: '  ', title: 'a', intro: 'b'}, false, longName],
      [{name: '名'.repeat(16), title: 'a', intro: 'b'}, true, longName],  // 48 bytes
      [{name: 'n', title: '', intro: 'b'}, false, badCard],
      [{name: 'n', title: 't'.repeat(48), intro: 'b'}, false, badCard],
      [{name: 'n', title: 't', intro: zh28 + '探'}, false, badCard],
      [{name: 'n', title: 't', intro: '😀'.repeat(22)}, false, badCard],  // 22 characters, 88 bytes
    ];
    for (const [fields, plim, text] of bad) assert.throws(() => profileConfig(fields, plim), {message: text});

    assert.deepEqual(settingsConfig(0, 100), {sleep_min: 0, volume: 100});
    for (const [sleep, volume] of [[-1, 50], [1.5, 50], [5, 101], [5, -1], ['5', 50]]) {
      assert.throws(
          () => settingsConfig(sleep, volume), {message: new RegExp('^Screen-off time')}, `${sleep} ${volume}`);
    }
  });

  it('gives the card the wall clock as seconds', () => {
    const at = (ms, offsetMin) => ({getTime: () => ms, getTimezoneOffset: () => offsetMin});
    assert.equal(localTime(at(1700000000999, -480)), 1700000000 + 8 * 3600);
    assert.equal(localTime(at(1700000000000, 300)), 1700000000 - 5 * 3600);
    assert.equal(localTime(at(1700000000000, 0)), 1700000000);
  });
});

describe('replies', () => {
  it('ends an image exchange by the first reply that is its own or the framing layer\'s', async () => {
    const imageFailed = (reason) => `Image failed: ${reason}`;
    const cases = [
      // [what, replies after END, outcome: null for success, else [message, type, status]]
      ['ack then done', [[2, 0x00], [2, 0x01]], null],
      ['short and foreign replies skipped', [[2], [1, 0x01], [3, 0x17], [2, 0x01]], null],
      ['framing error', [[0, 0x10]], ['Transfer failed: bad frame format', 0, 0x10]],
      ['check failed', [[2, 0x00], [2, 0x17], [2, 0x01]], [imageFailed('couldn\'t decode the image'), 2, 0x17]],
      ['incomplete', [[2, 0x1a]], [imageFailed('image data incomplete'), 2, 0x1a]],
      ['unknown status', [[2, 0x42]], [imageFailed('status 0x42'), 2, 0x42]],
      ['extra bytes ignored', [[2, 0x01, 0x99, 0x99]], null],
    ];
    for (const [what, replies, outcome] of cases) {
      const {conn, client} = await connected();
      conn.answer = (f) => (f[1] === TYPE_CONFIG ? [[1, 1]] : f[4] === 0x02 ? replies : []);
      const got = await client.sendFullscreen(new Uint8Array(10), true).then(() => null, (e) => e);
      if (!outcome) {
        assert.equal(got, null, what);
        continue;
      }
      assert.ok(got instanceof WorkCardStatusError, what);
      assert.deepEqual([got.message, got.type, got.status, got.code], [...outcome, 'workcard_status'], what);
      assert.equal(got.workspaceUnavailable, false, what);
    }
  });

  it('words every status, and marks 0x18 on text settings as the replaced card', async () => {
    const cases = [
      [1, 0x14, 'Profile sync failed: no valid fields'],
      [3, 0x13, 'Startup music failed: couldn\'t read the content'],
      [2, 0x1d, 'Image failed: invalid avatar name, or the device is missing it'],
      [0x09, 0x1b, 'Type 0x09 failed: device busy, please try again later'],
      [0, 0x0f, 'Transfer failed: status 0x0f'],
    ];
    for (const [type, status, text] of cases) assert.equal(message(type, status), text);
    setLanguage('zh');
    try {
      assert.equal(message(2, 0x19), '图片失败：图片格式不支持');
      assert.equal(message(0xab, 0x20), '类型 0xab失败：状态 0x20');
    } finally {
      setLanguage('en');
    }
    assert.equal(new WorkCardStatusError(1, 0x18).workspaceUnavailable, true);
    assert.equal(new WorkCardStatusError(2, 0x18).workspaceUnavailable, false);
    assert.equal(new WorkCardStatusError(1, 0x16).workspaceUnavailable, false);
  });

  it('keeps a reply that arrives during the writes, and drops a late one before the next exchange', async () => {
    const {conn, client} = await connected({mtu: 23});
    // The card confirms while the last pieces are still being written.
    conn.answer = () => [];
    conn.beforeWrite = async () => {
      if (conn.frames.length === 0 && conn.rx.length === 0) conn.notify([1, 0x01]);
    };
    await client.sendConfig({nickname: 'x'.repeat(40)});
    assert.ok(conn.writes().length > 1);

    // A stale confirmation queued between exchanges does not answer the next.
    conn.beforeWrite = async () => {};
    conn.notify([3, 0x01]);
    conn.answer = (f) => (f[4] === 0x02 ? [[3, 0x16]] : []);
    const e = await failure(client.sendScore('a:'));
    assert.equal(e.status, 0x16);
  });

  it('runs one exchange at a time, in order, whether the earlier one failed or not', async () => {
    const {conn, client} = await connected();
    const log = [];
    conn.answer = (f) => {
      log.push(f[1] === TYPE_CONFIG ? 'config' : `score ${f[4]}`);
      if (f[1] === TYPE_CONFIG) {
        // Confirmed later, after the score has had every chance to start.
        setTimeout(() => {
          log.push('config done');
          conn.notify([1, 0x16]);
        }, 20);
        return [];
      }
      return defaultAnswer(f);
    };
    const first = failure(client.sendConfig({volume: 5}));
    const second = client.sendScore('a:');
    assert.equal((await first).status, 0x16);
    await second;
    assert.deepEqual(log, ['config', 'config done', 'score 0', 'score 1', 'score 2']);
  });

  it('passes a transport failure through unchanged and stays usable', async () => {
    const {conn, client} = await connected();
    const lost = new Error('link lost');
    conn.beforeWrite = async () => {
      throw lost;
    };
    assert.equal(await failure(client.sendScore('a:')), lost);
    conn.beforeWrite = async () => {};
    await client.sendScore('a:');
  });
});

describe('time limits', () => {
  before(() => mock.timers.enable({apis: ['setTimeout']}));
  after(() => mock.timers.reset());

  // Lets the client's promise chain run as far as it can.
  async function settle() {
    for (let i = 0; i < 5; i++) await new Promise(setImmediate);
  }

  it('times out 30 s after text settings and the tune, 45 s after an image, counted from the last write', async () => {
    const cases = [
      ['text settings', TYPE_CONFIG, (c) => c.sendConfig({volume: 1}), 30000],
      ['tune', TYPE_SCORE, (c) => c.sendScore('a:'), 30000],
      ['image', TYPE_IMAGE, (c) => c.sendFullscreen(new Uint8Array(500), true), 45000],
    ];
    for (const [what, type, send, limit] of cases) {
      const {conn, client} = await connected();
      conn.answer = () => [];
      // The first write takes 5 s.
      conn.beforeWrite = async () => {
        if (conn.writes().length === 1) await new Promise((resolve) => setTimeout(resolve, 5000));
      };
      let outcome = null;
      send(client).then(() => (outcome = 'done'), (e) => (outcome = e));
      await settle();
      mock.timers.tick(5000);
      await settle();
      assert.ok(conn.frames.at(-1)[4] === 0x02 || type === TYPE_CONFIG, `${what}: every frame written`);
      mock.timers.tick(limit - 1);
      await settle();
      assert.equal(outcome, null, `${what}: still waiting 1 ms before the limit`);
      // An acknowledgement does not stop the clock.
      conn.notify([type, 0x00]);
      await settle();
      mock.timers.tick(1);
      await settle();
      assert.equal(outcome?.message, 'Timed out waiting for the device to confirm', what);
      assert.equal(outcome.code, 'timeout', what);
    }
  });
});

describe('connecting', () => {
  it('reads the identity record, listening before anything is sent, then gives the card the clock', async () => {
    const conn =
        new FakeConn({identityBytes: identity({serial: ' a1b2-c3d4-e5f6\0\0', flags: 0x03, hardware: 'SOLV-C3\0'})});
    const client = new WorkCardClient(conn);
    const got = await client.connect('VRAN-5C0FFEE12345');
    assert.deepEqual(got, {provisioned: true, sn: 'A1B2C3D4E5F6', hardware: 'SOLV-C3'});
    assert.deepEqual(conn.calls.slice(0, 2), [['subscribe', NOTIFY], ['read', IDENTITY]]);
    const [clock] = conn.configs();
    assert.deepEqual(Object.keys(clock), ['time']);
    assert.ok(Math.abs(clock.time - localTime(new Date())) <= 2);
    assert.equal(client.timeSyncSupported, true);
    assert.equal(
        (await new WorkCardClient(new FakeConn({identityBytes: identity({flags: 0})})).connect()).provisioned, false);
  });

  it('rejects identity records it cannot read', () => {
    const unsupported = 'Device identity format isn\'t supported';
    const noSn = 'Device identity has no valid SN';
    const cases = [
      [identity({length: 71}), unsupported],
      [identity({format: 2}), unsupported],
      [identity({format: 0}), unsupported],
      [identity({serial: 'A1B2C3D4E5F'}), noSn],
      [identity({serial: 'A1B2C3D4E5F67'}), noSn],
      [identity({serial: 'SN-GHIJKL'}), noSn],
    ];
    for (const [record, text] of cases) assert.throws(() => parseIdentity(record), {message: text});
    assert.equal(parseIdentity(identity({length: 100})).sn, 'A1B2C3D4E5F6');
  });

  it('falls back to the advertised name, then the connection\'s, when the record cannot be read', async () => {
    const noSn = 'Couldn\'t read the device SN. Please reconnect.';
    const cases = [
      // [what, identity bytes, advertised name, connection name, serial number or failure]
      ['no record', null, 'PLIM-CARD-5c0ffee12346', 'x', '5C0FFEE12346'],
      ['short record', identity({length: 40}), 'SN_A1B2C3D4E5F6', 'x', 'A1B2C3D4E5F6'],
      ['record without a number', identity({serial: ''}), 'Card', 'VRAN-5C0FFEE12345', '5C0FFEE12345'],
      ['no name either', null, undefined, 'Phone', new Error(noSn)],
    ];
    for (const [what, identityBytes, advertised, name, want] of cases) {
      const conn = new FakeConn({identityBytes, name});
      const got = await new WorkCardClient(conn).connect(advertised).then((v) => v, (e) => e);
      if (want instanceof Error) {
        assert.equal(got.message, want.message, what);
        assert.equal(conn.frames.length, 0, `${what}: nothing sent`);
      } else {
        assert.deepEqual(got, {provisioned: false, sn: want, hardware: ''}, what);
      }
    }
  });

  it('accepts firmware that refuses the clock, but not a card that fails otherwise', async () => {
    const cases = [[0x13, true], [0x14, true], [0x18, true], [0x16, false], [0x1b, false], [0x10, false]];
    for (const [status, connects] of cases) {
      const conn = new FakeConn();
      conn.answer = (f) => [[f[1], status]];
      const client = new WorkCardClient(conn);
      const got = await client.connect().then((v) => v, (e) => e);
      if (connects) {
        assert.equal(got.sn, 'A1B2C3D4E5F6', `0x${status.toString(16)}`);
      } else {
        assert.ok(got instanceof WorkCardStatusError && got.status === status, `0x${status.toString(16)}`);
      }
      assert.equal(client.timeSyncSupported, false);
    }
  });

  it('fails without the card service before touching the device', async () => {
    const conn = new FakeConn({services: ['0000fff0-0000-1000-8000-00805f9b34fb']});
    const e = await failure(new WorkCardClient(conn).connect('VRAN-5C0FFEE12345'));
    assert.equal(e.message, 'Solvenar features not found on this device');
    assert.equal(e.code, 'workcard_missing');
    assert.deepEqual(conn.calls, []);
  });
});
