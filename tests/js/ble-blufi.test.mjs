// The BluFi framer on its own, and the client against an in-process device
// whose cryptography is Node's: the key exchange, the device's errors and
// broken frames, a lost link and the join status.

import assert from 'node:assert/strict';
import nodeCrypto from 'node:crypto';
import {after, before, describe, it} from 'node:test';

import {BlufiClient, BlufiFramer, CTRL_CONNECT_WIFI, CTRL_GET_WIFI_LIST, CTRL_GET_WIFI_STATUS, CTRL_SET_SECURITY, DATA_ERROR, DATA_NEGOTIATION, DATA_WIFI_LIST, DATA_WIFI_STATUS, DH_P, errorMessage, FRAME_CHECKSUM, FRAME_ENCRYPTED, FRAME_FRAGMENT, NOTIFY, parseWifiList, SERVICE, TYPE_CONTROL, TYPE_DATA,} from '../../web/solvenar-ble/blufi.js';
import {bigToBytes, crc16} from '../../web/solvenar-ble/crypto.js';
import {setLanguage} from '../../web/solvenar-ble/util.js';

before(() => setLanguage('en'));
after(() => setLanguage('zh'));

const KEY = nodeCrypto.randomBytes(16);

// The device's error codes for frames it refuses.
const ERR_SEQUENCE = 0;
const ERR_CHECKSUM = 1;
const ERR_DECRYPT = 2;
const ERR_DATA_FORMAT = 9;

// A frame's data decrypted by Node, with the frame's sequence as the IV's first byte.
function nodeDecrypt(key, sequence, data) {
  const iv = Buffer.alloc(16);
  iv[0] = sequence;
  return nodeCrypto.createDecipheriv('aes-128-cfb', key, iv).update(data);
}

function keyed(mtu) {
  const f = new BlufiFramer(mtu);
  f.key = KEY;
  return f;
}

