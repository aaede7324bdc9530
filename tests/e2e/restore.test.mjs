// The factory restore and firmware backup pages as a user drives them: a
// backup of the emulated device and a restore with its full backup, each
// followed through its stages to the done panel; a restore that fails after
// its full backup, whose file "My backups" lists at once; a backup started
// with no device plugged in, which waits, says how to plug it in, and is
// stopped; and the per-poll redraw, which keeps the focus, the log's place
// and the screen reader's quiet.
//
// The demo build lists the path in SOLVENAR_EMULATED_PORTS as an Espressif
// port while it exists; the tests point that symbolic link at a new
// emulator, or remove it to unplug the device.

import assert from 'node:assert/strict';
import {mkdirSync, rmSync, statSync, symlinkSync, writeFileSync} from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {appApi, assertAccessible, focusInfo, launchBrowser, screenshotPath, screenshotsAtSizes, startApp, startEmulator, startSite, stopProgram, tabTo, tempDir, waitHeard} from './harness.mjs';

const DEVICE_MAC = '58:cf:79:1a:2b:3c';  // the emulator's default
const FLASH_SIZE = 8 * 1024 * 1024;

// Records, in the page, each stage the job panel's title shows and every
// message of the polite live region, from now on (the observers are put in
// once and report to the newest watch).
async function watchPanel(page, kind) {
  await page.evaluate((k) => {
    window.stages = [];
    window.heard = [];
    window.watchKind = k;
    if (window.watching) return;
    window.watching = true;
    const look = () => {
      const stage = document.querySelector(`#${window.watchKind}-title`)?.dataset.stage;
      if (stage && window.stages[window.stages.length - 1] !== stage) window.stages.push(stage);
    };
    new MutationObserver(look).observe(document.querySelector('#app'), {childList: true, subtree: true});
    const live = document.querySelector('#live-polite');
    new MutationObserver(() => {
      if (live.textContent) window.heard.push(live.textContent);
    }).observe(live, {childList: true, characterData: true, subtree: true});
  }, kind);
}

// What was seen comes in the job's order; `need` must all have been seen.
function assertStagesInOrder(seen, order, need) {
  const known = seen.filter((s) => order.includes(s));
  assert.deepEqual(known, order.filter((s) => known.includes(s)), JSON.stringify(seen));
  for (const s of need) assert.ok(seen.includes(s), `${s} in ${JSON.stringify(seen)}`);
}

