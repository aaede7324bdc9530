// The card editor against the demo build's simulated cards, through the
// program's Bluetooth bridge: a full edit of the standard card sent in one
// sync and found again when the editor opens next time; the PLIM edition's
// name and built-in avatars; texts the card's font cannot draw; pictures
// refused before they are sent; the crop dialog by keyboard.
//
// The simulated card checks what it takes as the card firmware does (a
// 96 × 156 RGB PNG, a 240 × 320 baseline JPEG, texts within its lengths),
// so its confirmations are the read-back of the edit; the program's saved
// record is the other.

import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';
import {inflateSync} from 'node:zlib';

import {assertAccessible, Bench, focusInfo, repo, screenshotPath, screenshotsAtSizes, tabTo, until, waitHeard} from './harness.mjs';

const CARD = {
  id: '24:0A:C4:5E:11:03',
  sn: '5C0FFEE12345'
};
const PLIM = {
  id: '24:0A:C4:5E:11:04',
  sn: '5C0FFEE12346'
};
const fixtures = path.join(repo, 'tests/js/fixtures');
const PHOTO = path.join(fixtures, 'card-240x320-detailed.jpg');

// The browser's JPEG encoder can be told to answer a given picture instead,
// as an encoder that makes other forms would.
function encoderOverride() {
  const real = HTMLCanvasElement.prototype.toBlob;
  HTMLCanvasElement.prototype.toBlob = function(cb, type, quality) {
    const bytes = globalThis.jpegAnswer;
    if (type === 'image/jpeg' && bytes) {
      cb(new Blob([Uint8Array.from(bytes)], {type}));
      return;
    }
    real.call(this, cb, type, quality);
  };
}

// A baseline 240 × 320 JPEG made larger than the card takes by a comment segment.
function oversized() {
  const jpeg = readFileSync(PHOTO);
  const comment = Buffer.alloc(20000, 0x20);
  const segments = [];
  for (let at = 0; at < comment.length; at += 60000) {
    const part = comment.subarray(at, at + 60000);
    segments.push(Buffer.from([0xff, 0xfe, (part.length + 2) >> 8, (part.length + 2) & 0xff]), part);
  }
  return Buffer.concat([jpeg.subarray(0, 2), ...segments, jpeg.subarray(2)]);
}

