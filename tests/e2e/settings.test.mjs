// The settings page as a user drives it: the library's usage and data, the
// update check against the fake site, the language, the hidden batch
// download behind five taps on the version, and a library move to another
// file system followed in the sync dialog.

import assert from 'node:assert/strict';
import {existsSync, mkdtempSync, rmSync} from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {assertAccessible, Bench, control, focusInfo, screenshotsAtSizes, tabTo, until, waitHeard} from './harness.mjs';

describe('settings page', () => {
  const bench = new Bench('solvenar-e2e-settings-');
  // Another file system than the library's: the move must copy.
  const elsewhere = mkdtempSync('/dev/shm/solvenar-e2e-move-');

  async function open(hash) {
    await bench.page.evaluate((h) => {
      location.hash = h;
    }, hash);
  }

  before(async () => {
    await bench.start(24);
    await bench.sync();
    await open('#/settings');
    await bench.page.locator('#settings-page').waitFor();
  });

  after(async () => {
    await bench.stop();
    rmSync(elsewhere, {recursive: true, force: true});
  });

  it('shows the library\'s usage and data, and checks for updates', async () => {
    const {page} = bench;
    const usage = await bench.api('library/usage');
    await until(async () => (await page.locator('#usage-files').innerText()) === String(usage.files), 'the usage');
    assert.match(await page.locator('#usage-bytes').innerText(), /^\d+(\.\d)? (KB|MB)$/);
    assert.equal(await page.locator('#settings-dir').inputValue(), bench.libraryDir);
    const st = await bench.api('state');
    assert.equal(
        await page.locator('#settings-data dl').innerText(),
        `Last sync\n${
            await page.evaluate((s) => new Date(s).toLocaleString('en-US', {hour12: false}), st.library.syncedAt)}\n` +
            `Firmware ready\n0 / ${st.library.plays}\nStatus\nComplete`);
    await assertAccessible(page, 'the settings page');
    await screenshotsAtSizes(page, 'settings');

    // Two plays changed on the site since the sync.
    await control(bench.site.origin, {bump: bench.catalog.plays.slice(0, 2).map((p) => p.id)});
    await page.locator('#check-update').click();
    await until(async () => /2 new or updated apps/.test(await page.locator('#update-line').innerText()), 'the news');
    assert.equal((await bench.api('state')).update.changes, 2);

    await control(bench.site.origin, {okFalse: true});
    try {
      await page.locator('#check-update').click();
      await until(
          async () => /^Network error/.test(await page.locator('#update-line').innerText()), 'the failure', 30000);
    } finally {
      await control(bench.site.origin, {okFalse: false});
    }
  });

  it('is one click away from every page, through the top bar', async () => {
    const {page} = bench;
    const link = page.locator('#topright #settings-link');
    assert.equal(await link.getAttribute('aria-current'), 'page');
    assert.equal(await page.locator('#topnav [aria-current]').count(), 0, 'the settings are no longer under Me');
    for (const hash of ['#/', '#/tools', '#/me']) {
      await open(hash);
      await until(async () => (await link.getAttribute('aria-current')) === null, `the link off the page at ${hash}`);
      assert.equal(await link.getAttribute('aria-label'), 'Settings');
      await link.click();
      await page.locator('#settings-page').waitFor();
      assert.equal(await link.getAttribute('aria-current'), 'page');
    }
    // And by keyboard.
    await open('#/tools');
    await page.locator('#tools-page').waitFor();
    await tabTo(page, (f) => f.id === 'settings-link');
    await page.keyboard.press('Enter');
    await page.locator('#settings-page').waitFor();
    await assertAccessible(page, 'the settings page, opened from the top bar');
  });

  it('switches the language from its panel', async () => {
    const {page} = bench;
    await page.locator('#settings-language button[data-lang="zh"]').click();
    await until(async () => (await page.locator('h1').innerText()) === '设置', 'Chinese');
    assert.equal(await page.locator('#settings-language button[data-lang="zh"]').getAttribute('aria-pressed'), 'true');
    assert.equal((await bench.api('state')).language, 'zh');
    await assertAccessible(page, 'the settings page in Chinese');
    await screenshotsAtSizes(page, 'settings-zh');
    await page.locator('#settings-language button[data-lang="en"]').focus();
    await page.keyboard.press('Enter');
    await until(async () => (await page.locator('h1').innerText()) === 'Settings', 'English');
    assert.equal((await focusInfo(page)).data.lang, 'en', 'focus stays on the choice');
  });

  it('shows the hidden batch panel after five taps within 3 s, not after four, a pause and one', async () => {
    const {page} = bench;
    const tap = () => page.locator('#version-tap').click();
    for (let i = 0; i < 4; i++) await tap();
    await new Promise((r) => setTimeout(r, 3100));
    await tap();
    assert.equal(await page.locator('#batch-panel').count(), 0, 'four, a pause and one do nothing');

    await new Promise((r) => setTimeout(r, 3100));
    await page.locator('#version-tap').focus();
    for (let i = 0; i < 5; i++) await page.keyboard.press('Enter');
    await page.locator('#batch-panel').waitFor();
    await waitHeard(page, 'polite', /^Hidden settings on$/);
    assert.equal((await focusInfo(page)).id, 'version-tap', 'focus stays on the version');
    assert.equal(await page.evaluate(() => localStorage.getItem('plays-advanced')), '1');
    assert.match(await page.locator('#batch-lead').innerText(), /^Download the firmware of the 16 apps/);
    await assertAccessible(page, 'the settings page with the batch panel');
    await screenshotsAtSizes(page, 'settings-batch', '#batch-panel');
  });

  it('downloads the first screen\'s firmware in one batch', async () => {
    const {page} = bench;
    await page.locator('#batch-start').click();
    await until(
        async () => /^Done 16 \/ 16$/.test(await page.locator('#batch-status').innerText()), 'the batch', 120000);
    const b = (await bench.api('state')).batch;
    assert.deepEqual([b.running, b.total, b.done, b.failed], [false, 16, 16, 0]);
    assert.equal(await page.locator('#batch-bar').getAttribute('aria-valuenow'), '100');
    assert.equal((await bench.api('ready')).slugs.length, 16);
  });

  it('moves the library to another file system, following the copy in the sync dialog', async () => {
    const {page} = bench;
    const target = path.join(elsewhere, 'library');
    await page.locator('#settings-dir').fill(target);
    await page.locator('#change-dir').click();
    const ask = page.locator('#dialog-move');
    await ask.waitFor();
    assert.equal(await ask.locator('#move-dir').innerText(), target);
    assert.equal((await focusInfo(page)).inDialog, 'dialog-move');
    await assertAccessible(page, 'the move question');
    await screenshotsAtSizes(page, 'settings-move');
    await tabTo(page, (f) => f.id === 'move-yes', {limit: 6, each: (f) => assert.equal(f.inDialog, 'dialog-move')});
    await page.keyboard.press('Enter');

    await page.locator('#dialog-sync').waitFor();
    await until(async () => (await bench.api('state')).sync.phase === 'done', 'the move', 120000);
    const st = await bench.api('state');
    assert.deepEqual([st.sync.kind, st.library.dir], ['move', target]);
    assert.ok(existsSync(path.join(target, 'index.json')));
    assert.ok(!existsSync(bench.libraryDir), 'the old folder is gone once the copy is in place');
    await assertAccessible(page, 'the sync dialog after a move');
    await page.locator('#dialog-sync .dialog-head [data-action="close-modal"]').click();
    await until(async () => (await page.locator('#settings-dir').inputValue()) === target, 'the new folder shown');
    assert.equal((await bench.api('catalog')).plays.length, bench.catalog.plays.length, 'the index reloads from there');
    assert.deepEqual(bench.problems, []);
  });
});