describe('factory restore and firmware backup pages', () => {
  const work = tempDir('solvenar-e2e-restore-');
  const link = path.join(work, 'ttyEMU0');
  const backupDir = path.join(work, 'backups');
  const problems = [];
  let site;
  let app;
  let browser;
  let page;
  let token;
  let emulator = null;

  const api = (route, body) => appApi(app.url, token, route, body);

  async function unplug() {
    if (emulator) await stopProgram(emulator.child);
    emulator = null;
    rmSync(link, {force: true});
  }

  // A fresh emulated device behind the listed port; an 8 MB read is quick
  // without the line speed.
  async function plug(args = []) {
    await unplug();
    emulator = await startEmulator(['-no-line-speed', ...args]);
    symlinkSync(emulator.path, link);
  }

  async function open(hash) {
    await page.evaluate((h) => {
      location.hash = h;
    }, hash);
  }

  before(async () => {
    site = await startSite(4);
    const stateDir = path.join(work, 'state');
    mkdirSync(stateDir, {recursive: true});
    mkdirSync(path.join(work, 'home'), {recursive: true});
    writeFileSync(path.join(stateDir, 'settings.json'), JSON.stringify({backupDir}, null, 2));
    app = await startApp(site.origin, stateDir, 'en_US.UTF-8', {
      program: 'solvenar-plays-demo',
      env: {SOLVENAR_EMULATED_PORTS: link, HOME: path.join(work, 'home')},
    });
    browser = await launchBrowser();
    page = browser.context.pages()[0] || (await browser.context.newPage());
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(m.text());
    });
    await page.goto(app.url + '#/tools/backup');
    token = await page.getAttribute('meta[name="plays-token"]', 'content');
  });

  after(async () => {
    await unplug();
    if (browser) await browser.close();
    await stopProgram(app && app.child);
    await stopProgram(site && site.child);
    rmSync(work, {recursive: true, force: true});
  });

  it('backs up the whole flash from the backup page and shows the saved file', async () => {
    await plug();
    const panel = page.locator('#backup-main');
    await panel.locator('#backup-start').waitFor();
    assert.equal(await page.locator('h1.tool-title').innerText(), 'Firmware backup');
    assert.equal(await page.locator('#tools-back').getAttribute('href'), '#/tools');
    assert.equal(await page.locator('#backup-dir-field').inputValue(), backupDir);
    assert.equal(await page.locator('#restore-full').count(), 0, 'the full backup is a restore option');
    assert.equal(await page.locator('.navlink.active').innerText(), 'Tools');
    await assertAccessible(page, 'the backup page, idle');
    await screenshotsAtSizes(page, 'backup-idle');

    await watchPanel(page, 'backup');
    await panel.locator('#backup-start').click();
    await panel.locator('#backup-title[data-stage="done"]').waitFor({timeout: 120000});
    assert.equal(await panel.locator('#backup-title').innerText(), 'Backup finished');
    assert.equal((await focusInfo(page)).body, false, 'focus stays in the page once the start button is gone');

    const st = await api('state');
    assert.deepEqual([st.flash.kind, st.flash.stage, st.flash.mac], ['backup', 'done', DEVICE_MAC]);
    assert.ok(st.flash.file.startsWith(backupDir + path.sep), st.flash.file);
    assert.equal(statSync(st.flash.file).size, FLASH_SIZE, 'the whole flash is saved');
    assert.equal(await panel.locator('#backup-saved').innerText(), st.flash.file);
    assert.deepEqual(await panel.locator('#device-info dd').allInnerTexts(), ['ESP32-C3', DEVICE_MAC, '8MB']);
    assert.equal(await panel.locator('#backup-open').innerText(), 'Open backup folder');
    await waitHeard(page, 'polite', /^Backup finished\./);

    const order = ['preparing', 'waiting', 'connecting', 'checking', 'backup', 'verifying', 'resetting', 'done'];
    assertStagesInOrder(await page.evaluate(() => window.stages), order, ['done']);
    await assertAccessible(page, 'the backup page, done');
    await screenshotsAtSizes(page, 'backup-done', '#backup-saved');

    // Another backup starts from the idle panel again.
    await panel.locator('#backup-again').click();
    await panel.locator('#backup-start').waitFor();
    assert.equal((await api('state')).flash.stage, 'idle');
  });

  it('restores with a full backup first, by keyboard alone, and tells of a blank identity area', async () => {
    // The device is plugged in once the restore waits for it, so that a
    // running panel is seen however quickly the emulated device works.
    await unplug();
    await open('#/tools/restore');
    const panel = page.locator('#restore-main');
    await panel.locator('#restore-start').waitFor();
    assert.equal(await page.locator('#restore-full').isChecked(), true, 'the full backup is on by default');
    assert.match(await page.locator('#restore-fw').innerText(), /^AI-Solvenar-Factory-Default/);
    await assertAccessible(page, 'the restore page, idle');
    await screenshotsAtSizes(page, 'restore-idle');

    const notBody = (f) => assert.equal(f.body, false, 'focus is never on the page body');
    await page.locator('#tools-back').focus();
    await tabTo(page, (f) => f.id === 'restore-start', {each: notBody, limit: 20});
    await page.keyboard.press('Enter');
    // The warning comes first and takes focus; the start needs a second step.
    await panel.locator('#restore-confirm').waitFor();
    assert.equal((await focusInfo(page)).id, 'restore-confirm');
    assert.match(await panel.locator('#restore-confirm').innerText(), /^Make sure only one AI Solvenar is connected\./);
    await assertAccessible(page, 'the restore page asking for confirmation');
    await screenshotsAtSizes(page, 'restore-confirm');
    await tabTo(page, (f) => f.id === 'restore-unconfirm', {each: notBody, limit: 5});
    await page.keyboard.press('Enter');
    await panel.locator('#restore-start').waitFor();
    assert.equal((await focusInfo(page)).id, 'restore-start', 'cancelling gives focus back to the start');
    await page.keyboard.press('Enter');
    await tabTo(page, (f) => f.id === 'restore-go', {each: notBody, limit: 5});

    await watchPanel(page, 'restore');
    await page.keyboard.press('Enter');
    await panel.locator('#restore-title[data-stage="waiting"]').waitFor({timeout: 30000});
    notBody(await focusInfo(page));
    assert.equal(await panel.locator('#restore-stop').innerText(), 'Stop');
    assert.equal(await page.locator('#restore-full').isDisabled(), true, 'options are locked while it runs');
    assert.equal(await page.locator('#backup-dir-change').isDisabled(), true);
    assert.equal(await panel.locator('#restore-bar').getAttribute('aria-label'), 'Restore progress');
    await assertAccessible(page, 'the restore page waiting for the device');
    await page.screenshot({path: screenshotPath('restore-waiting')});
    await plug(['-cardid', 'blank_00']);

    await panel.locator('#restore-title[data-stage="done"]').waitFor({timeout: 300000});
    assert.equal(await panel.locator('#restore-title').innerText(), 'Restore finished');
    assert.match(
        await panel.locator('#restore-identity').innerText(),
        /^The device identity area \(serial number and keys\) is empty\. The factory firmware is installed/);
    assert.deepEqual(await panel.locator('#device-info dd').allInnerTexts(), ['ESP32-C3', DEVICE_MAC, '8MB']);
    await waitHeard(page, 'polite', /^Restore finished\./);
    notBody(await focusInfo(page));

    const st = await api('state');
    assert.deepEqual([st.flash.kind, st.flash.stage, st.flash.cardid], ['restore', 'done', 'blank_00']);
    assert.ok(st.flash.session.startsWith(backupDir + path.sep), st.flash.session);
    const full = path.join(st.flash.session, 'full-flash-before-restore.bin');
    assert.equal(statSync(full).size, FLASH_SIZE, 'the whole flash was saved before the restore wrote');
    const order = [
      'preparing', 'waiting', 'connecting', 'checking', 'backup', 'writing', 'verifying', 'cardid', 'resetting', 'done'
    ];
    assertStagesInOrder(await page.evaluate(() => window.stages), order, ['waiting', 'done']);
    assert.equal(await page.locator('#restore-full').isDisabled(), false, 'options unlock once it ends');
    await assertAccessible(page, 'the restore page, done');
    await screenshotsAtSizes(page, 'restore-done', '#restore-identity');

    await tabTo(page, (f) => f.id === 'restore-again', {each: notBody, limit: 20});
    await page.keyboard.press('Enter');
    await panel.locator('#restore-start').waitFor();
    notBody(await focusInfo(page));
  });

  it('lists the full backup of a restore that failed after saving it', async () => {
    // "My backups" is seen first, so that the page holds a list to go stale.
    await open('#/tools/backups');
    await page.locator('#backups-main .backup-list').waitFor();
    const listed = () =>
        page.locator('#backups-main .backup-row').evaluateAll((rows) => rows.map((r) => r.dataset.path));
    const before = await listed();

    // The device's identity area changes with the first write: the restore
    // fails at its identity check, after the full backup was written.
    await plug(['-cardid', 'keys', '-cardid-changes']);
    await open('#/tools/restore');
    const panel = page.locator('#restore-main');
    await panel.locator('#restore-start').click();
    await panel.locator('#restore-go').click();
    await panel.locator('#restore-title[data-stage="failed"]').waitFor({timeout: 300000});
    const st = await api('state');
    assert.deepEqual([st.flash.kind, st.flash.errorCode], ['restore', 'cardid_changed']);
    const added = (await api('backups')).filter((b) => !before.includes(b.path));
    assert.deepEqual(
        added.map((b) => [b.name, b.kind, b.size]), [['full-flash-before-restore.bin', 'restore', FLASH_SIZE]]);

    await open('#/tools/backups');
    await page.locator(`#backups-main .backup-row[data-path="${added[0].path}"]`).waitFor({timeout: 10000});
    assert.deepEqual((await listed()).filter((p) => !before.includes(p)), [added[0].path]);
    await api('flash/reset', {});
  });

  it('waits for a device that is not plugged in, says how to plug it, and stops', async () => {
    await unplug();
    await open('#/tools/backup');
    const panel = page.locator('#backup-main');
    await panel.locator('#backup-start').click();
    await panel.locator('#backup-title[data-stage="waiting"]').waitFor({timeout: 30000});
    assert.equal(await panel.locator('#backup-title').innerText(), 'Waiting for the device…');
    assert.match(await panel.locator('#backup-sub').innerText(), /^Plug in the AI Solvenar, or unplug it/);
    assert.match(await panel.locator('#backup-waited').innerText(), /^Waited \d+ s \(up to 150 s\)$/);
    assert.equal(await panel.locator('#backup-bar').getAttribute('class'), 'bar indeterminate');

    // Nothing has appeared on USB for 20 s: the advice turns into a red notice.
    await panel.locator('#backup-sub.notice.red').waitFor({timeout: 60000});
    assert.match(await panel.locator('#backup-sub').innerText(), /^No device has shown up yet\./);
    assert.equal((await api('state')).flash.hint, 'not_seen');
    await waitHeard(page, 'polite', /^Waiting for the device\. No device has shown up yet\./);
    await assertAccessible(page, 'the backup page waiting for a device');
    await screenshotsAtSizes(page, 'backup-waiting');

    // The stop keeps focus while the seconds waited move on.
    await panel.locator('#backup-stop').focus();
    const waited = await panel.locator('#backup-waited').innerText();
    await page.waitForFunction(
        (w) => document.querySelector('#backup-waited')?.innerText !== w, waited, {timeout: 10000});
    assert.equal((await focusInfo(page)).id, 'backup-stop', 'the redraw keeps focus on the stop button');
    await page.keyboard.press('Enter');
    await panel.locator('#backup-title[data-stage="cancelled"]').waitFor({timeout: 30000});
    assert.equal(await panel.locator('#backup-title').innerText(), 'Stopped');
    assert.equal((await api('state')).flash.stage, 'cancelled');
    notBody(await focusInfo(page));
    await waitHeard(page, 'polite', /^Stopped$/);
    await assertAccessible(page, 'the backup page after a stop');

    function notBody(f) {
      assert.equal(f.body, false, 'focus is never on the page body');
    }
  });

  it('redraws a running job without losing the focus or the log\'s place, and says each stage once', async () => {
    // The program's own state, with a restore that moves on at each poll.
    const fake = {polls: 0, stage: 'backup'};
    await page.route('**/api/state', async (route) => {
      const res = await route.fetch();
      const json = await res.json();
      fake.polls++;
      json.flash = {
        active: true,
        kind: 'restore',
        stage: fake.stage,
        percent: (fake.polls * 3) % 100,
        port: link,
        chip: 'ESP32-C3',
        logs: Array.from({length: 40 + fake.polls}, (_, i) => `line ${i}`),
        startedAt: new Date().toISOString(),
        endedAt: '0001-01-01T00:00:00Z',
      };
      await route.fulfill({response: res, json});
    });
    const lines = () => page.evaluate(() => document.querySelector('#restore-log pre').textContent.split('\n').length);
    // Waits until the panel shows the log of `n` more polls.
    const morePolls = async (n) => {
      const want = 40 + fake.polls + n;
      await page.waitForFunction((w) => {
        const pre = document.querySelector('#restore-log pre');
        return pre && pre.textContent.split('\n').length >= w;
      }, want, {timeout: 20000});
    };
    try {
      await open('#/tools/restore');
      const panel = page.locator('#restore-main');
      await panel.locator('#restore-title[data-stage="backup"]').waitFor();
      await watchPanel(page, 'restore');
      const watchedFrom = fake.polls;

      // Opened and scrolled into the middle, the log stays there.
      await panel.locator('#restore-log summary').click();
      await page.evaluate(() => {
        document.querySelector('#restore-log pre').scrollTop = 60;
      });
      await morePolls(2);
      assert.ok(await lines() > 40);
      const middle = await page.evaluate(() => {
        const pre = document.querySelector('#restore-log pre');
        return {open: pre.parentElement.open, top: pre.scrollTop};
      });
      assert.deepEqual(middle, {open: true, top: 60});

      // Scrolled to the end, it follows new lines.
      await page.evaluate(() => {
        const pre = document.querySelector('#restore-log pre');
        pre.scrollTop = pre.scrollHeight;
      });
      await morePolls(2);
      const end = await page.evaluate(() => {
        const pre = document.querySelector('#restore-log pre');
        return pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
      });
      assert.ok(end, 'the log follows its end');

      // Focus stays on the stop button through the redraws.
      await panel.locator('#restore-stop').focus();
      await morePolls(3);
      assert.equal((await focusInfo(page)).id, 'restore-stop');

      // A new stage is said once however often it is redrawn.
      fake.stage = 'writing';
      await panel.locator('#restore-title[data-stage="writing"]').waitFor();
      await morePolls(6);
      const heard = await page.evaluate(() => window.heard);
      assert.equal(heard.filter((h) => h === 'Writing the factory firmware').length, 1, JSON.stringify(heard));
      // Besides, at most the stage shown on arrival and one paced percentage.
      const polls = fake.polls - watchedFrom;
      assert.ok(polls >= 12 && heard.length <= 3, `${polls} polls, said: ${JSON.stringify(heard)}`);
      notBody(await focusInfo(page));
    } finally {
      await page.unroute('**/api/state');
    }

    function notBody(f) {
      assert.equal(f.body, false, 'focus is never on the page body');
    }
  });

  it('raised no script errors or refused resources', () => {
    assert.deepEqual(problems, []);
  });
});
