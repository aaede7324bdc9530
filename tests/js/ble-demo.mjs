// The demo program with its fake site and simulated Bluetooth devices, as
// the Bluetooth library's tests and benchmark use it: a synced library, a
// play whose firmware is ready, and its wireless plan.

import {readFileSync, rmSync} from 'node:fs';
import path from 'node:path';

import {createBridge} from '../../web/ble-bridge.js';
import {appApi, siteRequest, startApp, startSite, stopProgram, tempDir, until} from '../e2e/harness.mjs';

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
  // The site speaks HTTPS unless `tls` is false: the program plans a
  // wireless install only for a file a device fetches over HTTPS.
  constructor({tls = true} = {}) {
    this.tls = tls;
  }

  // `env` adds to the program's environment.
  async start(plays = 60, env = {}) {
    this.conns = [];
    this.env = env;
    this.work = tempDir('solvenar-ble-demo-');
    this.site = await startSite(plays, [], {trustFile: this.tls ? path.join(this.work, 'site-trust.pem') : undefined});
    this.libraryDir = path.join(this.work, 'library');
    await this.startApp();
  }

  // The program on the same state folder, trusting the site's certificate.
  async startApp() {
    await stopProgram(this.app && this.app.child);
    this.app = await startApp(this.site.origin, path.join(this.work, 'state'), 'en_US.UTF-8', {
      program: 'solvenar-plays-demo',
      env: {HOME: this.work, ...this.env},
      args: this.tls ? ['-trust-file', this.site.trustFile] : [],
    });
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
    return JSON.parse((await siteRequest(this.site, '/_control/log')).text).requests;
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

  // Downloads the play's firmware and asks for its wireless plan.
  async readyPlan(slug) {
    await this.api('firmware/fetch', {slug});
    await until(async () => {
      const f = (await this.api('state')).fetch;
      if (f.slug === slug && !f.running && f.error) throw new Error('fetch failed: ' + f.error);
      return f.slug === slug && f.done;
    }, 'the firmware downloaded', 30000);
    return await this.api('wireless/plan', {slug});
  }

  // Scans until the simulated installer is heard.
  async hearInstaller() {
    await this.bridge.scan(10);
    await until(
        async () => (await this.bridge.devices()).devices.some((d) => d.id === INSTALLER_ID), 'the installer heard');
  }
}
