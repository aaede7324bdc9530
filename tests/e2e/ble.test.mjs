// Bluetooth in the demo build: the simulated devices around the computer
// (an installer, a BluFi device and two cards) as the page reaches them
// through the bridge, and the Tools rows that need Bluetooth.

import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {Bench, until} from './harness.mjs';

const INSTALLER = '24:0A:C4:5E:11:01';
const CARD = {
  service: '504c494d-4341-5244-0000-000000000000',
  char: '504c494d-4341-5244-0000-000000000012'
};

describe('bluetooth bridge with simulated devices', () => {
  const bench = new Bench('solvenar-e2e-ble-');

  // The bridge's routes called from the page, as the interface's library
  // does: the answer's status and body.
  function ble(route, body) {
    return bench.page.evaluate(async ({route, body}) => {
      const token = document.querySelector('meta[name="plays-token"]').content;
      const init = {headers: {'X-Plays-Token': token}};
      if (body !== undefined) {
        init.method = 'POST';
        init.headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
      }
      const res = await fetch('/api/ble/' + route, init);
      return {status: res.status, body: await res.json()};
    }, {route, body});
  }

  before(async () => {
    await bench.start(3);
    await bench.sync();
  });

  after(() => bench.stop());

  it('offers the Bluetooth tools', async () => {
    const {page} = bench;
    await page.evaluate(() => {
      location.hash = '#/tools';
    });
    await page.locator('#tools-page').waitFor();
    for (const [key, href] of [
             ['t_edit_solvenar', '#/device'], ['t_installer_wifi', '#/device'], ['t_blufi', '#/tools/blufi']]) {
      const row = page.locator(`#tool-${key}`);
      assert.equal(await row.getAttribute('href'), href, key);
      assert.equal(await row.locator('.status-pill').count(), 0, key);
    }
  });

  it('scans, connects, reads and lets go of the simulated devices', async () => {
    assert.deepEqual((await ble('state')).body, {supported: true, ready: false, scanning: false});
    assert.deepEqual(await ble('scan', {}), {status: 200, body: {ok: true}});
    let devices;
    await until(async () => {
      devices = (await ble('devices')).body.devices;
      return devices.length === 4;
    }, 'four devices heard');
    // Strongest first.
    assert.deepEqual(devices.map((d) => [d.name, d.rssi]), [
      ['AI-SOLVENAR-OTA-A1B2C3D4E5F6', -52], ['VRAN-5C0FFEE12345', -58], ['BLUFI_BrenSolvenar', -61],
      ['PLIM-CARD-5C0FFEE12346', -70]
    ]);

    const card = devices[1];
    const conn = await ble('connect', {id: card.id});
    assert.equal(conn.status, 200, JSON.stringify(conn.body));
    assert.deepEqual(conn.body.services, [CARD.service]);
    const id = await ble('read', {conn: conn.body.conn, service: CARD.service, char: CARD.char});
    assert.equal(id.status, 200, JSON.stringify(id.body));
    assert.match(Buffer.from(id.body.data, 'base64').toString('latin1'), /5C0FFEE12345/);

    // One connection at a time: a new connect ends the old one.
    const second = await ble('connect', {id: INSTALLER});
    assert.equal(second.status, 200, JSON.stringify(second.body));
    assert.equal(second.body.conn, conn.body.conn + 1);
    const stale = await ble('read', {conn: conn.body.conn, service: CARD.service, char: CARD.char});
    assert.equal(stale.body.code, 'ble_disconnected');
    assert.deepEqual((await ble('close', {conn: second.body.conn})).body, {ok: true});
    assert.deepEqual((await ble('scan/stop', {})).body, {ok: true});
    assert.equal((await ble('state')).body.scanning, false);
  });
});
