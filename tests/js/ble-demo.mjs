// The demo program with its fake site and simulated Bluetooth devices, as
// the Bluetooth library's tests and benchmark use it: a synced library, a
// play whose firmware is ready, and its wireless plan.

import {readFileSync, rmSync} from 'node:fs';
import path from 'node:path';

import {createBridge} from '../../web/ble-bridge.js';
import {appApi, startApp, startSite, stopProgram, tempDir, until} from '../e2e/harness.mjs';

export const INSTALLER_ID = '24:0A:C4:5E:11:01';
export const LAB = {
  ssid: 'Solvenar Lab',
  password: 'plays-lab-2024'
};
// The installer's HTTP client, as the fake site logs it.
export const DEVICE_AGENT = 'ESP32 HTTP Client/1.0';

export function pageToken(html) {
  const at = html.indexOf('name="plays-token" content="');
  if (at < 0) throw new Error('no token in the page');
  const from = at + 'name="plays-token" content="'.length;
  return html.slice(from, html.indexOf('"', from));
}

export class Demo {
  // `env` adds to the program's environment.
  async start(plays = 60, env = {}) {
    this.conns = [];
    this.env = env;
    this.work = tempDir('solvenar-ble-demo-');
    this.site = await startSite(plays);
    this.libraryDir = path.join(this.work, 'library');
    await this.startApp(this.site.origin);
  }

  // The program on the same state folder, syncing from `origin`.
  async startApp(origin) {
    await stopProgram(this.app && this.app.child);
    this.app = await startApp(
        origin, path.join(this.work, 'state'), 'en_US.UTF-8',
        {program: 'solvenar-plays-demo', env: {HOME: this.work, ...this.env}});
    this.base = this.app.url.replace(new RegExp('/$'), '');
    this.token = pageToken(await (await fetch(this.app.url)).text());
    this.bridge = createBridge({base: this.base, token: this.token});
    // A live connection polls until it is closed: each is closed at the end.
    const connect = this.bridge.connect;
    this.bridge.connect = async (id) => {
      const conn = await connect(id);
      this.conns.push(conn);
      return conn;
    };
  }

  async stop() {
    for (const conn of this.conns || []) conn.close();
    await stopProgram(this.app && this.app.child);
    await stopProgram(this.site && this.site.child);
    if (this.work) rmSync(this.work, {recursive: true, force: true});
  }

  api(route, body) {
    return appApi(this.app.url, this.token, route, body);
  }

  async siteLog() {
    return (await (await fetch(this.site.origin + '/_control/log')).json()).requests;
  }

  async sync() {
    await this.api('library/set', {dir: this.libraryDir});
    await this.api('sync/start', {});
    await until(async () => {
      const s = (await this.api('state')).sync;
      if (!s.running && s.phase === 'failed') throw new Error('sync failed: ' + s.error);
      return !s.running && s.phase === 'done';
    }, 'the library synced', 60000);
  }

  // The first play whose site record names its firmware file `file`
  // ("firmware.bin" merged, "app.bin" a bare app image).
  async playWith(file) {
    const plays = (await this.api('catalog')).plays;
    const play = plays.find((p) => {
      if (p.removed || !p.downloadable) return false;
      const meta = JSON.parse(readFileSync(this.metaPath(p.slug), 'utf8'));
      // A relative address, so that it follows the program's site address.
      const url = meta.remote?.firmware?.url || '';
      return url.startsWith('/') && url.endsWith('/' + file);
    });
    if (!play) throw new Error(`no play with a ${file} in the catalogue`);
    return play.slug;
  }

  metaPath(slug) {
    return path.join(this.libraryDir, 'plays', slug, 'meta.json');
  }

  // Downloads the play's firmware and asks for its wireless plan. A device
  // downloads only over HTTPS, which the fake site does not speak: the plan
  // is asked of the program started on the site's HTTPS address (a plan
  // reads only the library), and the program then goes back to the plain
  // address the simulated installer downloads from, whatever the host.
  async readyPlan(slug) {
    await this.api('firmware/fetch', {slug});
    await until(async () => {
      const f = (await this.api('state')).fetch;
      if (f.slug === slug && !f.running && f.error) throw new Error('fetch failed: ' + f.error);
      return f.slug === slug && f.done;
    }, 'the firmware downloaded', 30000);
    await this.startApp(this.site.origin.replace('http://', 'https://'));
    try {
      return await this.api('wireless/plan', {slug});
    } finally {
      await this.startApp(this.site.origin);
    }
  }

  // Scans until the simulated installer is heard.
  async hearInstaller() {
    await this.bridge.scan(10);
    await until(
        async () => (await this.bridge.devices()).devices.some((d) => d.id === INSTALLER_ID), 'the installer heard');
  }
}
