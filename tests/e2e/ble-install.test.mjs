// A wireless install from a page script: the interface's Bluetooth library
// as the page loads it, through the demo program's bridge, to the simulated
// installer, which downloads the play from the fake site.

import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {Demo, DEVICE_AGENT, INSTALLER_ID, LAB} from '../js/ble-demo.mjs';

import {launchBrowser} from './harness.mjs';

describe('wireless install from the page', () => {
  const demo = new Demo();
  let browser;
  let page;
  const problems = [];

  before(async () => {
    await demo.start(30);
    await demo.sync();
    browser = await launchBrowser();
    page = browser.context.pages()[0] || (await browser.context.newPage());
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push(m.text());
    });
  });
  after(async () => {
    if (browser) await browser.close();
    await demo.stop();
  });

  it('finds, classifies and installs the play on the installer', async () => {
    const plan = await demo.readyPlan(await demo.playWith('firmware.bin'));
    await page.addInitScript(() => {
      window.addEventListener('solvenar-ble-ready', () => {
        window.bleReadyEvents = (window.bleReadyEvents || 0) + 1;
      });
    });
    await page.goto(demo.app.url);
    await page.waitForFunction(() => window.bleReadyEvents === 1 && typeof window.SolvenarBle === 'object');

    const result = await page.evaluate(async ({id, lab, plan}) => {
      const B = window.SolvenarBle;
      B.setLanguage('en');
      await B.bridge.scan(10);
      let advert;
      for (let i = 0; i < 100 && !advert; i++) {
        advert = (await B.bridge.devices()).devices.find((d) => d.id === id);
        if (!advert) await new Promise((r) => setTimeout(r, 100));
      }
      const mode = B.classify(advert.name, advert.services);
      const sn = B.snOf(mode, advert.name);
      const conn = await B.bridge.connect(id);
      const client = new B.recovery.RecoveryClient(conn);
      const info = await client.connect();
      await client.joinWifi(lab.ssid, lab.password);
      const progress = [];
      await client.install(plan.url, plan.size, plan.sha256, plan.appOffset, (p) => progress.push(p));
      return {
        mode,
        connectedMode: B.classifyConnected(conn),
        label: B.displayName(advert.name, mode, sn.toUpperCase()),
        sn: info.sn,
        state: B.recovery.stateLabel(client.status.state),
        progress,
      };
    }, {id: INSTALLER_ID, lab: LAB, plan});

    assert.deepEqual(
        [result.mode, result.connectedMode, result.label, result.sn, result.state],
        ['installer', 'installer', 'AI Solvenar A1B2C3D4E5F6', 'a1b2c3d4e5f6', 'Installed']);
    assert.equal(result.progress.at(-1), 100);
    assert.ok(result.progress.length >= 3, result.progress.join());
    const fetched = (await demo.siteLog()).filter((r) => r.userAgent === DEVICE_AGENT);
    assert.deepEqual(fetched.map((r) => [r.path, r.status]), [[new URL(plan.url).pathname, 200]]);
    assert.deepEqual(problems, []);
  });
});
