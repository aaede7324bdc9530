// The Bluetooth screens as a user drives them, against the demo build and
// its simulated devices (an installer, a Wi-Fi setup device and two cards):
// the nearby list on the Device tab and when it scans, the installer page
// joining Wi-Fi, remembering and forgetting a device, a wireless install
// from a play's page, Wi-Fi setup with a wrong and then the right password,
// and the same screens on a computer without Bluetooth and on one whose
// radio cannot be enabled.

import assert from 'node:assert/strict';
import {rmSync} from 'node:fs';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

import {Demo, DEVICE_AGENT, INSTALLER_ID, LAB, pageToken} from '../js/ble-demo.mjs';

import {appApi, assertAccessible, control, focusInfo, launchBrowser, screenshotsAtSizes, startApp, startSite, stopProgram, tabTo, tempDir, until, waitHeard} from './harness.mjs';

const BLUFI_ID = '24:0A:C4:5E:11:02';
const SAVED_KEY = 'plays-ble-devices';

// The browser on the demo program, with its page's failures collected.
async function openBrowser(demo, problems) {
  const browser = await launchBrowser();
  const page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(m.text());
  });
  await page.goto(demo.app.url);
  return {browser, page};
}

function go(page, hash) {
  return page.evaluate((h) => {
    location.hash = h;
  }, hash);
}

function saved(page) {
  return page.evaluate((key) => JSON.parse(localStorage.getItem(key) || '[]'), SAVED_KEY);
}

// The text of an element with its runs of white space made one space.
async function text(locator) {
  return (await locator.innerText()).replace(/\s+/g, ' ').trim();
}