describe('BluFi framer', () => {
  it('sizes frames to the MTU, with a floor of 8 data bytes and a ceiling of the 255 its length byte holds', () => {
    // [mtu, most data secure, most data plain]
    const cases = [[23, 14, 16], [128, 119, 121], [263, 254, 255], [517, 255, 255], [10, 8, 8]];
    for (const [mtu, secure, plain] of cases) {
      const f = keyed(mtu);
      const big = new Uint8Array(1000);
      for (const [isSecure, most] of [[true, secure], [false, plain]]) {
        const what = `${isSecure ? 'secure' : 'plain'} at ${mtu}`;
        const frames = f.frames(TYPE_DATA, 2, big, isSecure);
        assert.equal(frames[0][3], most, what);
        // Every length byte tells the data its frame carries.
        for (const fr of frames) assert.equal(fr[3], fr.length - 4 - (isSecure ? 2 : 0), what);
      }
    }
  });

  it('splits a long message into fragments that say what remains', () => {
    const payload = nodeCrypto.randomBytes(300);
    const frames = new BlufiFramer(128).frames(TYPE_DATA, 0x11, payload, false);
    assert.deepEqual(
        frames.map((f) => [f[0], f[1], f[2], f[3]]),
        [[0x45, FRAME_FRAGMENT, 0, 121], [0x45, FRAME_FRAGMENT, 1, 121], [0x45, 0, 2, 62]]);
    assert.deepEqual([frames[0][4] | (frames[0][5] << 8), frames[1][4] | (frames[1][5] << 8)], [300, 181]);
    assert.deepEqual(Buffer.concat([frames[0].subarray(6), frames[1].subarray(6), frames[2].subarray(4)]), payload);
  });

  it('encrypts and checksums each secure frame as an independent reader sees it', () => {
    const payload = nodeCrypto.randomBytes(40);
    const f = keyed(23);
    for (const frame of f.frames(TYPE_DATA, 3, payload, true)) {
      const n = frame[3];
      assert.equal(frame[1] & (FRAME_ENCRYPTED | FRAME_CHECKSUM), FRAME_ENCRYPTED | FRAME_CHECKSUM);
      const plain = nodeDecrypt(KEY, frame[2], frame.subarray(4, 4 + n));
      const sum = crc16(Buffer.concat([Buffer.of(frame[2], n), plain]));
      assert.equal(frame[4 + n] | (frame[5 + n] << 8), sum, `frame ${frame[2]}`);
    }
  });

  it('reassembles what it framed: split, short and oversized messages, plain and secure', () => {
    // [mtu, payload length, secure]
    const cases = [
      [128, 0, false], [128, 121, false], [128, 122, true], [23, 300, true], [23, 2000, true], [10, 500, false],
      [263, 600, false], [517, 2000, true]
    ];
    for (const [mtu, n, secure] of cases) {
      const tx = keyed(mtu);
      const rx = keyed(mtu);
      const payload = nodeCrypto.randomBytes(n);
      const frames = tx.frames(TYPE_DATA, 0x11, payload, secure);
      const got = frames.map((fr) => rx.receive(fr));
      assert.ok(got.slice(0, -1).every((p) => p === null), `${n} at ${mtu}`);
      assert.deepEqual(got.at(-1), {type: TYPE_DATA, subtype: 0x11, data: Uint8Array.from(payload)}, `${n} at ${mtu}`);
    }
  });

  it('numbers every frame from 0 after a reset and wraps after 255', () => {
    const f = keyed(128);
    f.frames(TYPE_DATA, 0, new Uint8Array(5), false);
    f.reset();
    const seqs = [];
    for (let i = 0; i < 257; i++) seqs.push(f.frames(TYPE_CONTROL, 5, new Uint8Array(0), false)[0][2]);
    assert.deepEqual([seqs[0], seqs[255], seqs[256]], [0, 255, 0]);
    assert.equal(f.key, null);
    assert.throws(
        () => f.frames(TYPE_DATA, 2, new Uint8Array(1), true), {message: 'The secure channel isn\'t ready yet'});
  });

  it('builds the security-mode frame with a checksum and no encryption', () => {
    const f = keyed(128);
    f.nextSequence();
    const frame = f.securityModeFrame();
    const sum = crc16(Uint8Array.of(1, 1, 3));
    assert.deepEqual([...frame], [CTRL_SET_SECURITY << 2, FRAME_CHECKSUM, 1, 1, 3, sum & 0xff, sum >> 8]);
  });

  it('ignores short frames and refuses broken or unreadable ones', () => {
    const f = keyed(128);
    const [good] = keyed(128).frames(TYPE_DATA, 0x0f, Uint8Array.of(1, 0), true);
    assert.equal(f.receive(good.subarray(0, 3)), null);
    assert.equal(f.receive(good.subarray(0, good.length - 1)), null);
    const tampered = Uint8Array.from(good);
    tampered[4] ^= 1;
    assert.throws(() => f.receive(tampered), {message: 'The data from the device failed its check'});
    assert.throws(
        () => new BlufiFramer(128).receive(good), {message: 'Got encrypted data before the secure channel was ready'});
  });

  it('starts a new collection when fragments of another subtype come in', () => {
    const tx = new BlufiFramer(23);
    const rx = new BlufiFramer(23);
    const list = tx.frames(TYPE_DATA, 0x11, new Uint8Array(40).fill(7), false);
    const status = tx.frames(TYPE_DATA, 0x0f, new Uint8Array(30).fill(9), false);
    assert.equal(rx.receive(list[0]), null);
    let last = null;
    for (const fr of status) last = rx.receive(fr);
    assert.deepEqual(last, {type: TYPE_DATA, subtype: 0x0f, data: new Uint8Array(30).fill(9)});
  });
});

describe('BluFi messages', () => {
  it('reads a Wi-Fi list: strongest first, one per name, stopping at a broken record', () => {
    const rec = (ssid, rssi) => [ssid.length + 1, rssi & 0xff, ...Buffer.from(ssid)];
    const cases = [
      // [what, bytes, expected]
      [
        'a record running past the end', [...rec('A', -70), ...rec('B', -40), 9, 0xc0, 65],
        [{ssid: 'B', rssi: -40}, {ssid: 'A', rssi: -70}]
      ],
      ['a zero length stops', [...rec('A', -70), 0, ...rec('B', -40)], [{ssid: 'A', rssi: -70}]],
      ['empty names skipped', [1, 0xc0, ...rec('C', -50)], [{ssid: 'C', rssi: -50}]],
      [
        'a repeat kept only when stronger', [...rec('A', -70), ...rec('A', -60), ...rec('A', -80)],
        [{ssid: 'A', rssi: -60}]
      ],
      ['one byte left over', [...rec('A', -70), 5], [{ssid: 'A', rssi: -70}]],
    ];
    for (const [what, b, expected] of cases) assert.deepEqual(parseWifiList(Uint8Array.from(b)), expected, what);
  });

  it('names the device\'s error codes', () => {
    assert.equal(errorMessage(6), 'The device rejected the DH security settings');
    assert.equal(errorMessage(11), 'The device couldn\'t scan for Wi-Fi');
    assert.equal(errorMessage(12), null);
  });
});