describe('card editor', () => {
  const bench = new Bench('solvenar-e2e-card-');

  // Opens the editor as a user does: from the device's row among the nearby
  // devices on the Device tab.
  async function open(dev) {
    const {page} = bench;
    await page.evaluate(() => {
      location.hash = '#/device';
    });
    const row = page.locator(`[data-action="ble-open"][data-key="${dev.id}"]`);
    await row.waitFor({timeout: 30000});
    await row.click();
    await page.locator('#card-page').waitFor();
    assert.equal(new URL(page.url()).hash, '#/device/solvenar?id=' + encodeURIComponent(dev.id));
  }

  async function toastSays(re) {
    await bench.page.waitForFunction(
        ([source, flags]) => new RegExp(source, flags).test(document.querySelector('#toast')?.innerText || ''),
        [re.source, re.flags], {timeout: 60000});
    return bench.page.locator('#toast').innerText();
  }

  async function pickPicture(kind, file = PHOTO) {
    const {page} = bench;
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(`#pp-pick-${kind}`)]);
    await chooser.setFiles(file);
    await page.locator('#dialog-crop #pp-crop-canvas').waitFor();
  }

  async function record(sn) {
    return (await bench.api('solvenar/load', {sn})).record;
  }

  before(async () => {
    await bench.start(3);
    await bench.page.addInitScript(encoderOverride);
    // File choosers stay with the test throughout: one waited for right after
    // another could otherwise open before the browser hands it over again.
    bench.page.on('filechooser', () => {});
    await bench.sync();
    await bench.page.reload();
  });

  after(() => bench.stop());

  it('edits profile, avatar, picture, tune and settings, and finds them again next time', async () => {
    const {page} = bench;
    await open(CARD);
    await page.locator('#pp-apply').waitFor({timeout: 30000});
    assert.match(await page.locator('.card-lead').innerText(), /SN 5C0FFEE12345/);
    // A card never edited from this computer starts from the defaults.
    assert.equal(await page.inputValue('#pp-name'), 'Brenvik');
    assert.equal(await page.inputValue('#pp-intro'), '探索 AI 的无限可能');
    assert.equal(
        await page.locator('#pp-none').innerText(), 'No changes yet. Make changes, then click "Sync to AI Solvenar".');
    assert.ok(await page.locator('#pp-sync').isDisabled());
    await assertAccessible(page, 'the card editor, nothing staged');
    await screenshotsAtSizes(page, 'card-ready');

    // Counters follow typing.
    await page.fill('#pp-name', 'Ada Lovelace');
    await page.fill('#pp-title', '硬件工程师');
    await page.fill('#pp-intro', '探'.repeat(29));
    assert.equal(await page.locator('#pp-intro-count').innerText(), '29/28 characters');
    assert.equal(await page.getAttribute('#pp-intro', 'aria-invalid'), 'true');
    await page.click('#pp-apply');
    assert.equal(
        await toastSays(/Job title/),
        'Job title and intro can\'t be empty. Job title up to 47 bytes, intro up to 28 characters');
    await page.fill('#pp-intro', '探索无限可能');
    assert.equal(await page.locator('#pp-title-count').innerText(), '15/47 bytes');
    await page.click('#pp-apply');
    await toastSays(/^Preview updated$/);
    assert.equal(await page.locator('#pp-preview-name').innerText(), 'Ada Lovelace');
    assert.equal(await page.locator('#pp-preview-intro').innerText(), '探索无限可能');

    await pickPicture('avatar');
    await assertAccessible(page, 'the crop dialog');
    await page.screenshot({path: screenshotPath('card-crop-avatar')});
    await page.click('#pp-crop-use');
    await page.locator('#dialog-crop').waitFor({state: 'detached'});
    await pickPicture('full');
    await page.locator('#pp-zoom').fill('1.5');
    await page.click('#pp-crop-use');
    await page.locator('#dialog-crop').waitFor({state: 'detached'});
    assert.equal(await page.locator('#pp-toggle-full').getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('#pp-pending').innerText(), 'Pending: Profile · Avatar · Full-screen picture');
    assert.equal(await page.locator('#pp-sync').innerText(), 'Send 3 changes to the device');
    await assertAccessible(page, 'the card editor with three staged changes');
    await screenshotsAtSizes(page, 'card-staged');

    // Undo takes back the last edit, the picture, and the preview returns to the card.
    await page.click('#pp-undo');
    assert.equal(await page.locator('#pp-pending').innerText(), 'Pending: Profile · Avatar');
    assert.equal(await page.locator('#pp-toggle-full').count(), 0);
    await pickPicture('full');
    await page.click('#pp-crop-use');
    await page.locator('#dialog-crop').waitFor({state: 'detached'});

    await page.click('#pp-sync');
    await page.locator('#pp-progress').waitFor();
    await page.screenshot({path: screenshotPath('card-syncing')});
    assert.equal(
        await toastSays(/^Synced/),
        'Synced to the device. When the full-screen picture shows, long-press the OK button on the device to exit.');
    assert.equal(await page.locator('#pp-none').count(), 1);
    assert.ok(await page.locator('#pp-undo').isDisabled(), 'a sync empties the history');

    await page.fill('#pp-score', '  melody:d=8,o=6,b=180:c,e,g  ');
    assert.equal(await page.locator('#pp-score-count').innerText(), '26/1024 bytes');
    await page.click('#pp-score-send');
    assert.equal(await toastSays(/^Boot music/), 'Boot music sent');
    await page.fill('#pp-sleep', '05');
    await page.fill('#pp-volume', '101');
    await page.click('#pp-settings-save');
    assert.equal(
        await toastSays(/Screen-off/), 'Screen-off time must be a whole number of 0 or more, and volume 0–100');
    await page.fill('#pp-volume', '100');
    await page.click('#pp-settings-save');
    assert.equal(await toastSays(/^Settings saved$/), 'Settings saved');
    await assertAccessible(page, 'the card editor after a sync');

    // The program keeps what reached the card.
    await until(async () => (await record(CARD.sn)).sleepMin === '05', 'the settings saved');
    const saved = await record(CARD.sn);
    assert.deepEqual(
        [saved.name, saved.title, saved.intro, saved.sleepMin, saved.volume, saved.score, saved.plimAvatar],
        ['Ada Lovelace', '硬件工程师', '探索无限可能', '05', '100', 'melody:d=8,o=6,b=180:c,e,g', '']);
    const png = Buffer.from(saved.avatar, 'base64');
    assert.equal(png.length, 45152);
    assert.equal(inflateSync(png.subarray(8 + 25 + 8, png.length - 12 - 4)).length, 156 * 289);
    const jpeg = Buffer.from(saved.fullscreen, 'base64');
    assert.deepEqual([...jpeg.subarray(0, 2)], [0xff, 0xd8]);
    assert.ok(jpeg.length <= 126976, `${jpeg.length} bytes`);

    // Clearing the tune saves it empty.
    await page.click('#pp-score-clear');
    assert.equal(await toastSays(/^Boot music cleared$/), 'Boot music cleared');
    assert.equal(await page.inputValue('#pp-score'), '');
    await until(async () => (await record(CARD.sn)).score === '', 'the cleared tune saved');

    // A new page opens the editor from the saved record.
    await page.reload();
    await open(CARD);
    await page.locator('#pp-apply').waitFor({timeout: 30000});
    assert.equal(await page.inputValue('#pp-name'), 'Ada Lovelace');
    assert.equal(await page.inputValue('#pp-title'), '硬件工程师');
    assert.equal(await page.inputValue('#pp-sleep'), '05');
    assert.equal(await page.inputValue('#pp-score'), '');
    assert.match(await page.getAttribute('#pp-preview-avatar', 'src'), /^data:image\/png;base64,/);
    assert.equal(await page.locator('#pp-none').count(), 1);
  });

  it('edits only the name of the PLIM edition and picks one of its eight avatars', async () => {
    const {page} = bench;
    await open(PLIM);
    await page.locator('#pp-apply').waitFor({timeout: 30000});
    assert.match(await page.locator('.card-lead').innerText(), /PLIM edition/);
    assert.equal(await page.inputValue('#pp-name'), 'PlimWork');
    assert.deepEqual([await page.locator('#pp-title').count(), await page.locator('#pp-intro').count()], [0, 0]);
    assert.equal(await page.locator('[data-action="pp-pick"][data-kind="avatar"]').count(), 0);
    const avatars = page.locator('[data-action="pp-plim"]');
    assert.equal(await avatars.count(), 8);
    assert.equal(
        await page.locator('[data-action="pp-plim"][aria-pressed="true"]').getAttribute('data-key'), 'avatar-01');
    // The program serves the built-in pictures.
    await page.waitForFunction(
        () => [...document.querySelectorAll('[data-action="pp-plim"] img')].every((i) => i.naturalWidth === 96));

    await page.fill('#pp-name', 'Plim Ada');
    await page.click('#pp-apply');
    await page.click('[data-action="pp-plim"][data-key="avatar-05"]');
    assert.match(await page.getAttribute('#pp-preview-avatar', 'src'), /plim-avatars\/avatar-05\.svg$/);
    assert.equal(await page.locator('#pp-pending').innerText(), 'Pending: Profile · Avatar');
    await assertAccessible(page, 'the PLIM edition\'s editor');
    await screenshotsAtSizes(page, 'card-plim');
    await page.click('#pp-sync');
    assert.equal(await toastSays(/^Synced/), 'Synced to the device');
    await until(async () => !!(await record(PLIM.sn)), 'the PLIM record saved');
    const saved = await record(PLIM.sn);
    assert.deepEqual([saved.name, saved.plimAvatar, saved.avatar], ['Plim Ada', 'avatar-05', undefined]);
  });

  it('refuses texts with characters the card cannot show, naming them', async () => {
    const {page} = bench;
    await open(CARD);
    await page.locator('#pp-apply').waitFor({timeout: 30000});
    await page.fill('#pp-name', 'Ada，Lovelace😀');
    const message = 'The device can\'t show these characters: ，, 😀. Please change them and try again. ' +
        'Use English punctuation instead: ， → ,.';
    assert.equal(await page.locator('#pp-name-warn').innerText(), message);
    // The font's characters come from the program's charset file.
    const served = await page.evaluate(async () => {
      const res = await fetch('/solvenar/charset.txt');
      return [res.status, res.headers.get('Content-Type'), [...(await res.text())].length];
    });
    assert.deepEqual(served, [200, 'text/plain; charset=utf-8', 6869]);
    assert.equal(await page.getAttribute('#pp-name', 'aria-invalid'), 'true');
    await page.click('#pp-apply');
    assert.equal(await toastSays(/can't show/), message);
    await waitHeard(page, 'assertive', /can't show these characters/);
    assert.equal(await page.locator('#pp-none').count(), 1);
    await assertAccessible(page, 'the editor refusing a character');
    await page.fill('#pp-name', 'Ada Lovelace');
    assert.equal(await page.locator('#pp-name-warn').isHidden(), true);
  });

  it('refuses a picture the card cannot take before anything is sent', async () => {
    const {page} = bench;
    await open(CARD);
    await page.locator('#pp-apply').waitFor({timeout: 30000});
    const cases = [
      // [the encoder's answer, message]
      [[...oversized()], 'The cropped image is over 124KB. Please try a simpler image'],
      [
        [...readFileSync(path.join(fixtures, 'card-240x320-progressive.jpg'))], 'Couldn\'t read the image: not baseline'
      ],
    ];
    for (const [bytes, message] of cases) {
      await page.evaluate((b) => {
        globalThis.jpegAnswer = b;
      }, bytes);
      await pickPicture('full');
      await page.click('#pp-crop-use');
      assert.equal(await page.locator('#pp-crop-error').innerText(), message);
      await assertAccessible(page, 'the crop dialog refusing a picture');
      await page.screenshot({path: screenshotPath('card-crop-refused')});
      await page.click('#pp-crop-cancel');
      await page.locator('#dialog-crop').waitFor({state: 'detached'});
      assert.equal(await page.locator('#pp-none').count(), 1, 'nothing staged');
    }
    await page.evaluate(() => {
      globalThis.jpegAnswer = null;
    });
    // A file that is no picture at all.
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#pp-pick-full')]);
    await chooser.setFiles(path.join(repo, 'README.md'));
    assert.equal(await toastSays(/image/), 'Couldn\'t read the image');
    assert.equal(await page.locator('#dialog-crop').count(), 0);
  });

  it('moves and zooms the picture in the crop dialog by keyboard, keeping focus inside', async () => {
    const {page} = bench;
    await open(CARD);
    await page.locator('#pp-apply').waitFor({timeout: 30000});
    await page.focus('#pp-pick-avatar');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press('Enter')]);
    await chooser.setFiles(PHOTO);
    await page.locator('#dialog-crop').waitFor();
    assert.equal((await focusInfo(page)).inDialog, 'dialog-crop');
    const inDialog = (f) => assert.equal(f.inDialog, 'dialog-crop', JSON.stringify(f));
    await tabTo(page, (f) => f.id === 'pp-crop-canvas', {each: inDialog, limit: 10});
    const pixel = () => page.evaluate(() => {
      const c = document.querySelector('#pp-crop-canvas');
      return [...c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data];
    });
    const before = await pixel();
    await page.keyboard.press('+');
    await waitHeard(page, 'polite', /^Zoom 106%, across 0, down 0$/);
    await page.keyboard.press('Shift+ArrowRight');
    await page.keyboard.press('ArrowDown');
    await waitHeard(page, 'polite', /^Zoom 106%, across 10, down 2$/);
    assert.notDeepEqual(await pixel(), before, 'the picture moved');
    assert.equal(await page.inputValue('#pp-zoom'), '1.06');
    await page.keyboard.press('PageDown');
    await waitHeard(page, 'polite', /^Zoom 100%/);
    // Round the dialog and back: focus never leaves it.
    await tabTo(page, (f) => f.id === 'pp-crop-use', {each: inDialog, limit: 10});
    await tabTo(page, (f) => f.id === 'pp-crop-canvas', {each: inDialog, limit: 10});
    // Escape closes it and gives focus back to the button that opened it.
    await page.keyboard.press('Escape');
    await page.locator('#dialog-crop').waitFor({state: 'detached'});
    assert.equal((await focusInfo(page)).id, 'pp-pick-avatar');

    // Enter on "Use this picture" stages it.
    const [again] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press('Enter')]);
    await again.setFiles(PHOTO);
    await page.locator('#dialog-crop').waitFor();
    await tabTo(page, (f) => f.id === 'pp-crop-use', {each: inDialog, limit: 10});
    await page.keyboard.press('Enter');
    await page.locator('#dialog-crop').waitFor({state: 'detached'});
    assert.equal(await page.locator('#pp-pending').innerText(), 'Pending: Avatar');
    assert.equal((await focusInfo(page)).id, 'pp-pick-avatar');
  });

  it('turns failed when the link is lost, and reconnects from the saved record', async () => {
    const {page} = bench;
    await open(CARD);
    await page.locator('#pp-apply').waitFor({timeout: 30000});
    // Another connection through the bridge ends the page's: one at a time.
    const other = await bench.api('ble/connect', {id: '24:0A:C4:5E:11:01'});
    await page.locator('#pp-reconnect').waitFor({timeout: 30000});
    assert.match(await page.locator('#card-page').innerText(), /Bluetooth disconnected/);
    await assertAccessible(page, 'the editor after a lost link');
    await bench.api('ble/close', {conn: other.conn});
    await page.click('#pp-reconnect');
    await page.locator('#pp-apply').waitFor({timeout: 30000});
    assert.equal(await page.inputValue('#pp-name'), 'Ada Lovelace');
  });
});
