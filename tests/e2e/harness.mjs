// Shared pieces of the browser tests: the fake community site and the app as
// separate processes, and Debian's chromium driven by playwright-core.
//
// SOLVENAR_BUILD names the build folder holding the binaries (default
// "build", relative to the repository); CHROMIUM the browser binary.

import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {request as httpRequest} from 'node:http';
import {request as httpsRequest} from 'node:https';
import {existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = path.resolve(repo, process.env.SOLVENAR_BUILD || 'build');
export const artifacts = path.join(repo, 'tests/e2e/artifacts');
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';

export function tempDir(prefix) {
  return mkdtempSync(path.join(tmpdir(), prefix));
}

// Starts a program and waits for the stdout line matching `ready`; resolves
// to the process and the match.
function startProgram(file, args, ready, env) {
  if (!existsSync(file)) throw new Error(`${file} is missing: build it first (SOLVENAR_BUILD=${buildDir})`);
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, {stdio: ['ignore', 'pipe', 'pipe'], env: {...process.env, ...env}});
    let out = '';
    let err = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${path.basename(file)} did not start in time:\n${out}${err}`));
    }, 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = ready.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({child, match: m});
      }
    });
    child.stderr.on('data', (chunk) => {
      err += chunk;
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${path.basename(file)} exited with ${code}:\n${out}${err}`));
    });
  });
}

export async function stopProgram(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await gone;
  clearTimeout(timer);
}

// `args` adds options of the site (such as -firmware-size). With
// `options.trustFile` the site speaks HTTPS under a fresh certificate, which
// it writes to that file for its clients (see siteRequest).
export async function startSite(plays = 300, args = [], options = {}) {
  const tls = options.trustFile ? ['-tls-trust-out', options.trustFile] : [];
  const {child, match} = await startProgram(
      path.join(buildDir, 'fake-community-site'),
      ['-listen', '127.0.0.1:0', '-plays', String(plays), ...tls, ...args],
      /fake community site (https?:\/\/127\.0\.0\.1:\d+)/,
  );
  return {child, origin: match[1], trustFile: options.trustFile};
}

// A request to the fake site (from startSite), trusting its own certificate
// when it speaks HTTPS; resolves to the status and the body's text.
export function siteRequest(site, route, {method = 'GET', body} = {}) {
  const url = new URL(route, site.origin);
  const ca = site.trustFile ? readFileSync(site.trustFile) : undefined;
  const request = url.protocol === 'https:' ? httpsRequest : httpRequest;
  return new Promise((resolve, reject) => {
    const req = request(url, {method, ca, headers: body ? {'Content-Type': 'application/json'} : {}}, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        text += chunk;
      });
      res.on('end', () => resolve({status: res.statusCode, text}));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The app in headless mode; its system language follows LANG. `options.program`
// names another build of it (the demo build with emulated ports),
// `options.env` adds to its environment and `options.args` to its options.
export async function startApp(origin, stateDir, lang = 'en_US.UTF-8', options = {}) {
  const {child, match} = await startProgram(
      path.join(buildDir, options.program || 'solvenar-plays'),
      ['-headless', '-listen', '127.0.0.1:0', '-state-dir', stateDir, '-origin', origin, ...(options.args || [])],
      /(http:\/\/127\.0\.0\.1:\d+\/)/,
      {LANG: lang, LC_ALL: '', LC_MESSAGES: '', ...options.env},
  );
  return {child, url: match[1]};
}

// An emulated ESP32-C3 in download mode on a pseudo-terminal; `args` are the
// emulator's options. Resolves to the process and the device path.
export async function startEmulator(args = []) {
  const {child, match} = await startProgram(path.join(buildDir, 'esp32c3-emulator'), args, /^(\S+)\n/);
  return {child, path: match[1]};
}

// Changes the fake site's knobs (its /_control endpoint); `site` is what
// startSite gave, or the origin of a plain HTTP site.
export async function control(site, change) {
  const res = await siteRequest(
      typeof site === 'string' ? {origin: site} : site, '/_control', {method: 'POST', body: JSON.stringify(change)});
  if (res.status < 200 || res.status > 299) throw new Error(`site control ${JSON.stringify(change)}: ${res.status} ${res.text}`);
}

export async function launchBrowser() {
  if (!existsSync(browserPath)) throw new Error(`${browserPath} is missing: install chromium (scripts/setup-deps)`);
  const profile = tempDir('solvenar-e2e-profile-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: {width: 1360, height: 900},
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, {recursive: true, force: true});
    },
  };
}

export function screenshotPath(name) {
  mkdirSync(artifacts, {recursive: true});
  return path.join(artifacts, name + '.png');
}

