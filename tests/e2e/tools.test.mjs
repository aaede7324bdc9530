// The Device and Tools pages as a user drives them: the USB card as devices
// come and go (none, the emulated device, two devices, another maker's serial
// bridge), a local firmware file installed through the dialog, a backup
// written back to its device and deleted, and the refusal to open the
// install dialog while another device job runs.
//
// The demo build lists each path of SOLVENAR_EMULATED_PORTS as an Espressif
// port and each path of SOLVENAR_OTHER_PORTS as a CP2102 bridge while the
// path exists: the tests create and remove them to plug and unplug.

import assert from 'node:assert/strict';
import {copyFileSync, existsSync, rmSync, writeFileSync} from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {assertAccessible, Bench, focusInfo, screenshotsAtSizes, tabTo, until, waitHeard} from './harness.mjs';

const DEVICE_MAC = '58:cf:79:1a:2b:3c';  // the emulator's default

describe('device and tools pages', () => {
  const bench = new Bench('solvenar-e2e-tools-');
  const second = path.join(bench.work, 'ttyEMU1');
  const bridge = path.join(bench.work, 'ttyUSB0');
  const localFile = path.join(bench.work, 'local firmware.bin');
  let slug;

  async function open(hash) {
    await bench.page.evaluate((h) => {
      location.hash = h;
    }, hash);
  }

  // Waits for the card to say `kind` ("none", "connected", "many", "unknown").
  async function cardSays(kind) {
    await bench.page.locator(`#usb-status [data-usb="${kind}"]`).waitFor({timeout: 10000});
    return (await bench.page.locator('#usb-status').innerText()).replace(/\s+/g, ' ').trim();
  }

  before(async () => {
    // This computer has no Bluetooth.
    await bench.start(6, [], {
      env: {SOLVENAR_EMULATED_PORTS: `${bench.link}:${second}`, SOLVENAR_OTHER_PORTS: bridge, SOLVENAR_SIM_BLE: 'off'},
    });
    await bench.sync();
    slug = bench.catalog.plays.find((p) => p.downloadable && !p.removed).slug;
  });

  after(() => bench.stop());

  it('shows the USB card for no device, the device, two devices and another maker\'s bridge', async () => {
    const {page} = bench;
    await open('#/device');
    assert.equal(await page.locator('h1').innerText(), 'My device');
    assert.equal(await cardSays('none'), 'Not connected Connect AI Solvenar with a USB cable that carries data.');
    assert.equal(await page.locator('#my-devices-empty').count(), 1);
    await assertAccessible(page, 'the device page without a device');
    await screenshotsAtSizes(page, 'device-none');

    writeFileSync(bridge, '');
    assert.equal(
        await cardSays('unknown'), 'Unknown device A serial port was found, but it doesn\'t look like an AI Solvenar.');
    await assertAccessible(page, 'the device page with another maker\'s port');

    await bench.plug(['-no-line-speed']);
    assert.equal(await cardSays('connected'), `Connected Emulated ESP32-C3 · ${bench.link}`);
    await screenshotsAtSizes(page, 'device-connected');

    writeFileSync(second, '');
    assert.equal(
        await cardSays('many'),
        'Connected 2 ESP32-C3 devices are connected. Keep only one plugged in to install or restore.');
    await assertAccessible(page, 'the device page with two devices');
    rmSync(second);
    rmSync(bridge);

    // The tools page has the same card; polling stops on a page without one.
    await open('#/tools');
    assert.equal(await cardSays('connected'), `Connected Emulated ESP32-C3 · ${bench.link}`);
    let asked = 0;
    const count = (r) => {
      if (r.url().endsWith('/api/ports')) asked++;
    };
    await open('#/settings');
    await page.locator('#settings-page').waitFor();
    page.on('request', count);
    await new Promise((r) => setTimeout(r, 3500));
    page.off('request', count);
    assert.equal(asked, 0, 'no port listing on a page without the card');
  });

  it('offers every tool by keyboard; without Bluetooth its rows say so and do nothing', async () => {
    const {page} = bench;
    await open('#/tools');
    await page.locator('#tools-page').waitFor();
    assert.equal(await page.locator('.navlink.active').innerText(), 'Tools');
    for (const key of ['t_edit_solvenar', 't_installer_wifi', 't_blufi']) {
      const row = page.locator(`#tool-${key}`);
      assert.ok(await row.isDisabled(), key);
      assert.equal(await row.locator('.status-pill').innerText(), 'Needs Bluetooth');
    }
    await assertAccessible(page, 'the tools page');
    await screenshotsAtSizes(page, 'tools');

    // Each usable row in turn, from the top of the page.
    await page.locator('#tools-page h1').click();
    for (const id
             of ['tool-t_solvenar_back', 'tool-t_local', 'tool-t_backup', 'tool-t_backups', 'tool-t_restore',
                 'tool-t_installer']) {
      await tabTo(page, (f) => f.id === id, {limit: 20});
    }
    // The installer play comes with the library; the dialog warns before it.
    await page.keyboard.press('Enter');
    const dialog = page.locator('#dialog-flash');
    await dialog.locator('.notice', {hasText: 'This is the installer'}).waitFor({timeout: 30000});
    assert.equal(await dialog.locator('.dialog-play').innerText(), 'Play Installer');
    await page.keyboard.press('Escape');
    await dialog.waitFor({state: 'detached'});
    assert.equal((await focusInfo(page)).id, 'tool-t_installer', 'focus goes back to the tool');

    await page.locator('#tool-t_backups').click();
    await page.locator('#backups-page').waitFor();
    assert.equal(
        await page.locator('#backups-empty').innerText(),
        'No backups yet. Back up a device once and the backup shows here.');
    await assertAccessible(page, 'my backups, empty');
  });

  it('installs a local firmware file through the dialog and remembers the device', async () => {
    const {page} = bench;
    await bench.plug(['-no-line-speed']);
    await bench.api('firmware/fetch', {slug});
    await until(async () => (await bench.api('state')).fetch.done, 'the firmware fetch');
    const file = localFile;
    copyFileSync(bench.firmwarePath(slug), file);

    await open('#/tools');
    await page.locator('#tool-t_local').focus();
    await page.keyboard.press('Enter');
    const dialog = page.locator('#dialog-flash');
    await dialog.waitFor();
    assert.equal(await page.locator('#modal-title').innerText(), 'Install a local file');
    assert.equal((await focusInfo(page)).inDialog, 'dialog-flash', 'the dialog takes focus');
    await dialog.locator(`label.port[data-port="${bench.link}"] input:checked`).waitFor({timeout: 30000});
    await dialog.locator('#flash-agree').check();
    const start = dialog.locator('#flash-start');
    assert.ok(await start.isDisabled(), 'no start without a file');
    assert.equal(await dialog.locator('#flash-start-hint').innerText(), 'Choose a firmware file first.');
    assert.equal(
        await dialog.locator('#flash-target-note').innerText(),
        'It must be a merged ESP32-C3 image, written from 0x0, at most 8 MB.');
    await assertAccessible(page, 'the local file dialog');
    await screenshotsAtSizes(page, 'local-file-dialog');

    await dialog.locator('#flash-file-path').fill(file);
    await page.waitForFunction(() => document.querySelector('#flash-start')?.disabled === false);
    assert.equal(await dialog.locator('#flash-file-path').inputValue(), file, 'what is typed survives the redraw');
    await start.click();
    await dialog.locator('#flash-result').waitFor({timeout: 120000});
    assert.equal(await dialog.locator('#flash-result').innerText(), 'Installed');
    assert.equal(
        await dialog.locator('#flash-done-sub').innerText(),
        'The device has restarted into the firmware just written.');
    const st = await bench.api('state');
    assert.deepEqual([st.flash.kind, st.flash.stage, st.flash.slug || ''], ['flash', 'done', '']);
    await assertAccessible(page, 'the local file dialog, done');
    await dialog.locator('#flash-done').click();
    await dialog.waitFor({state: 'detached'});

    await open('#/device');
    const row = page.locator(`#my-devices li[data-mac="${DEVICE_MAC}"]`);
    await row.waitFor();
    assert.match(await row.innerText(), new RegExp(`AI Solvenar · ${DEVICE_MAC}[\\s\\S]*8MB[\\s\\S]*Last connected`));
    const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('plays-devices')));
    assert.deepEqual(kept.map((d) => [d.mac, d.flash, d.last]), [[DEVICE_MAC, '8MB', null]]);
    await assertAccessible(page, 'the device page with a remembered device');

    await row.getByRole('button', {name: `Remove AI Solvenar · ${DEVICE_MAC}`}).click();
    await page.locator('#my-devices-empty').waitFor();
    assert.equal((await focusInfo(page)).id, 'my-devices-title', 'focus stays in the list once the row is gone');
  });

  it('writes a backup back to its device, shows the list, and deletes it after asking', async () => {
    const {page} = bench;
    // A device whose flash holds an app, as a backup of a used device does.
    await bench.plug(['-no-line-speed', '-flash-file', localFile]);
    await bench.api('flash/reset', {});
    await bench.api('firmware-backup/start', {});
    await until(async () => (await bench.api('state')).flash.stage === 'done', 'the backup', 120000);

    await open('#/tools/backups');
    const row = page.locator('#backups-main .backup-row');
    await row.first().waitFor();
    assert.equal(await row.count(), 1);
    const [listed] = await bench.api('backups');
    assert.match(await row.innerText(), /Firmware backup[\s\S]*58:CF:79:1A:2B:3C[\s\S]*8\.0 MB/);
    assert.equal(await row.locator('.backup-file').innerText(), `${listed.session} / ${listed.name}`);
    assert.equal(await row.locator('[data-action="backup-show"]').count(), 0, 'no folder to show without the window');
    await assertAccessible(page, 'my backups');
    await screenshotsAtSizes(page, 'backups');

    await row.locator('[data-action="backup-write"]').click();
    const dialog = page.locator('#dialog-flash');
    await dialog.waitFor();
    assert.equal(await page.locator('#modal-title').innerText(), 'Write back a backup');
    assert.equal(await dialog.locator('#flash-target').innerText(), 'Firmware backup · From device 58:CF:79:1A:2B:3C');
    await bench.startInstall();
    await dialog.locator('#flash-result').waitFor({timeout: 180000});
    const written = (await bench.api('state')).flash;
    assert.equal(
        await dialog.locator('#flash-result').innerText(), 'Installed', `${written.errorCode}: ${written.error}`);
    await assertAccessible(page, 'a backup written back');
    await dialog.locator('#flash-done').click();
    await dialog.waitFor({state: 'detached'});

    const remove = row.locator('[data-action="backup-delete"]');
    await remove.click();
    const ask = page.locator('#dialog-backup-delete');
    await ask.waitFor();
    assert.equal(
        await ask.locator('#backup-delete-q').innerText(),
        'Delete this backup file? The report and identity copies from the same session are kept.');
    await assertAccessible(page, 'the delete question');
    // Escape leaves the file alone and gives focus back to its button.
    await page.keyboard.press('Escape');
    await ask.waitFor({state: 'detached'});
    assert.equal((await focusInfo(page)).action, 'backup-delete');
    assert.ok(existsSync(listed.path));

    await page.keyboard.press('Enter');
    await ask.waitFor();
    await tabTo(page, (f) => f.id === 'backup-delete-yes', {limit: 5});
    await page.keyboard.press('Enter');
    await page.locator('#backups-empty').waitFor();
    await waitHeard(page, 'polite', /^Backup deleted$/);
    assert.ok(!existsSync(listed.path), 'the image is gone');
    assert.ok(existsSync(path.join(bench.backupDir, listed.session)), 'its session folder is kept');
  });

  it('opens no install dialog while another device job runs', async () => {
    const {page} = bench;
    await bench.stopEmulator();
    rmSync(bench.link, {force: true});
    await bench.api('flash/reset', {});
    // With no device plugged in the backup waits for one.
    await bench.api('firmware-backup/start', {});
    await until(async () => (await bench.api('state')).flash.stage === 'waiting', 'the waiting backup');
    try {
      await open('#/tools');
      await page.locator('#tool-t_local').click();
      await waitHeard(page, 'assertive', /^A backup is running\. Try again when it has ended\.$/);
      assert.equal(await page.locator('#dialog-flash').count(), 0);
    } finally {
      await bench.api('restore/cancel', {});
    }
    await until(async () => !(await bench.api('state')).flash.active, 'the stopped backup');
    assert.deepEqual(bench.problems, []);
  });
});
