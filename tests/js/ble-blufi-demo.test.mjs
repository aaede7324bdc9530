// The BluFi client through the real demo program's bridge, against its
// simulated BluFi device: the device takes credentials only over the secured
// channel, so joining a network proves the negotiated key on both sides.

import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {BlufiClient, DATA_STA_PASSWORD, DATA_STA_SSID, FRAME_CHECKSUM, FRAME_ENCRYPTED, SERVICE, Step, TYPE_CONTROL, TYPE_DATA,} from '../../web/solvenar-ble/blufi.js';
import {MTU} from '../../web/solvenar-ble/index.js';
import {setLanguage} from '../../web/solvenar-ble/util.js';
import {until} from '../e2e/harness.mjs';

import {Demo, LAB} from './ble-demo.mjs';

const BLUFI_ID = '24:0A:C4:5E:11:02';
// The protocol's own control message that makes the device drop the link.
const CTRL_DISCONNECT_BLE = 8;

before(() => setLanguage('en'));
after(() => setLanguage('zh'));

// Every frame the client writes, with its type byte and frame control.
function recordWrites(conn) {
  const frames = [];
  const write = conn.write.bind(conn);
  conn.write = (service, char, b) => {
    frames.push(b);
    return write(service, char, b);
  };
  return frames;
}

describe('BluFi provisioning through the demo program', () => {
  const demo = new Demo();

  before(async () => {
    await demo.start(5);
    await demo.bridge.scan(10);
    await until(
        async () => (await demo.bridge.devices()).devices.some((d) => d.id === BLUFI_ID), 'the BluFi device heard');
  });
  after(() => demo.stop());

  async function open({capped = true} = {}) {
    const conn = await demo.bridge.connect(BLUFI_ID);
    // As the pages do, so that frames stay small.
    if (capped) conn.mtu = Math.min(conn.mtu, MTU.blufi);
    return conn;
  }

  it('negotiates a key, lists networks and joins with the SSID and password encrypted', async () => {
    const conn = await open();
    const frames = recordWrites(conn);
    const client = new BlufiClient(conn);
    await client.connect();
    assert.equal(client.framer.key.length, 16);

    const networks = await client.scanWifi();
    const ssids = networks.map((n) => n.ssid);
    assert.ok(ssids.includes(LAB.ssid) && ssids.includes('Guest') && ssids.includes('Neighbour'), ssids.join());
    assert.deepEqual(networks.map((n) => n.rssi), networks.map((n) => n.rssi).sort((a, b) => b - a));

    const steps = [];
    frames.length = 0;
    await client.provision(LAB.ssid, LAB.password, (s) => steps.push(s));
    assert.deepEqual(steps, [Step.MODE, Step.SSID, Step.PASSWORD, Step.CONNECTING]);
    const credentials =
        frames.filter((f) => (f[0] & 3) === TYPE_DATA && [DATA_STA_SSID, DATA_STA_PASSWORD].includes(f[0] >> 2));
    assert.equal(credentials.length, 2);
    const seen = Buffer.concat(credentials.map((f) => Buffer.from(f)));
    for (const f of credentials) assert.ok(f[1] & FRAME_ENCRYPTED);
    assert.ok(!seen.includes(LAB.password) && !seen.includes(LAB.ssid), 'credentials left in the clear');
    assert.ok(conn.connected);
    conn.close();
  });

  it('negotiates and joins at the full MTU the bridge reports, every frame within its length byte', async () => {
    const conn = await open({capped: false});
    assert.ok(conn.mtu > 262, `the bridge reports an MTU of ${conn.mtu}, too small to show frames past 255 bytes`);
    const frames = recordWrites(conn);
    const client = new BlufiClient(conn);
    await client.connect();
    await client.provision(LAB.ssid, LAB.password);
    assert.ok(frames.some((f) => f[3] === 255), 'no frame as long as a frame can be');
    for (const f of frames) assert.equal(f[3], f.length - 4 - (f[1] & FRAME_CHECKSUM ? 2 : 0));
    conn.close();
  });

  it('names the cause of a wrong password, then joins on the same link with the right one', async () => {
    const conn = await open();
    const client = new BlufiClient(conn);
    await client.connect();
    await assert.rejects(client.provision('Neighbour', 'wrong-password'), {
      message: 'The device couldn\'t join this Wi-Fi. Check the password and make sure it\'s a 2.4 GHz network.',
    });
    assert.ok(conn.connected);
    await client.provision(LAB.ssid, LAB.password);
    conn.close();
  });

  it('fails the key exchange when the link drops in the middle, and a new link starts afresh', async () => {
    const conn = await open();
    const client = new BlufiClient(conn);
    const write = conn.write.bind(conn);
    let dropped = false;
    conn.write = async (service, char, b) => {
      await write(service, char, b);
      // After the parameters' length, before the parameters themselves.
      if (!dropped && b[3] === 3 && b[4] === 0x00) {
        dropped = true;
        const [drop] = client.framer.frames(TYPE_CONTROL, CTRL_DISCONNECT_BLE, new Uint8Array(0), false);
        await write(SERVICE, char, drop);
      }
    };
    await assert.rejects(client.connect(), {code: 'disconnected', message: 'Bluetooth disconnected'});
    assert.ok(dropped);
    await until(() => !conn.connected, 'the link seen down');

    const again = await open();
    const fresh = new BlufiClient(again);
    await fresh.connect();
    assert.equal(fresh.framer.key.length, 16);
    again.close();
  });
});