describe('Bluetooth pages with the simulated devices', () => {
  const demo = new Demo();
  const problems = [];
  let browser;
  let page;
  let planned;  // a play whose firmware is on disk, and its plan
  let busy;  // a play whose firmware is not

  before(async () => {
    await demo.start(30);
    await demo.sync();
    const slug = await demo.playWith('firmware.bin');
    planned = {slug, plan: await demo.readyPlan(slug)};
    const {plays} = await demo.api('catalog');
    const st = await demo.api('state');
    busy = plays.find((p) => p.downloadable && !p.removed && !p.ready && p.slug !== slug && p.slug !== st.installer);
    ({browser, page} = await openBrowser(demo, problems));
  });

  after(async () => {
    if (browser) await browser.close();
    await demo.stop();
  });

  it('lists the nearby devices with name, mode and strength, and scans only while a screen wants it', async () => {
    const asked = [];
    page.on('request', (r) => {
      const m = /\/api\/ble\/(scan\/stop|scan|devices)$/.exec(r.url());
      if (m) asked.push(m[1]);
    });
    await go(page, '#/device');
    const rows = page.locator('#ble-nearby li');
    await until(async () => (await rows.count()) === 4, 'four devices listed');
    const listed = [];
    for (let i = 0; i < 4; i++) listed.push(await text(rows.nth(i)));
    assert.deepEqual(listed, [
      'AI Solvenar A1B2C3D4E5F6 SN A1B2C3D4E5F6 -52 dBm Install mode',
      'VRAN-5C0FFEE12345 SN 5C0FFEE12345 -58 dBm Work card',
      'Brenvik AI Solvenar -61 dBm Wi-Fi setup',
      'PLIM-CARD-5C0FFEE12346 SN 5C0FFEE12346 -70 dBm Work card',
    ]);
    assert.equal(await text(page.locator('#ble-panel-title')), 'Nearby devices Searching');
    // The panel is brought up to date in place: a row keeps its element
    // while the list around it changes, so it cannot vanish under a click.
    const firstRow = rows.nth(0).locator('button');
    await firstRow.evaluate((el) => {
      el.keptAcrossRedraws = true;
    });
    await page.evaluate(() => {
      window.panelChanges = 0;
      new MutationObserver(() => window.panelChanges++)
          .observe(document.querySelector('#ble-panel'), {subtree: true, childList: true, characterData: true});
    });
    await demo.api('ble/scan/stop', {});  // the title stops saying "Searching"
    await until(() => page.evaluate(() => window.panelChanges > 0), 'the list redrawn');
    assert.equal(await firstRow.evaluate((el) => el.keptAcrossRedraws), true, 'the row kept its element');
    // The help list has the Bluetooth tips.
    assert.match(await page.locator('#device-help').textContent(), /hold the power and Up buttons together/);
    await waitHeard(page, 'polite', /^4 devices nearby$/);
    await assertAccessible(page, 'the Device tab with nearby devices');
    await screenshotsAtSizes(page, 'ble-device-nearby', '#ble-panel');

    // Leaving the tab stops scanning with one request; nothing is asked after.
    asked.length = 0;
    await go(page, '#/settings');
    await page.locator('#settings-page').waitFor();
    await new Promise((r) => setTimeout(r, 2500));
    assert.deepEqual(asked, ['scan/stop']);
    // Coming back scans and lists at once.
    await go(page, '#/device');
    await until(async () => asked.includes('scan') && asked.includes('devices'), 'a new scan');
    assert.deepEqual(asked.slice(1, 3).sort(), ['devices', 'scan']);
  });

  it('connects to the installer by keyboard, joins it to Wi-Fi and remembers it across a reload', async () => {
    await go(page, '#/device');
    await page.locator(`#ble-nearby [data-key="${INSTALLER_ID}"]`).waitFor();
    await page.locator('h1').click();
    await tabTo(page, (f) => f.action === 'ble-open' && f.data.key === INSTALLER_ID);
    await page.keyboard.press('Enter');
    await page.waitForFunction(
        (id) => location.hash === '#/device/installer?id=' + encodeURIComponent(id), INSTALLER_ID);
    const panel = page.locator('.inst-panel');
    await panel.locator('#inst-info').waitFor({timeout: 20000});
    assert.equal(await text(panel.locator('#inst-name')), 'AI Solvenar A1B2C3D4E5F6');
    assert.match(
        await text(panel.locator('#inst-info')), /^SN A1B2C3D4E5F6 · Installer v\d+\.\d+ · Protocol 4 · 8 MB$/);
    assert.equal(await text(panel.locator('.status-pill')), 'Connected');
    assert.equal(await text(panel.locator('#inst-offline')), 'Install mode · Not online yet');
    assert.equal((await saved(page))[0].mode, 'installer');
    await assertAccessible(page, 'the installer page');
    await screenshotsAtSizes(page, 'ble-installer');

    // The networks the device hears, strongest first and chosen.
    await tabTo(page, (f) => f.id === 'wifi-scan');
    await page.keyboard.press('Enter');
    const networks = page.locator('.wifi-list li');
    await networks.first().waitFor({timeout: 40000});
    assert.deepEqual(
        (await networks.allInnerTexts()).map((s) => s.replace(/\s+/g, ' ').trim()),
        ['Solvenar Lab -47 dBm', 'Guest -63 dBm Open network', 'Neighbour -79 dBm', 'Upstairs 5G -85 dBm']);
    assert.equal(
        await page.locator('[data-action="wifi-pick"][aria-pressed="true"] .wifi-ssid').innerText(), 'Solvenar Lab');

    // A wrong password first: the device says so and nothing is kept.
    await tabTo(page, (f) => f.id === 'wifi-pw');
    await page.keyboard.type('not-the-password');
    await tabTo(page, (f) => f.id === 'wifi-join');
    await page.keyboard.press('Enter');
    await page.locator('#wifi-error').waitFor({timeout: 40000});
    assert.match(await text(page.locator('#wifi-error')), /couldn't connect to this Wi-Fi/);
    assert.equal((await saved(page))[0].wifi, undefined);
    await assertAccessible(page, 'the installer page with a failed join');

    await page.locator('#wifi-pw').focus();
    await page.keyboard.press('Control+A');
    await page.keyboard.type(LAB.password);
    await tabTo(page, (f) => f.id === 'wifi-join');
    await page.keyboard.press('Enter');
    await page.locator('#inst-online').waitFor({timeout: 40000});
    assert.equal(await text(page.locator('#inst-message')), `Device connected to ${LAB.ssid}`);
    assert.equal(
        await text(page.locator('#inst-online')),
        `Wi-Fi connected: ${LAB.ssid} Wi-Fi connected. You can install from the community`);
    assert.equal(await page.locator('#wifi-pw').inputValue(), '', 'the password is not kept');
    assert.equal(await page.locator('#inst-go').count(), 1);
    const entry = (await saved(page))[0];
    assert.deepEqual(
        [entry.id, entry.name, entry.sn, entry.mode, entry.wifi],
        [INSTALLER_ID, 'AI Solvenar A1B2C3D4E5F6', 'a1b2c3d4e5f6', 'installer', LAB.ssid]);
    await screenshotsAtSizes(page, 'ble-installer-online');

    await page.reload();
    await go(page, '#/device');
    const row = page.locator(`#ble-saved li[data-key="${INSTALLER_ID}"]`);
    await row.waitFor();
    await until(async () => (await text(row.locator('.status-pill'))) === 'Nearby', 'the saved device nearby');
    assert.equal(
        await text(row.locator('.device-main')),
        `AI Solvenar A1B2C3D4E5F6 Nearby Install mode SN A1B2C3D4E5F6 Wi-Fi: ${LAB.ssid}`);
    await assertAccessible(page, 'the Device tab with a saved device');
  });

  it('keeps a saved device that is not nearby where it is, and forgets devices by keyboard', async () => {
    // An installer met before, somewhere else.
    await page.evaluate((key) => {
      const list = JSON.parse(localStorage.getItem(key));
      list.push(
          {id: '24:0A:C4:5E:11:99', name: 'AI Solvenar 0011223344FF', sn: '0011223344ff', mode: 'installer', at: 1});
      localStorage.setItem(key, JSON.stringify(list));
    }, SAVED_KEY);
    await page.reload();
    const away = page.locator('#ble-saved li[data-key="24:0A:C4:5E:11:99"]');
    await away.waitFor();
    assert.equal(await text(away.locator('.status-pill')), 'Not nearby');
    await away.getByRole('button', {name: 'Connect AI Solvenar 0011223344FF'}).click();
    await waitHeard(
        page, 'assertive',
        /^AI Solvenar 0011223344FF isn't nearby\. Turn it off, then hold the power and Up buttons together to enter install mode, and try again\.$/);
    assert.equal(await page.evaluate(() => location.hash), '#/device');

    await page.locator('h1').click();
    await tabTo(page, (f) => f.action === 'ble-forget' && f.data.key === INSTALLER_ID);
    await page.keyboard.press('Enter');
    await page.locator(`#ble-saved li[data-key="${INSTALLER_ID}"]`).waitFor({state: 'detached'});
    const focus = await focusInfo(page);
    assert.deepEqual([focus.action, focus.data.key], ['ble-forget', '24:0A:C4:5E:11:99'], 'focus goes to the next row');
    await page.keyboard.press('Enter');
    await page.locator('#ble-saved').waitFor({state: 'detached'});
    assert.equal((await focusInfo(page)).id, 'my-devices-title');
    await page.reload();
    await go(page, '#/device');
    await page.locator('#my-devices-empty').waitFor();
    assert.deepEqual(await saved(page), []);
  });

  it('shows the wait of a busy firmware server and offers the cable install', async () => {
    await control(demo.site, {rules: [{path: '/files/firmware/*', status: 429, retryAfter: '45', times: 1}]});
    try {
      await go(page, '#/play/' + busy.slug);
      const button = page.locator('#detail #wireless-open');
      await button.waitFor();
      await button.focus();
      await page.keyboard.press('Enter');
      const dialog = page.locator('#dialog-wireless');
      await dialog.locator(`[data-action="wi-connect"][data-key="${INSTALLER_ID}"]`).waitFor({timeout: 15000});
      await tabTo(page, (f) => f.action === 'wi-connect');
      await page.keyboard.press('Enter');
      // The device is on the lab's Wi-Fi: once connected, the download starts.
      const error = dialog.locator('#wi-error');
      await error.waitFor({timeout: 30000});
      assert.match(await text(error), /^The firmware server is busy\. Try again in 0:[34]\d\.$/);
      assert.equal(await text(dialog.locator('#wi-usb')), 'Install with a USB cable instead');
      await waitHeard(page, 'assertive', /^The firmware server is busy\./);
      await assertAccessible(page, 'the wireless dialog with a busy firmware server');
      await page.keyboard.press('Escape');
      await dialog.waitFor({state: 'detached'});
    } finally {
      await control(demo.site, {rules: []});
    }
  });

  it('installs a play wirelessly from its page, keyboard only', async () => {
    const title = (await demo.api('catalog')).plays.find((p) => p.slug === planned.slug).title.en;
    await go(page, '#/play/' + planned.slug);
    const button = page.locator('#detail #wireless-open');
    await button.waitFor();
    await button.focus();
    await page.keyboard.press('Enter');
    const dialog = page.locator('#dialog-wireless');
    // Still connected from before and online: the plan comes at once.
    await dialog.locator('#wi-start').waitFor({timeout: 20000});
    assert.match(await text(dialog.locator('#wi-ready')), /^The device is online\. This computer downloads/);
    await assertAccessible(page, 'the wireless dialog ready to install');
    await screenshotsAtSizes(page, 'ble-wireless-ready', '#dialog-wireless');

    await tabTo(page, (f) => f.id === 'wi-start');
    await page.keyboard.press('Enter');
    await dialog.locator('#wi-bar[aria-valuenow]').waitFor({timeout: 30000});
    // Running, the dialog cannot be closed and says every step.
    assert.equal(await dialog.locator('[data-action="close-modal"]').count(), 0);
    assert.equal(
        await dialog.locator('.wi-steps li.is-done').first().innerText(),
        'Computer downloads and checks the firmware');
    await assertAccessible(page, 'the wireless dialog installing');
    await dialog.locator('#wi-done').waitFor({timeout: 60000});
    assert.equal(
        await text(dialog.locator('#wi-done')),
        'Installed. The device is restarting. To switch plays later, turn it off and hold the power and Up buttons together to enter install mode.');
    assert.equal(await dialog.locator('.wi-steps li.is-done').count(), 3);
    await waitHeard(page, 'polite', /^Installed\. The device is restarting/);
    await assertAccessible(page, 'the wireless dialog done');
    await screenshotsAtSizes(page, 'ble-wireless-done', '#dialog-wireless');
    // The device fetched the planned file itself.
    const fetched = (await demo.siteLog()).filter((r) => r.userAgent === DEVICE_AGENT);
    assert.deepEqual(fetched.map((r) => [r.path, r.status]), [[new URL(planned.plan.url).pathname, 200]]);
    const entry = (await saved(page)).find((d) => d.id === INSTALLER_ID);
    assert.equal(entry.play.en, title);
    await page.keyboard.press('Escape');
    await page.locator('#dialog-wireless').waitFor({state: 'detached'});
  });

  it('sets up Wi-Fi over Bluetooth with a wrong, then the right password, keyboard only', async () => {
    await go(page, '#/tools');
    await page.locator('#tools-page h1').click();
    await tabTo(page, (f) => f.id === 'tool-t_blufi');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => location.hash === '#/tools/blufi');
    const row = page.locator(`[data-action="bf-connect"][data-key="${BLUFI_ID}"]`);
    await row.waitFor({timeout: 15000});
    assert.equal(await text(row), 'Brenvik AI Solvenar -61 dBm Wi-Fi setup');
    await assertAccessible(page, 'Wi-Fi setup, choosing a device');
    await screenshotsAtSizes(page, 'ble-blufi-pick');

    await tabTo(page, (f) => f.action === 'bf-connect');
    await page.keyboard.press('Enter');
    await page.locator('#bf-secure').waitFor({timeout: 40000});
    assert.equal(await text(page.locator('#bf-secure')), 'Encrypted channel ready');
    // The device scans at once; the strongest network is chosen.
    await page.locator('.wifi-list li').first().waitFor({timeout: 40000});
    assert.equal(
        await page.locator('[data-action="wifi-pick"][aria-pressed="true"] .wifi-ssid').innerText(), 'Solvenar Lab');
    await assertAccessible(page, 'Wi-Fi setup, choosing a network');
    await screenshotsAtSizes(page, 'ble-blufi-wifi');

    await tabTo(page, (f) => f.id === 'wifi-pw');
    await page.keyboard.type('wrong-password');
    await tabTo(page, (f) => f.id === 'wifi-join');
    await page.keyboard.press('Enter');
    await page.locator('#bf-error').waitFor({timeout: 60000});
    assert.equal(await text(page.locator('.bf-failed')), 'Wi-Fi setup didn\'t finish');
    assert.match(await text(page.locator('#bf-error')), /couldn't join this Wi-Fi\. Check the password/);
    await assertAccessible(page, 'Wi-Fi setup failed');
    await screenshotsAtSizes(page, 'ble-blufi-failed');

    await tabTo(page, (f) => f.id === 'bf-again');
    await page.keyboard.press('Enter');
    assert.equal((await focusInfo(page)).id, 'wifi-pw', 'back at the emptied password field');
    assert.equal(await page.locator('#wifi-pw').inputValue(), '');
    await page.keyboard.type(LAB.password);
    await tabTo(page, (f) => f.id === 'wifi-join');
    await page.keyboard.press('Enter');
    await page.locator('#bf-ok').waitFor({timeout: 60000});
    assert.equal(await text(page.locator('#bf-ok')), `The device is connected to ${LAB.ssid}.`);
    const entry = (await saved(page)).find((d) => d.id === BLUFI_ID);
    assert.deepEqual([entry.name, entry.mode, entry.wifi], ['Brenvik AI Solvenar', 'blufi', LAB.ssid]);
    await assertAccessible(page, 'Wi-Fi setup done');

    await tabTo(page, (f) => f.id === 'bf-done');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => location.hash === '#/tools');
    assert.deepEqual(problems, []);
  });
});

describe('A wireless install from a site that links its files over plain HTTP', () => {
  const demo = new Demo({tls: false});
  const problems = [];
  let browser;
  let page;
  let fresh;  // a play whose firmware is not downloaded yet

  before(async () => {
    await demo.start(30);
    await demo.sync();
    fresh = (await demo.api('catalog')).plays.find((p) => p.downloadable && !p.removed && !p.ready);
    ({browser, page} = await openBrowser(demo, problems));
    // The installer joins the lab's network first, through the page's own
    // Bluetooth library, so that the dialog goes straight to the download.
    await page.waitForFunction(() => typeof window.SolvenarBle === 'object');
    await page.evaluate(async ({id, lab}) => {
      const B = window.SolvenarBle;
      await B.bridge.scan(10);
      for (let i = 0; i < 100 && !(await B.bridge.devices()).devices.some((d) => d.id === id); i++) {
        await new Promise((r) => setTimeout(r, 100));
      }
      const conn = await B.bridge.connect(id);
      const client = new B.recovery.RecoveryClient(conn);
      await client.connect();
      await client.joinWifi(lab.ssid, lab.password);
      conn.close();
    }, {id: INSTALLER_ID, lab: LAB});
  });

  after(async () => {
    if (browser) await browser.close();
    await demo.stop();
  });

  it('refuses a wireless install the program cannot plan, after downloading the firmware', async () => {
    await go(page, '#/play/' + fresh.slug);
    const button = page.locator('#detail #wireless-open');
    await button.waitFor();
    assert.equal(await button.getAttribute('aria-label'), `Install wirelessly: ${fresh.title.en}`);
    await assertAccessible(page, 'a play\'s page with the wireless install');
    await button.focus();
    await page.keyboard.press('Enter');
    const dialog = page.locator('#dialog-wireless');
    await dialog.waitFor();
    assert.equal((await focusInfo(page)).inDialog, 'dialog-wireless', 'the dialog takes focus');
    await dialog.locator(`[data-action="wi-connect"][data-key="${INSTALLER_ID}"]`).waitFor({timeout: 15000});
    assert.equal(await text(dialog.locator('#wi-play')), fresh.title.en);
    await assertAccessible(page, 'the wireless dialog choosing a device');
    await screenshotsAtSizes(page, 'ble-wireless-choose', '#dialog-wireless');

    // Keyboard only, and Tab stays in the dialog.
    const inDialog = (f) => assert.equal(f.inDialog, 'dialog-wireless', 'focus stays in the dialog');
    await tabTo(page, (f) => f.action === 'wi-connect', {each: inDialog});
    await page.keyboard.press('Enter');
    // The device is on the lab's Wi-Fi, so the check starts at once: the
    // firmware is fetched, then the plan is refused (this site's file
    // address is not HTTPS).
    const error = dialog.locator('#wi-error');
    await error.waitFor({timeout: 60000});
    assert.equal(
        await text(error),
        'This play can\'t be installed with Play Installer. Please install with a USB cable. (the firmware URL is not HTTPS)');
    // The device is not a saved one, so the network it is on is not known.
    assert.equal(await text(dialog.locator('#inst-online b')), 'Wi-Fi connected');
    assert.ok((await demo.api('ready')).slugs.includes(fresh.slug), 'the firmware was downloaded');
    assert.equal(await text(dialog.locator('#wi-usb')), 'Install with a USB cable instead');
    await assertAccessible(page, 'the wireless dialog with a refused plan');
    await page.keyboard.press('Escape');
    await dialog.waitFor({state: 'detached'});
    assert.equal((await focusInfo(page)).id, 'wireless-open', 'focus goes back to the button');
    assert.deepEqual(problems, []);
  });
});

describe('Bluetooth pages on a computer without Bluetooth', () => {
  const demo = new Demo();
  const problems = [];
  let browser;
  let page;

  before(async () => {
    await demo.start(3, {SOLVENAR_SIM_BLE: 'off'});
    await demo.sync();
    ({browser, page} = await openBrowser(demo, problems));
  });

  after(async () => {
    if (browser) await browser.close();
    await demo.stop();
  });

  it('says Bluetooth is not available and offers none of its actions', async () => {
    const asked = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/ble/')) asked.push(r.url());
    });
    await go(page, '#/device');
    await page.locator('#ble-panel').waitFor();
    assert.equal(await text(page.locator('#ble-panel')), 'Bluetooth Bluetooth isn\'t available');
    assert.doesNotMatch(await page.locator('#device-help').textContent(), /hold the power and Up buttons/);
    await assertAccessible(page, 'the Device tab without Bluetooth');

    const play = (await demo.api('catalog')).plays.find((p) => p.downloadable && !p.removed);
    await go(page, '#/play/' + play.slug);
    await page.locator('#detail').waitFor();
    assert.equal(await page.locator('#wireless-open').count(), 0);

    await go(page, '#/tools/blufi');
    await page.locator('#ble-off').waitFor();
    assert.match(await text(page.locator('#ble-off')), /^Bluetooth isn't available/);
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(asked, []);
    assert.deepEqual(problems, []);
  });
});