// A BluFi device in the test's process. It reads the central's frames as
// the firmware does, from the device's side: the one length byte says how
// much data a frame carries, and a frame whose bytes disagree with it is
// refused with error 9, as is anything else it cannot read. Its key exchange
// and cipher are Node's; `answer(packet, device)` decides the rest.
class FakeDevice {
  constructor(answer = () => {}, {mtu = 128} = {}) {
    this.answer = answer;
    this.mtu = mtu;
    this.connected = true;
    this.onDisconnect = null;
    this.expect = 0;
    this.collecting = null;  // {typeByte, parts} while fragments come in
    this.tx = new BlufiFramer(mtu);
    this.written = [];
    this.notify = null;
  }

  hasService(uuid) {
    return uuid === SERVICE;
  }

  async subscribe(service, char, fn) {
    assert.equal(char, NOTIFY);
    this.notify = fn;
  }

  async write(service, char, frame) {
    if (!this.connected) throw Object.assign(new Error('Bluetooth disconnected'), {code: 'disconnected'});
    this.written.push(frame);
    const packet = this.read(frame);
    if (!packet) return;
    if (packet.type === TYPE_DATA && packet.subtype === DATA_NEGOTIATION && packet.data[0] === 1) {
      if (this.answer(packet, this) === 'handled') return;
      return this.negotiate(packet.data);
    }
    setTimeout(() => this.answer(packet, this), 0);
  }

  negotiate(data) {
    // Prime, generator and the client's public key, each after its length.
    const fields = [];
    for (let at = 1; at < data.length;) {
      const n = (data[at] << 8) | data[at + 1];
      fields.push(Buffer.from(data.subarray(at + 2, at + 2 + n)));
      at += 2 + n;
    }
    const dh = nodeCrypto.createDiffieHellman(fields[0], fields[1]);
    dh.generateKeys();
    const secret = bigToBytes(BigInt('0x' + dh.computeSecret(fields[2]).toString('hex')));
    this.key = nodeCrypto.createHash('md5').update(secret).digest();
    this.send(DATA_NEGOTIATION, dh.getPublicKey(), false);
    this.tx.key = this.key;
  }

  // A whole message {type, subtype, data}, or null while fragments come in
  // or when the frame was refused.
  read(frame) {
    const [typeByte, control, sequence, n] = frame;
    const checked = (control & FRAME_CHECKSUM) !== 0;
    if (frame.length !== 4 + n + (checked ? 2 : 0)) return this.refuse(ERR_DATA_FORMAT);
    if (sequence !== this.expect) return this.refuse(ERR_SEQUENCE);
    this.expect = (this.expect + 1) & 0xff;
    let data = Buffer.from(frame.subarray(4, 4 + n));
    if (control & FRAME_ENCRYPTED) {
      if (!this.key) return this.refuse(ERR_DECRYPT);
      data = nodeDecrypt(this.key, sequence, data);
    }
    if (checked && crc16(Buffer.concat([Buffer.of(sequence, n), data])) !== (frame[4 + n] | (frame[5 + n] << 8))) {
      return this.refuse(ERR_CHECKSUM);
    }
    if (control & FRAME_FRAGMENT) {
      if (data.length < 2) return this.refuse(ERR_DATA_FORMAT);
      if (this.collecting?.typeByte !== typeByte) this.collecting = {typeByte, parts: []};
      this.collecting.parts.push(data.subarray(2));
      return null;
    }
    if (this.collecting?.typeByte === typeByte) data = Buffer.concat([...this.collecting.parts, data]);
    this.collecting = null;
    return {type: typeByte & 3, subtype: typeByte >> 2, data: Uint8Array.from(data)};
  }

  refuse(code) {
    this.collecting = null;
    this.send(DATA_ERROR, [code], false);
    return null;
  }

