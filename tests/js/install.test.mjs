// Unit tests of the install dialog: the port choice, when the install may
// start, and which body it shows for the play and the device task.

import assert from 'node:assert/strict';
import {beforeEach, describe, it} from 'node:test';

import {setCatalog} from '../../web/lib/catalog.js';
import {registerPage} from '../../web/lib/router.js';
import {S} from '../../web/lib/state.js';
import * as install from '../../web/lib/install.js';

import {play} from './catalog-fixture.mjs';

const {canStartFlash, choosePort, flashBody, flashCase, freshFlash, idleTask} = install;

beforeEach(() => {
  S.lang = 'en';
  S.server = null;
  setCatalog(null);
});

describe('install dialog', () => {
  const ready = play(7, {slug: 'lamp', title: {zh: '台灯', en: 'Lamp'}, ready: true, firmware: {size: 4096}});
  const unready = play(8, {slug: 'clock', ready: false, downloadable: true});
  const solvenar = {path: '/dev/ttyACM0', vid: 0x303a, pid: 0x1001, serial: '', label: 'USB JTAG', recommended: true};
  const bridge = {path: '/dev/ttyUSB0', vid: 0x10c4, pid: 0xea60, serial: '', label: 'CP2102', recommended: false};
  const other = {path: '/dev/ttyUSB1', vid: 0x1a86, pid: 0x7523, serial: '', label: 'CH340', recommended: false};
  const count = (html, text) => html.split(text).length - 1;

  // The dialog open for `slug` with the given device task and dialog fields.
  function body(slug, task = idleTask(), flash = {}) {
    setCatalog({plays: [{...ready}, {...unready}]});
    S.server = {flash: task, fetch: {}, sync: {running: false}, native: false};
    Object.assign(install.dialog, freshFlash(slug), flash);
    return flashBody();
  }

  it('chooses the kept port, else the recommended one, else the only one, else none', () => {
    const cases = [
      [[bridge, solvenar], bridge.path, bridge.path],
      [[solvenar, bridge], '/dev/gone', solvenar.path],
      [[solvenar, bridge], '', solvenar.path],
      [[bridge], '', bridge.path],
      [[bridge, other], '', ''],
      [[bridge, other], other.path, other.path],
      [[], solvenar.path, ''],
      [null, '', ''],
    ];
    for (const [ports, chosen, want] of cases)
      assert.equal(choosePort(ports, chosen), want, JSON.stringify([ports, chosen]));
  });

  it('enables the start only with a port, the agreement and, for a local file, its path', () => {
    const f = (extra) => ({...freshFlash('lamp'), ...extra});
    const cases = [
      [f({port: 'p', agree: true}), true],
      [f({port: '', agree: true}), false],
      [f({port: 'p', agree: false}), false],
      [f({port: 'p', agree: true, starting: true}), false],
      [f({mode: 'file', slug: null, port: 'p', agree: true}), false],
      [f({mode: 'file', slug: null, port: 'p', agree: true, path: '  '}), false],
      [f({mode: 'file', slug: null, port: 'p', agree: true, path: '/x.bin'}), true],
      [f({mode: 'backup', slug: null, port: 'p', agree: true, path: '/b/full.bin'}), true],
    ];
    for (const [flash, want] of cases) assert.equal(canStartFlash(flash), want, JSON.stringify(flash));

    const start = (html) => /<button[^>]*id="flash-start"[^>]*>/.exec(html)[0];
    assert.match(start(body('lamp', undefined, {ports: [solvenar], port: solvenar.path})), /disabled/);
    assert.match(start(body('lamp', undefined, {ports: [solvenar], agree: true})), /disabled/);
    assert.doesNotMatch(
        start(body('lamp', undefined, {ports: [solvenar], port: solvenar.path, agree: true})), /disabled/);
  });

  it('lists ports: searching, none, only other devices, and the device itself', () => {
    assert.match(body('lamp', undefined, {ports: null}), /id="flash-searching".*Looking for devices…/);
    assert.match(body('lamp', undefined, {ports: []}), /id="no-ports">No device found\./);

    const others = body('lamp', undefined, {ports: [bridge, other], port: ''});
    assert.match(others, /id="no-solvenar">No AI Solvenar found;/);
    assert.match(others, /CP2102.*\/dev\/ttyUSB0 · 10c4:ea60/);
    assert.match(others, /CH340.*\/dev\/ttyUSB1 · 1a86:7523/);
    assert.doesNotMatch(others, /checked|ESP32-C3/);

    const mine = body('lamp', undefined, {ports: [solvenar, bridge], port: solvenar.path});
    assert.doesNotMatch(mine, /no-solvenar/);
    assert.equal(count(mine, 'AI Solvenar (recommended)'), 1);
    assert.equal(count(mine, '>ESP32-C3<'), 1);
    assert.match(mine, /value="\/dev\/ttyACM0" checked/);
    assert.match(mine, /\/dev\/ttyACM0 · 303a:1001/);
  });

  it('picks the body by the play and the device task', () => {
    const running = {active: true, kind: 'flash', slug: 'clock', stage: 'writing', percent: 5, logs: null};
    const cases = [
      // [play, task, body]
      ['clock', idleTask(), 'fetch'],
      ['clock', running, 'running'],
      ['lamp', running, 'choose'],  // busy with another play
      ['lamp', idleTask(), 'choose'],
      ['lamp', {...running, slug: 'lamp', active: false, stage: 'done'}, 'done'],
      ['lamp', {...running, slug: 'lamp', active: false, stage: 'failed'}, 'failed'],
      ['lamp', {...running, slug: 'clock', active: false, stage: 'failed'}, 'choose'],
      ['lamp', {active: true, kind: 'restore', stage: 'writing'}, 'choose'],
    ];
    for (const [slug, task, want] of cases) {
      body(slug, task);
      assert.equal(flashCase(task, install.dialog, S.bySlug.get(slug)), want, `${slug} ${JSON.stringify(task)}`);
    }
    assert.match(body('clock'), /id="fetching"/);
  });

  it('shows the stage, the measured percentage and the escaped log while running', () => {
    const task = (stage, percent) =>
        ({active: true, kind: 'flash', slug: 'lamp', port: '/dev/ttyACM0', stage, percent, logs: ['<b>sync</b>']});
    const cases = [
      ['checking', 0, 'Checking firmware…', 0],
      ['connecting', 0, 'Connecting to the device…', 0],
      ['writing', 42, 'Writing firmware…', 42],
      ['verifying', 7, 'Verifying…', 7],
      ['resetting', 100, 'Restarting the device…', 100],
    ];
    for (const [stage, percent, text, bar] of cases) {
      const html = body('lamp', task(stage, percent));
      assert.match(html, new RegExp(`id="flash-stage"[^>]*>${text}<`), stage);
      assert.match(html, new RegExp(`id="flash-bar"[^>]*><i data-w="${bar}">`), stage);
      assert.match(html, new RegExp(`id="flash-percent">${bar}%<`), stage);
    }
    const html = body('lamp', {...task('writing', 1), chip: 'ESP32-C3', mac: '58:cf:79:1a:2b:3c'});
    assert.match(html, /Do not unplug the device/);
    assert.match(html, /&lt;b&gt;sync&lt;\/b&gt;/);
    assert.match(html, /ESP32-C3.*58:cf:79:1a:2b:3c/);
    assert.doesNotMatch(html, /data-key="flash_size"|data-action="close-modal"|start-flash/);
  });

  it('shows a finished install, with the replug advice twice when the device did not restart', () => {
    const done = {active: false, kind: 'flash', slug: 'lamp', stage: 'done', percent: 100, logs: ['ok'], flash: '8MB'};
    const replug = body('lamp', done);
    assert.equal(count(replug, 'Unplug and replug USB once.'), 2);
    assert.doesNotMatch(replug, /has restarted/);
    assert.match(replug, /data-key="flash_size"><dt>Flash size<\/dt><dd class="mono">8MB</);
    assert.doesNotMatch(replug, /cardid-note/);

    const restarted = body('lamp', {...done, restarted: true, cardidOverwritten: true});
    assert.equal(count(restarted, 'Unplug and replug USB once.'), 0);
    assert.match(restarted, /The device has restarted into the new app\./);
    assert.match(restarted, /id="cardid-note">.*identity area.*data-action="reveal-backup"/);
  });

  it('shows a failure with its advice and next step, the device\'s words, and the action that can help first', () => {
    const failed = (errorCode, error, logs = null) =>
        body('lamp', {active: false, kind: 'flash', slug: 'lamp', stage: 'failed', errorCode, error, logs});
    // The buttons of the actions row, in order, primary ones marked.
    const buttons = (html) => [...html.matchAll(/<button class="btn (primary|ghost)"[^>]*id="([^"]+)"/g)].map(
        ([, kind, id]) => (kind === 'primary' ? '*' : '') + id);

    const chip = failed('wrong_chip', 'Detected ESP32-S3; AI Solvenar uses ESP32-C3');
    assert.match(chip, /id="flash-error">The detected chip is not ESP32-C3/);
    assert.match(chip, /id="flash-next">Connect the AI Solvenar itself/);
    assert.match(chip, /id="flash-details">Details: Detected ESP32-S3; AI Solvenar uses ESP32-C3</);
    assert.deepEqual(buttons(chip), ['flash-retry', '*flash-close'], 'the same device cannot mend this');
    assert.match(chip, /id="flash-retry">Try again</);

    assert.match(failed('wrong_device', 'This backup belongs to A'), /id="flash-error">This backup belongs to A</);
    const gone = failed('no_device', 'No device on /dev/x');
    assert.match(gone, /Device not found: the selected port is gone\./);
    assert.doesNotMatch(gone, /id="flash-next"/);
    assert.deepEqual(buttons(gone), ['flash-close', '*flash-retry']);
    // An empty log is not shown; one with lines is.
    assert.doesNotMatch(gone, /details class="log"/);
    assert.match(failed('write', 'Write failed: x', ['Connecting']), /<details class="log" id="flash-log">/);
  });

  it('offers the factory restore only once a page serves it', () => {
    const failed = () =>
        body('lamp', {active: false, kind: 'flash', slug: 'lamp', stage: 'failed', errorCode: 'write'});
    assert.doesNotMatch(failed(), /go-restore/);
    registerPage('tools', {render: () => ''});
    assert.match(failed(), /href="#\/tools\/restore" data-action="go-restore"/);
  });
});