// Calls the app's API the way the page does, with the token from the page.
export async function appApi(url, token, route, body) {
  const init = {headers: {'X-Plays-Token': token}};
  if (body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(new URL('/api/' + route, url), init);
  const data = await res.json();
  if (!res.ok) throw new Error(`${route}: ${res.status} ${JSON.stringify(data)}`);
  return data;
}

// ---------------------------------------------------------------------------
// Interface quality checks shared by the browser tests

const axeSource = readFileSync(path.join(repo, 'node_modules/axe-core/axe.min.js'), 'utf8');

// Runs axe-core on the page as it is now and answers its critical and serious
// findings, one line each. axe is put into the page under test only, through
// the debugging protocol (the page's security policy refuses added scripts).
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, {resultTypes: ['violations']});
    return result.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious')
        .map(
            (v) => `${v.impact} ${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}` +
                (v.nodes.length > 3 ? ` (+${v.nodes.length - 3} more)` : ''));
  });
  return found;
}

// Fails when axe finds a critical or serious problem; `state` names the
// page or dialog state in the message.
export async function assertAccessible(page, state) {
  const found = await axeViolations(page);
  if (found.length) throw new Error(`accessibility of ${state}:\n  ${found.join('\n  ')}`);
}

// Buttons and labels whose text does not fit: wider content than box.
export function clippedControls(page) {
  return page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll('button, label, .btn, .side-name, .pill')) {
      if (!el.getClientRects().length || el.closest('[hidden]')) continue;
      if (el.scrollWidth > el.clientWidth + 1) {
        out.push(
            `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''} "${el.innerText.trim().slice(0, 30)}" ` +
            `${el.scrollWidth}>${el.clientWidth}`);
      }
    }
    return out;
  });
}

export const SCREEN_SIZES = [[1280, 800], [1366, 768], [1440, 900], [1000, 700]];

// Screenshots of the page at the common window sizes, each checked for cut
// text (everywhere on the page, not only in view); the viewport is put back
// afterwards. `show` names an element to scroll into the picture.
export async function screenshotsAtSizes(page, name, show = null) {
  const before = page.viewportSize();
  const problems = [];
  try {
    for (const [width, height] of SCREEN_SIZES) {
      await page.setViewportSize({width, height});
      if (show) await page.locator(show).first().scrollIntoViewIfNeeded();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.screenshot({path: screenshotPath(`${name}-${width}x${height}`)});
      for (const c of await clippedControls(page)) problems.push(`${width}x${height}: ${c}`);
    }
  } finally {
    await page.setViewportSize(before);
    await page.evaluate(() => window.scrollTo(0, 0));
  }
  if (problems.length) throw new Error(`cut text on ${name}:\n  ${problems.join('\n  ')}`);
}

// What has focus: {body, tag, id, action, slug, data (its data attributes),
// inDialog (the id of the open dialog holding it, else null), text}.
export function focusInfo(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    const dialog = a && a.closest ? a.closest('[role="dialog"]') : null;
    return {
      body: !a || a === document.body,
      tag: a ? a.tagName.toLowerCase() : '',
      id: (a && a.id) || '',
      action: (a && a.dataset && a.dataset.action) || '',
      slug: (a && a.dataset && a.dataset.slug) || '',
      data: a && a.dataset ? {...a.dataset} : {},
      inDialog: dialog ? dialog.id : null,
      text: a ? (a.getAttribute('aria-label') || a.innerText || '').trim().slice(0, 40) : '',
    };
  });
}

// Presses Tab (Shift+Tab when `back`) until `match(focus)` holds, at most
// `limit` times; every stop on the way is handed to `each` (for checks such
// as "stays in the dialog"). Answers the focus reached.
export async function tabTo(page, match, {back = false, limit = 80, each = () => {}} = {}) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const f = await focusInfo(page);
    each(f);
    if (match(f)) return f;
  }
  throw new Error(`focus did not reach the element in ${limit} presses of Tab`);
}

// Waits until the shell's 'polite' or 'assertive' live region says something
// matching `re` (a region is emptied for a moment before each message).
export function waitHeard(page, kind, re, timeout = 10000) {
  return page.waitForFunction(
      ([id, source, flags]) => new RegExp(source, flags).test(document.getElementById(id)?.innerText || ''),
      ['live-' + kind, re.source, re.flags], {timeout});
}

