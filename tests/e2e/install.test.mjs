// Installing a play over USB as a user does it: the install dialog fetches the
// firmware, lists the emulated device as the recommended port, and follows the
// flash through its stages to the end; what the emulated chip holds afterwards
// is compared with the library's file byte for byte. Then the ways an install
// fails, each ending in the dialog with its advice, and the copy of a
// provisioned identity area that an image reaching into it overwrites.
//
// The demo build of the app lists the paths in SOLVENAR_EMULATED_PORTS as
// Espressif ports. The tests name a symbolic link there and point it at the
// pseudo-terminal of each new emulator, so one app serves them all.

import assert from 'node:assert/strict';
import {existsSync, readdirSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {assertAccessible, Bench, focusInfo, screenshotPath, tabTo, until, waitHeard} from './harness.mjs';

const DEVICE_MAC = '58:cf:79:1a:2b:3c';  // the emulator's default
const CARDID_OFFSET = 0x356000;
const CARDID_SIZE = 16 * 1024;

// Records what the install dialog shows while it runs: each change of stage
// text or percentage, and whether the dialog offered a way to close.
async function watchDialog(page) {
  await page.evaluate(() => {
    window.seen = [];
    window.closable = [];
    const look = () => {
      window.closable.push(!!document.querySelector('#dialog-flash .dialog-head [data-action="close-modal"]'));
      const stage = document.querySelector('#flash-stage');
      if (!stage) return;
      const item = {
        stage: stage.dataset.stage,
        text: stage.innerText,
        percent: Number(document.querySelector('#flash-percent')?.innerText.replace('%', '')),
      };
      const last = window.seen[window.seen.length - 1];
      if (!last || last.text !== item.text || last.percent !== item.percent) window.seen.push(item);
    };
    new MutationObserver(look).observe(document.querySelector('#modal-root'), {childList: true, subtree: true});
  });
}

describe('install over USB', () => {
  const bench = new Bench('solvenar-e2e-install-');
  let slug;      // the play installed throughout
  let firmware;  // its firmware file as the library holds it

  before(async () => {
    await bench.start(24);
    await bench.sync();
  });

  after(() => bench.stop());

  it('fetches the firmware, installs it and leaves exactly that image on the device', async () => {
    const {page} = bench;
    const play = bench.catalog.plays.find((p) => !p.removed && p.downloadable && !p.ready);
    assert.ok(play, 'the fake catalogue has a downloadable play');
    slug = play.slug;
    const dump = path.join(bench.work, 'flash-dump.bin');
    await bench.plug(['-dump-flash', dump]);

    await bench.openInstall(slug);
    const dialog = page.locator('#dialog-flash');
    await dialog.locator('#flash-ports').waitFor({timeout: 60000});
    firmware = readFileSync(bench.firmwarePath(slug));
    assert.equal(firmware.length, play.firmware.size);

    // The emulated device is the recommended port, chosen by itself.
    const port = dialog.locator(`label.port[data-port="${bench.link}"]`);
    await port.waitFor();
    assert.equal(await port.locator('.port-label').innerText(), 'AI Solvenar (recommended)');
    assert.equal(await port.locator('.port-meta').innerText(), `${bench.link} · 303a:1001`);
    assert.equal(await port.locator('.chip').innerText(), 'ESP32-C3');
    assert.equal(await dialog.locator('#no-solvenar').count(), 0);
    assert.equal(
        await dialog.locator('#flash-warn').innerText(), 'Do not unplug the device or quit the app while installing.');
    await assertAccessible(page, 'the install dialog choosing a port');

    await watchDialog(page);
    await bench.startInstall();
    await dialog.locator('#flash-stage[data-stage="writing"]').waitFor({timeout: 30000});
    // No way out while the device is being written.
    await page.keyboard.press('Escape');
    assert.equal(await dialog.count(), 1);
    await dialog.locator('#flash-log summary').click();
    await page.screenshot({path: screenshotPath('install-writing')});
    assert.equal(await dialog.locator('#flash-bar').getAttribute('aria-label'), 'Install progress');
    await assertAccessible(page, 'the install dialog while writing');

    await dialog.locator('#flash-result').waitFor({timeout: 120000});
    assert.equal(await dialog.locator('#flash-result').innerText(), 'Installed');
    assert.equal(await dialog.locator('#flash-done-sub').innerText(), 'The device has restarted into the new app.');
    assert.equal(await dialog.locator('#flash-replug').count(), 0);
    assert.deepEqual(
        await dialog.locator('#device-info dd').allInnerTexts(), ['ESP32-C3', DEVICE_MAC, '8MB'],
        'chip, MAC and flash size');
    assert.equal(await dialog.locator('#cardid-note').count(), 0, 'a small image leaves the identity area alone');
    assert.ok(await dialog.locator('#flash-log').evaluate((d) => d.open), 'the log stays open across updates');
    await page.screenshot({path: screenshotPath('install-done')});
    await assertAccessible(page, 'the install dialog after an install');
    await waitHeard(page, 'polite', /^Installed\. The device has restarted/);

    // The dialog shows what each poll finds; verifying one image takes less
    // than a poll period, so that stage may pass unseen. What is seen comes in order.
    const seen = await page.evaluate(() => window.seen);
    const order = ['checking', 'connecting', 'writing', 'verifying', 'resetting'];
    const stages = [...new Set(seen.map((s) => s.stage))];
    assert.deepEqual(stages, order.filter((s) => stages.includes(s)), JSON.stringify(seen));
    for (const s of ['connecting', 'writing', 'resetting'])
      assert.ok(stages.includes(s), `${s}: ${JSON.stringify(seen)}`);
    assert.ok(stages.indexOf('writing') === stages.lastIndexOf('writing'));
    const texts = {
      checking: 'Checking firmware…',
      connecting: 'Connecting to the device…',
      writing: 'Writing firmware…',
      verifying: 'Verifying…',
      resetting: 'Restarting the device…',
    };
    for (const s of seen) assert.equal(s.text, texts[s.stage]);
    const writing = seen.filter((s) => s.stage === 'writing').map((s) => s.percent);
    assert.ok(new Set(writing).size >= 3, `the percentage rises while writing: ${writing}`);
    assert.deepEqual(writing, [...writing].sort((a, b) => a - b), `never goes back: ${writing}`);
    assert.ok(seen.filter((s) => s.stage === 'connecting').every((s) => s.percent === 0));
    assert.ok(seen.filter((s) => s.stage === 'resetting').every((s) => s.percent === 100));
    const closable = await page.evaluate(() => window.closable);
    assert.equal(closable[closable.length - 1], true, 'closable once done');
    assert.ok(closable.includes(false), 'not closable while running');

    const st = await bench.api('state');
    assert.deepEqual(
        [st.flash.stage, st.flash.kind, st.flash.slug, st.flash.port, st.flash.restarted],
        ['done', 'flash', slug, bench.link, true]);

    // What the chip holds is the library's file, byte for byte.
    await bench.stopEmulator();
    const flash = readFileSync(dump);
    assert.equal(flash.length, 8 * 1024 * 1024);
    assert.ok(flash.subarray(0, firmware.length).equals(firmware), 'the flash starts with the firmware');

    await dialog.locator('#flash-done').click();
    await dialog.waitFor({state: 'detached'});
    await until(async () => (await bench.api('state')).flash.stage === 'idle', 'closing the dialog clears the task');
  });

  // Each device fault ends in the dialog with the advice for its code, the
  // next step where retrying the same device cannot help (then "Close" is the
  // primary action), the device's own words and the chip that was read.
  // Retry goes back to the port choice.
  const faults = [
    [
      'a chip that is not an ESP32-C3', ['-chip-id', '9'], 'wrong_chip',
      'The detected chip is not ESP32-C3, so this is not an AI Solvenar.', /^Connect the AI Solvenar itself/,
      /^Details: Detected ESP32-S3/, 'ESP32-S3'
    ],
    [
      'Secure Boot on', ['-secure-boot'], 'secure', 'Secure Boot or Flash Encryption is enabled; cannot install.',
      /^This device cannot take apps over USB/, /^Details: Secure Boot or Flash Encryption is enabled on this device$/,
      'ESP32-C3'
    ],
    [
      'a 4 MB flash', ['-jedec', '0x1640C8', '-flash-size', '0x400000'], 'flash_size',
      'The device flash is smaller than 8 MB.', /^This is not a standard AI Solvenar/, /^Details: Flash size 4MB/,
      'ESP32-C3'
    ],
    [
      'a block the chip keeps refusing', ['-reject-block', '3', '-reject-times', '1000'], 'write',
      'Writing or verifying the firmware failed. Keep the device plugged in and try again; if it will not start, use the factory restore.',
      null, /^Details: Write failed/, 'ESP32-C3'
    ],
  ];
  for (const [name, args, code, text, next, details, chip] of faults) {
    it(`fails on ${name} with "${code}"`, async () => {
      const {page} = bench;
      await bench.plug(args);
      await bench.openInstall(slug);
      await bench.startInstall();
      const dialog = page.locator('#dialog-flash');
      await dialog.locator('#flash-error').waitFor({timeout: 120000});
      assert.equal(await dialog.locator('#flash-result').innerText(), 'Install failed');
      assert.equal(await dialog.locator('#flash-error').innerText(), text);
      const st = await bench.api('state');
      assert.deepEqual([st.flash.stage, st.flash.errorCode], ['failed', code], st.flash.error);
      if (next)
        assert.match(await dialog.locator('#flash-next').innerText(), next);
      else
        assert.equal(await dialog.locator('#flash-next').count(), 0);
      assert.match(await dialog.locator('#flash-details').innerText(), details);
      assert.equal(
          await dialog.locator('#device-info [data-key="chip"] dd').innerText(), chip, 'what was read is shown');
      const primary = await dialog.locator('.actions .btn.primary').getAttribute('id');
      assert.equal(primary, next ? 'flash-close' : 'flash-retry', 'the action that can help comes first');
      // The factory restore is offered, on its own page.
      const restore = dialog.locator('#flash-restore-link');
      assert.equal(await restore.getAttribute('href'), '#/tools/restore');
      assert.equal(await restore.innerText(), 'Device will not start? Try a factory restore');
      assert.equal(await dialog.locator('details.log:has(pre:empty)').count(), 0, 'no empty log');
      await waitHeard(page, 'assertive', new RegExp('^Install failed: ' + text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
      if (code === 'write' || code === 'wrong_chip') {
        await page.screenshot({path: screenshotPath(`install-failed-${code}`)});
        await assertAccessible(page, `the install dialog after "${code}"`);
      }

      await dialog.locator('#flash-retry').click();
      await dialog.locator(`label.port[data-port="${bench.link}"]`).waitFor();
      assert.equal((await bench.api('state')).flash.stage, 'idle');
      await bench.closeDialog();
    });
  }

  it('fails with "no_device" when the device went away after it was listed', async () => {
    const {page} = bench;
    await bench.plug();
    await bench.openInstall(slug);
    const dialog = page.locator('#dialog-flash');
    await dialog.locator(`label.port[data-port="${bench.link}"]`).waitFor();
    // The list the dialog shows stays as it was; the device is unplugged.
    const listed = await bench.api('ports');
    await page.route('**/api/ports', (route) => route.fulfill({json: listed}));
    await bench.stopEmulator();
    rmSync(bench.link, {force: true});
    try {
      await bench.startInstall();
      await dialog.locator('#flash-error').waitFor({timeout: 60000});
      assert.equal(
          await dialog.locator('#flash-error').innerText(),
          'Device not found: the selected port is gone. Plug in the device, click Refresh and choose it again.');
      assert.equal((await bench.api('state')).flash.errorCode, 'no_device');
    } finally {
      await page.unroute('**/api/ports');
    }
    await dialog.locator('#flash-retry').click();
    await dialog.locator('#flash-ports, #no-ports').first().waitFor();
    await bench.closeDialog();
  });

  it('refuses a library file that no longer matches its digest with "checksum"', async () => {
    const {page} = bench;
    await bench.plug();
    const file = bench.firmwarePath(slug);
    const bytes = Buffer.from(firmware);
    bytes[bytes.length >> 1] ^= 0xff;
    writeFileSync(file, bytes);
    try {
      await bench.openInstall(slug);
      await bench.startInstall();
      const dialog = page.locator('#dialog-flash');
      await dialog.locator('#flash-error').waitFor({timeout: 60000});
      assert.equal(
          await dialog.locator('#flash-error').innerText(), 'Firmware check failed. Update the library again.');
      assert.equal((await bench.api('state')).flash.errorCode, 'checksum');
      await bench.closeDialog();
    } finally {
      writeFileSync(file, firmware);
    }
  });

  it('installs with the keyboard alone, focus kept in each dialog and given back to its opener', async () => {
    const {page} = bench;
    await bench.plug();
    await page.evaluate((s) => {
      location.hash = '#/?q=' + encodeURIComponent(s);
    }, slug);
    await page.locator(`#grid .card[data-slug="${slug}"]`).waitFor();
    const notBody = (f) => assert.equal(f.body, false, 'focus is never on the page body');

    // From the search field to the play's title, and into its dialog.
    await page.locator('#search').focus();
    await tabTo(page, (f) => f.action === 'open-play' && f.slug === slug, {each: notBody});
    await page.keyboard.press('Enter');
    await page.locator('#detail').waitFor();
    assert.equal((await focusInfo(page)).inDialog, 'detail');
    // Tab goes round inside the dialog, both ways.
    const inDetail = (f) => assert.equal(f.inDialog, 'detail', JSON.stringify(f));
    await tabTo(page, (f) => f.data.action === 'detail-tab' && f.data.tab === 'intro', {each: inDetail});
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(
        () => document.querySelector('#detail-tab-usage')?.getAttribute('aria-selected') === 'true');
    assert.equal((await focusInfo(page)).id, 'detail-tab-usage');
    await tabTo(page, (f) => f.action === 'close-detail', {each: inDetail, limit: 40});
    await tabTo(page, (f) => f.id === 'detail-tab-usage', {back: true, each: inDetail, limit: 40});
    await assertAccessible(page, 'a play\'s dialog on its second tab');

    // The install dialog, opened from the play's install button.
    const trigger = (f) => f.action === 'flash' && f.slug === slug && f.inDialog === 'detail';
    await tabTo(page, trigger, {each: inDetail, limit: 40});
    await page.keyboard.press('Enter');
    const dialog = page.locator('#dialog-flash');
    await dialog.locator(`label.port[data-port="${bench.link}"]`).waitFor({timeout: 60000});
    const inFlash = (f) => assert.equal(f.inDialog, 'dialog-flash', JSON.stringify(f));
    inFlash(await focusInfo(page));
    assert.equal(await page.locator('.topbar').evaluate((el) => el.inert), true, 'the page behind is inert');
    await tabTo(page, (f) => f.tag === 'input' && f.inDialog === 'dialog-flash', {each: inFlash, limit: 20});
    await page.keyboard.press('Space');
    await page.waitForFunction(
        (p) => document.activeElement?.value === p && document.activeElement.checked, bench.link);
    await tabTo(page, (f) => f.id === 'flash-agree', {each: inFlash, limit: 20});
    await page.keyboard.press('Space');
    await page.waitForFunction(() => document.querySelector('#flash-agree')?.checked === true);
    assert.equal((await focusInfo(page)).id, 'flash-agree', 'ticking the box keeps focus on it');
    await tabTo(page, (f) => f.id === 'flash-start', {each: inFlash, limit: 20});
    await page.keyboard.press('Enter');

    // Focus stays inside the dialog while the install runs and redraws it.
    await dialog.locator('#flash-stage[data-stage="writing"]').waitFor({timeout: 30000});
    inFlash(await focusInfo(page));
    await dialog.locator('#flash-done').waitFor({timeout: 120000});
    inFlash(await focusInfo(page));
    await tabTo(page, (f) => f.id === 'flash-done', {each: inFlash, limit: 30});
    await page.keyboard.press('Enter');
    await dialog.waitFor({state: 'detached'});
    assert.ok(trigger(await focusInfo(page)), 'focus is back on the install button that opened the dialog');

    await page.keyboard.press('Escape');
    await page.locator('#detail').waitFor({state: 'detached'});
    const back = await focusInfo(page);
    assert.deepEqual([back.action, back.slug, back.inDialog], ['open-play', slug, null]);
    await until(async () => (await bench.api('state')).flash.stage === 'idle', 'closing the dialog clears the task');
  });

  it('shows an installed play as ready after the program restarts', async () => {
    const {page} = bench;
    await bench.restartApp();
    await page.locator('#library').waitFor({timeout: 30000});
    const st = await bench.api('state');
    const ready = (await bench.api('catalog')).plays.filter((p) => p.ready && !p.removed).map((p) => p.slug);
    assert.ok(ready.includes(slug), 'the catalogue marks it ready');
    assert.equal(st.library.ready, ready.length, 'the counts include it');

    await page.evaluate((s) => {
      location.hash = '#/?q=' + encodeURIComponent(s);
    }, slug);
    const button = page.locator(`#grid [data-install="${slug}"]`);
    await button.waitFor();
    assert.match(await button.getAttribute('class'), /\bready\b/);
    assert.equal(await button.getAttribute('title'), null, 'no "Not downloaded" on its card');
    await page.locator(`#grid .card[data-slug="${slug}"] a.play-link`).click();
    assert.equal(
        await page.locator('#detail-hint').innerText(), 'Installing replaces the app currently on the device.');
    await page.keyboard.press('Escape');
    await page.locator('#detail').waitFor({state: 'detached'});
  });

  it('raised no script errors or refused resources', () => {
    assert.deepEqual(bench.problems, []);
  });
});

// An identity area as a provisioned device holds it: the three key names
// among other bytes.
function provisionedArea() {
  const area = Buffer.alloc(CARDID_SIZE, 0xff);
  let at = 0;
  for (const line of ['ProductKey=pk-3141', 'DeviceKey=dk-2718', 'DeviceSecret=ds-1618-secret']) {
    at += area.write(line + '\n', at, 'latin1');
  }
  for (let i = at; i < 4096; i++) area[i] = (i * 131) & 0xff;
  return area;
}

describe('install over the identity area', () => {
  const bench = new Bench('solvenar-e2e-cardid-');

  before(async () => {
    // Images long enough to reach into the identity area at 0x356000.
    await bench.start(8, ['-firmware-size', String(0x358000)]);
    await bench.sync();
  });

  after(() => bench.stop());

  it('keeps one copy of the area it overwrites and says so', async () => {
    const {page} = bench;
    const play = bench.catalog.plays.find((p) => !p.removed && p.downloadable && !p.ready);
    assert.ok(play.firmware.size > CARDID_OFFSET);
    const area = provisionedArea();
    const seed = Buffer.alloc(CARDID_OFFSET + CARDID_SIZE, 0xff);
    area.copy(seed, CARDID_OFFSET);
    writeFileSync(path.join(bench.work, 'seed.bin'), seed);
    const dump = path.join(bench.work, 'flash-dump.bin');
    await bench.plug(['-no-line-speed', '-flash-file', path.join(bench.work, 'seed.bin'), '-dump-flash', dump]);

    await bench.openInstall(play.slug);
    const dialog = page.locator('#dialog-flash');
    await dialog.locator('#flash-ports').waitFor({timeout: 120000});
    await bench.startInstall();
    await dialog.locator('#flash-result').waitFor({timeout: 300000});
    assert.equal(await dialog.locator('#flash-result').innerText(), 'Installed');
    assert.match(
        await dialog.locator('#cardid-note').innerText(),
        /^This app overwrote the device identity area \(serial number and keys\)\./);
    assert.equal(await dialog.locator('#cardid-note [data-action="reveal-backup"]').innerText(), 'Open backup folder');
    await page.screenshot({path: screenshotPath('install-cardid')});

    const st = await bench.api('state');
    assert.equal(st.restore.backupDir, bench.backupDir);
    assert.deepEqual([st.flash.cardid, st.flash.cardidOverwritten], ['keys', true]);
    const folder = path.join(bench.backupDir, 'cardid', DEVICE_MAC.replaceAll(':', ''));
    assert.ok(existsSync(folder), folder);
    const files = readdirSync(folder);
    assert.equal(files.length, 1, files.join(', '));
    assert.match(files[0], /^[0-9a-f]{16}\.bin$/);
    assert.ok(readFileSync(path.join(folder, files[0])).equals(area), 'the copy holds the area as it was');

    await bench.stopEmulator();
    const firmware = readFileSync(bench.firmwarePath(play.slug));
    assert.ok(readFileSync(dump).subarray(0, firmware.length).equals(firmware));
    await dialog.locator('#flash-done').click();
    await dialog.waitFor({state: 'detached'});
  });

  it('raised no script errors or refused resources', () => {
    assert.deepEqual(bench.problems, []);
  });
});