  send(subtype, payload, secure = true) {
    for (const frame of this.tx.frames(TYPE_DATA, subtype, Uint8Array.from(payload), secure)) this.notify(frame);
  }

  drop() {
    this.connected = false;
    this.onDisconnect?.();
  }

  sentControls(subtype) {
    return this.written.filter((f) => f[0] === ((subtype << 2) | TYPE_CONTROL)).length;
  }
}

describe('BluFi client', () => {
  it('agrees a key with the device and then turns on the security mode, at any MTU the link offers', async () => {
    // From an MTU of 263 on, the 264 bytes of parameters are more than the
    // 255 a frame's length byte can tell.
    for (const mtu of [23, 128, 263, 517]) {
      const device = new FakeDevice(undefined, {mtu});
      const client = new BlufiClient(device);
      await assert.doesNotReject(client.connect(), `MTU ${mtu}`);
      assert.deepEqual(Buffer.from(client.framer.key), device.key, `MTU ${mtu}`);
      assert.equal(device.written[0][2], 0);
      assert.deepEqual(
          [...device.written.at(-1).subarray(0, 5)],
          [CTRL_SET_SECURITY << 2, FRAME_CHECKSUM, device.written.length - 1, 1, 3]);
      assert.ok(device.written.every((f) => f.length <= mtu - 3), `a frame longer than MTU ${mtu} allows`);
    }
  });

  it('ends the key exchange with the device\'s error', async () => {
    const cases = [
      [6, 'The device rejected the DH security settings'],
      [42, 'The device reported a Wi-Fi setup error (0x2a)'],
    ];
    for (const [code, message] of cases) {
      const device = new FakeDevice((p, d) => {
        d.send(DATA_ERROR, [code], false);
        return 'handled';
      });
      await assert.rejects(new BlufiClient(device).connect(), {message}, `code ${code}`);
    }
  });

  it('ends a wait at once when the link drops, and on close', async () => {
    const silent = new FakeDevice((p, d) => {
      setTimeout(() => d.drop(), 20);
      return 'handled';
    });
    let ownerTold = 0;
    silent.onDisconnect = () => ownerTold++;
    const started = Date.now();
    await assert.rejects(new BlufiClient(silent).connect(), {code: 'disconnected', message: 'Bluetooth disconnected'});
    assert.ok(Date.now() - started < 5000);
    assert.equal(ownerTold, 1);

    const device = new FakeDevice();
    const client = new BlufiClient(device);
    await client.connect();
    const scan = client.scanWifi();
    await new Promise((r) => setTimeout(r, 20));
    client.close();
    await assert.rejects(scan, {message: 'Disconnected'});
  });

  it('fails the pending wait when the device\'s frame fails its check', async () => {
    const device = new FakeDevice((p, d) => {
      if (p.type !== TYPE_CONTROL || p.subtype !== CTRL_GET_WIFI_LIST) return;
      const [frame] = d.tx.frames(TYPE_DATA, DATA_WIFI_LIST, Uint8Array.of(2, 0xc0, 65), true);
      frame[frame.length - 1] ^= 0xff;
      d.notify(frame);
    });
    const client = new BlufiClient(device);
    await client.connect();
    await assert.rejects(client.scanWifi(), {message: 'The data from the device failed its check'});
  });

  it('follows the join: success, a wrong password, and no flood of status requests meanwhile', async () => {
    // [what, the statuses the device pushes after connect, expected error]
    const cases = [
      ['joins', [[1, 2], [1, 0]], null],
      ['wrong password', [[1, 2], [1, 1]], /couldn't join this Wi-Fi\. Check the password/],
    ];
    for (const [what, statuses, error] of cases) {
      const device = new FakeDevice((p, d) => {
        if (p.type !== TYPE_CONTROL || p.subtype !== CTRL_CONNECT_WIFI) return;
        statuses.forEach((s, i) => setTimeout(() => d.send(DATA_WIFI_STATUS, s), 30 * i));
      });
      const client = new BlufiClient(device);
      await client.connect();
      const join = client.provision('Lab', 'secret');
      if (error) {
        await assert.rejects(join, {message: error}, what);
      } else {
        await join;
      }
      assert.equal(device.sentControls(CTRL_GET_WIFI_STATUS), 0, what);
      assert.equal(device.sentControls(CTRL_CONNECT_WIFI), 1, what);
    }
  });
});
