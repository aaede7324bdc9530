// The installer client through the real demo program's bridge, against its
// simulated installer: the device downloads the order's address from the
// fake site, so the site's log and the device's own checks of size, digest
// and image tell what it was sent.

import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {RecoveryClient, SERVICE, State, STATUS} from '../../web/solvenar-ble/recovery.js';
import {setLanguage} from '../../web/solvenar-ble/util.js';
import {until} from '../e2e/harness.mjs';

import {Demo, DEVICE_AGENT, INSTALLER_ID, LAB} from './ble-demo.mjs';

before(() => setLanguage('en'));
after(() => setLanguage('zh'));

async function deviceFetches(demo) {
  return (await demo.siteLog()).filter((r) => r.userAgent === DEVICE_AGENT);
}

async function installerOnWifi(demo) {
  await demo.hearInstaller();
  const conn = await demo.bridge.connect(INSTALLER_ID);
  const client = new RecoveryClient(conn);
  await client.connect();
  await client.joinWifi(LAB.ssid, LAB.password);
  return {conn, client};
}

describe('wireless install through the demo program', () => {
  const demo = new Demo();
  let plan;

  before(async () => {
    await demo.start();
    await demo.sync();
    plan = await demo.readyPlan(await demo.playWith('firmware.bin'));
  });
  after(() => demo.stop());

  it('reads the installer, lists its networks and joins only with the right password', async () => {
    await assert.rejects(
        demo.bridge.connect('24:0A:C4:5E:99:99'),
        {code: 'not_found', message: 'Couldn\'t find this device. Search again.'});
    await demo.hearInstaller();
    const conn = await demo.bridge.connect(INSTALLER_ID);
    const client = new RecoveryClient(conn);
    const info = await client.connect();
    assert.deepEqual(
        [info.sn, info.protocol, info.flashSize, info.verified, info.layoutOk],
        ['a1b2c3d4e5f6', 4, 8 * 1024 * 1024, true, true]);
    assert.equal(client.status.state, State.IDLE);
    const ssids = (await client.scanWifi()).map((n) => n.ssid);
    assert.ok(ssids.includes(LAB.ssid) && ssids.includes('Guest'), ssids.join());
    await assert.rejects(client.joinWifi('Neighbour', 'wrong'), {
      message: 'The device couldn\'t connect to this Wi-Fi. Check the password and make sure it\'s a 2.4 GHz network.'
    });
    await client.joinWifi(LAB.ssid, LAB.password);
    assert.equal(client.status.state, State.WIFI_READY);
    conn.close();
  });

  it('reports the device rejecting an order, and keeps the link for a retry', async () => {
    const {conn, client} = await installerOnWifi(demo);
    const otherDigest = (plan.sha256[0] === '0' ? '1' : '0') + plan.sha256.slice(1);
    const missing = plan.url.replace(new RegExp('firmware\\.bin$'), 'missing.bin');
    const cases = [
      // [what, url, size, sha256, the device's reason]
      ['another digest', plan.url, plan.size, otherDigest, 'Verification failed'],
      ['another size', plan.url, plan.size - 1, plan.sha256, 'Wrong size'],
      ['a file the site lacks', missing, plan.size, plan.sha256, 'Download or write failed'],
      ['too large for the device', plan.url, 7 * 1024 * 1024, plan.sha256, 'Wrong size'],
    ];
    for (const [what, url, size, sha256, reason] of cases) {
      await assert.rejects(
          client.install(url, size, sha256, plan.appOffset),
          {message: `Install failed on the device: ${reason}. Make sure the device is online and try again.`}, what);
      assert.ok(conn.connected, what);
    }

    // A wrong offset never reaches the device: no order, no download.
    const before = (await deviceFetches(demo)).length;
    const status = await client.refreshStatus();
    await assert.rejects(client.install(plan.url, plan.size, plan.sha256, 0x8000), {message: 'Invalid install offset'});
    assert.deepEqual(await client.refreshStatus(), status);
    assert.equal((await deviceFetches(demo)).length, before);
    conn.close();
  });

  it('installs the play: the device downloaded exactly the planned file, checked it and restarted', async () => {
    assert.ok(plan.url.startsWith('https://'), plan.url);
    assert.equal(plan.appOffset, 0x10000);
    const {conn, client} = await installerOnWifi(demo);
    let dropped = 0;
    conn.onDisconnect = () => dropped++;
    const before = (await deviceFetches(demo)).length;
    const seen = [];
    await client.install(plan.url, plan.size, plan.sha256, plan.appOffset, (p) => seen.push(p));

    assert.equal(client.status.state, State.READY, 'the device said the install is done');
    assert.equal(seen.at(-1), 100);
    assert.ok(new Set(seen).size >= 3, seen.join());
    assert.deepEqual(seen, [...seen].sort((a, b) => a - b), 'progress only grows');
    const fetched = (await deviceFetches(demo)).slice(before);
    assert.deepEqual(fetched.map((r) => [r.method, r.path, r.status]), [['GET', new URL(plan.url).pathname, 200]]);

    // The device restarts into the play and drops the link.
    await until(() => !conn.connected, 'the link dropped');
    assert.equal(dropped, 1);
    await assert.rejects(client.refreshStatus(), {code: 'disconnected'});
  });
});

describe('a link lost during a wireless install', () => {
  const demo = new Demo();
  before(async () => {
    await demo.start(30);
    await demo.sync();
  });
  after(() => demo.stop());

  it('counts as installed once the download began: the device carries on alone', async () => {
    const plan = await demo.readyPlan(await demo.playWith('firmware.bin'));
    const {conn, client} = await installerOnWifi(demo);
    let dropped = 0;
    conn.onDisconnect = () => dropped++;
    const seen = [];
    let taken = null;
    const install = client.install(plan.url, plan.size, plan.sha256, plan.appOffset, (p) => {
      seen.push(p);
      // Another connect ends this link while the device downloads.
      if (!taken && p > 0) taken = demo.bridge.connect(INSTALLER_ID);
    });
    await install;
    const other = await taken;
    assert.equal(seen.at(-1), 100);
    assert.ok(seen.length >= 2 && seen.at(-2) < 100, `reported done before the device finished: ${seen.join()}`);
    assert.equal(conn.connected, false);
    assert.equal(dropped, 1);
    await assert.rejects(conn.read(SERVICE, STATUS), {code: 'disconnected'});

    // The new link sees the same install run to its end.
    const again = new RecoveryClient(other);
    await again.connect();
    const finished = (s) => s.state === State.READY || s.state === State.ERROR;
    const end = finished(again.status) ? again.status : await again.waitStatus(finished, 15000);
    assert.equal(end?.state, State.READY, JSON.stringify(end));
    await until(async () => (await deviceFetches(demo)).some((r) => r.status === 200), 'the device fetched the file');
  });
});

describe('a computer without Bluetooth', () => {
  const demo = new Demo();
  before(() => demo.start(3, {SOLVENAR_SIM_BLE: 'off'}));
  after(() => demo.stop());

  it('says so on every call that needs the radio', async () => {
    assert.equal((await demo.bridge.state()).supported, false);
    // The text after the colon is the program's own.
    const unavailable = {code: 'unavailable', message: new RegExp('^Bluetooth isn\'t available: .+')};
    await assert.rejects(demo.bridge.scan(), unavailable);
    await assert.rejects(demo.bridge.connect(INSTALLER_ID), unavailable);
  });
});