describe('Bluetooth pages on a computer whose radio cannot be enabled', () => {
  // The program as shipped, with its own radio (BlueZ over the system bus) on
  // a bus address where there is no bus: the bridge is there, the radio
  // fails to enable.
  const work = tempDir('solvenar-e2e-no-radio-');
  const problems = [];
  let site;
  let app;
  let token;
  let browser;
  let page;
  const api = (route, body) => appApi(app.url, token, route, body);

  before(async () => {
    site = await startSite(3);
    app = await startApp(site.origin, path.join(work, 'state'), 'en_US.UTF-8', {
      env: {HOME: work, DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=' + path.join(work, 'no-bus')},
    });
    token = pageToken(await (await fetch(app.url)).text());
    await api('library/set', {dir: path.join(work, 'library')});
    await api('sync/start', {});
    await until(async () => {
      const s = (await api('state')).sync;
      return !s.running && s.phase === 'done';
    }, 'the library synced', 60000);
    ({browser, page} = await openBrowser({app}, problems));
  });

  after(async () => {
    if (browser) await browser.close();
    await stopProgram(app && app.child);
    await stopProgram(site && site.child);
    rmSync(work, {recursive: true, force: true});
  });

  it('offers none of its actions and says why in the radio\'s own words', async () => {
    const radio = await api('ble/state');
    assert.equal((await api('state')).ble, true, 'the program has its bridge');
    assert.equal(radio.supported, true);
    assert.ok(radio.error, JSON.stringify(radio));
    const scans = [];
    page.on('request', (r) => {
      if (/\/api\/ble\/(scan|devices|connect)/.test(r.url())) scans.push(r.url());
    });

    await go(page, '#/tools');
    await page.locator('#tools-page').waitFor();
    for (const key of ['t_edit_solvenar', 't_installer_wifi', 't_blufi']) {
      const row = page.locator(`#tool-${key}`);
      await page.waitForFunction((id) => document.getElementById(id)?.disabled === true, `tool-${key}`);
      assert.equal(await row.locator('.status-pill').innerText(), radio.error, key);
    }
    assert.equal(await page.locator('#tool-t_local').isDisabled(), false, 'the USB tools stay');
    await assertAccessible(page, 'the tools page with a radio that cannot be enabled');
    await screenshotsAtSizes(page, 'tools-no-radio');

    const st = await api('state');
    const play = (await api('catalog')).plays.find((p) => p.downloadable && !p.removed && p.slug !== st.installer);
    await go(page, '#/play/' + play.slug);
    const button = page.locator('#wireless-open');
    await button.waitFor();
    assert.equal(await button.isDisabled(), true);
    assert.equal(await button.getAttribute('aria-describedby'), 'wireless-why');
    assert.equal(await page.locator('#wireless-why').innerText(), radio.error);
    await assertAccessible(page, 'a play\'s page with a radio that cannot be enabled');
    await screenshotsAtSizes(page, 'play-no-radio');

    await go(page, '#/device');
    await page.locator('#ble-panel #ble-off').waitFor();
    assert.equal(await text(page.locator('#ble-panel .ble-error')), radio.error.replace(/\s+/g, ' ').trim());
    await go(page, '#/tools/blufi');
    await page.locator('#ble-page #ble-off').waitFor();
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(scans, [], 'no scan, list or connection is asked for');
    assert.deepEqual(problems, []);
  });
});