// Waits until `check()` answers true, polling; fails naming `what`.
export async function until(check, what, timeout = 10000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// ---------------------------------------------------------------------------
// A whole setup of the browser tests that drive a device

// One app with its own site, library, backup folder and emulated port.
export class Bench {
  constructor(prefix) {
    this.work = tempDir(prefix);
    this.link = path.join(this.work, 'ttyEMU0');
    this.backupDir = path.join(this.work, 'backups');
    this.libraryDir = path.join(this.work, 'library');
    this.emulator = null;
    this.problems = [];
  }

  // `options.env` adds to the app's environment (more emulated ports) and
  // `options.settings` to its settings file.
  async start(sitePlays, siteArgs = [], options = {}) {
    this.options = options;
    this.site = await startSite(sitePlays, siteArgs);
    const stateDir = path.join(this.work, 'state');
    mkdirSync(stateDir, {recursive: true});
    mkdirSync(path.join(this.work, 'home'), {recursive: true});
    writeFileSync(
        path.join(stateDir, 'settings.json'),
        JSON.stringify({backupDir: this.backupDir, ...options.settings}, null, 2));
    await this.startApp();
    this.browser = await launchBrowser();
    this.page = this.browser.context.pages()[0] || (await this.browser.context.newPage());
    this.page.on('pageerror', (e) => this.problems.push('page error: ' + e.message));
    this.page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) this.problems.push(m.text());
    });
    await this.page.goto(this.app.url);
    this.token = await this.page.getAttribute('meta[name="plays-token"]', 'content');
  }

  async startApp() {
    // The fake site also answers the product lookup that names a card's edition, as in the demo.
    this.app = await startApp(this.site.origin, path.join(this.work, 'state'), 'en_US.UTF-8', {
      program: 'solvenar-plays-demo',
      args: ['-product-service', this.site.origin],
      env: {SOLVENAR_EMULATED_PORTS: this.link, HOME: path.join(this.work, 'home'), ...this.options.env},
    });
  }

  // The program ended and started again on the same state folder, and the page opened anew.
  async restartApp() {
    await stopProgram(this.app.child);
    await this.startApp();
    await this.page.goto(this.app.url);
    this.token = await this.page.getAttribute('meta[name="plays-token"]', 'content');
  }

  async stop() {
    await this.stopEmulator();
    if (this.browser) await this.browser.close();
    await stopProgram(this.app && this.app.child);
    await stopProgram(this.site && this.site.child);
    rmSync(this.work, {recursive: true, force: true});
  }

  api(route, body) {
    return appApi(this.app.url, this.token, route, body);
  }

  // A fresh emulated device behind the port the app lists.
  async plug(args = []) {
    await this.stopEmulator();
    this.emulator = await startEmulator(args);
    rmSync(this.link, {force: true});
    symlinkSync(this.emulator.path, this.link);
  }

  async stopEmulator() {
    if (!this.emulator) return;
    await stopProgram(this.emulator.child);
    this.emulator = null;
  }

  // The first library download, from the welcome page.
  async sync() {
    const page = this.page;
    await page.waitForSelector('#welcome');
    await page.fill('#welcome-dir', this.libraryDir);
    await page.click('#welcome-start');
    await page.waitForSelector('#library', {timeout: 90000});
    this.catalog = await this.api('catalog');
  }

  firmwarePath(slug) {
    return path.join(this.libraryDir, 'plays', slug, 'firmware.bin');
  }

  // Opens the install dialog of a play from its card.
  async openInstall(slug) {
    const page = this.page;
    if (await page.locator('#dialog-flash').count()) await this.closeDialog();
    await page.evaluate((s) => {
      location.hash = '#/?q=' + encodeURIComponent(s);
    }, slug);
    const button = page.locator(`#grid [data-action="flash"][data-slug="${slug}"]`);
    await button.click();
    await page.locator('#dialog-flash').waitFor();
  }

  // Chooses the emulated port, ticks the agreement and starts the install.
  async startInstall() {
    const page = this.page;
    const dialog = page.locator('#dialog-flash');
    const port = dialog.locator(`label.port[data-port="${this.link}"]`);
    await port.waitFor({timeout: 60000});
    const start = dialog.locator('#flash-start');
    await port.click();
    await page.waitForFunction(
        (p) => document.querySelector(`input[name="port"][value="${p}"]`)?.checked === true, this.link);
    assert.ok(await start.isDisabled(), 'no start before the agreement is ticked');
    // What holds the start back is said beside it.
    assert.equal(await dialog.locator('#flash-start-hint').innerText(), 'Tick the box above to start the install.');
    assert.equal(await start.getAttribute('aria-describedby'), 'flash-start-hint');
    await dialog.locator('#flash-agree').check();
    await page.waitForFunction(() => document.querySelector('#flash-start')?.disabled === false);
    assert.equal(await dialog.locator('#flash-start-hint').count(), 0);
    await start.click();
  }

  async closeDialog() {
    const dialog = this.page.locator('#dialog-flash');
    await dialog.locator('.dialog-head [data-action="close-modal"]').click();
    await dialog.waitFor({state: 'detached'});
  }
}
