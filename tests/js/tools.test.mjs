// Unit tests of the device pages' rules: what the USB card says for a port
// list, the remembered devices, the tool rows without Bluetooth, the batch
// panel's plays and status, the five taps on the version, and the update
// check's line on the settings page.

import '../../web/app.js'; // every page module registers its texts

import assert from 'node:assert/strict';
import {beforeEach, describe, it} from 'node:test';

import {batchStatus, firstScreenPlays} from '../../web/lib/batch.js';
import {setCatalog} from '../../web/lib/catalog.js';
import {S} from '../../web/lib/state.js';
import {usbStatus, usbStatusMarkup} from '../../web/lib/usb.js';
import {DEVICES_KEY, loadDevices, rememberDevice, withDevice} from '../../web/pages/device.js';
import {countTap, updateLine} from '../../web/pages/settings.js';
import {backupsOutdated, macText, toolSections} from '../../web/pages/tools.js';

import {catalog, play} from './catalog-fixture.mjs';

beforeEach(() => {
  S.lang = 'en';
  setCatalog(null);
});

// A local storage stand-in.
function memoryStore(text) {
  const data = new Map(text === undefined ? [] : [[DEVICES_KEY, text]]);
  return {getItem: (k) => (data.has(k) ? data.get(k) : null), setItem: (k, v) => data.set(k, String(v))};
}

describe('USB card', () => {
  const solvenar = (n) => ({path: `/dev/ttyACM${n}`, label: 'USB JTAG/serial debug unit', recommended: true});
  const bridge = {path: '/dev/ttyUSB0', label: 'CP2102 USB to UART Bridge', recommended: false};

  it('tells checking, none, another maker\'s port, one device and many devices apart', () => {
    const cases = [
      [null, {kind: 'checking'}],
      [[], {kind: 'none'}],
      [[bridge], {kind: 'unknown'}],
      [[bridge, solvenar(0)], {kind: 'connected', port: solvenar(0)}],
      [[solvenar(0), solvenar(1), bridge], {kind: 'many', count: 2}],
    ];
    for (const [list, want] of cases) assert.deepEqual(usbStatus(list), want, JSON.stringify(list));
  });

  it('names the one device by its label and path, and counts many', () => {
    assert.match(
        usbStatusMarkup([solvenar(0)]),
        /Connected<\/span><span class="usb-sub mono">USB JTAG\/serial debug unit · \/dev\/ttyACM0</);
    assert.match(
        usbStatusMarkup([solvenar(0), solvenar(1)]), /data-usb="many"[^>]*>.*2 ESP32-C3 devices are connected/);
    assert.match(usbStatusMarkup([bridge]), /class="status-pill amber" data-usb="unknown"/);
  });
});

describe('remembered devices', () => {
  const at = (n) => `2026-12-${String(n).padStart(2, '0')}T10:00:00.000Z`;
  const lamp = {zh: '台灯', en: 'Lamp'};

  it('puts the device first, keeps what it knew, and holds 20 at most', () => {
    let list = withDevice([], {mac: 'aa', flash: '8MB'}, lamp, at(1));
    list = withDevice(list, {mac: 'bb', flash: '8MB'}, null, at(2));
    // A restore of "aa" says no play: the older entry's title and flash stay.
    list = withDevice(list, {mac: 'aa'}, null, at(3));
    assert.deepEqual(list, [
      {mac: 'aa', flash: '8MB', last: lamp, at: at(3)},
      {mac: 'bb', flash: '8MB', last: null, at: at(2)},
    ]);
    assert.equal(withDevice(list, {mac: ''}, lamp, at(4)), list, 'nothing without a MAC');

    for (let i = 0; i < 21; i++) list = withDevice(list, {mac: `m${i}`, flash: '8MB'}, null, at(5));
    assert.equal(list.length, 20);
    assert.equal(list[0].mac, 'm20');
    assert.ok(!list.some((d) => d.mac === 'aa' || d.mac === 'bb' || d.mac === 'm0'), 'the oldest went out');
  });

  it('records the installed play\'s title, in both languages, only for an install of a known play', () => {
    setCatalog({...catalog(), plays: [play(1, {title: lamp})]});
    const store = memoryStore();
    rememberDevice({kind: 'flash', slug: 'p-1', mac: 'aa', flash: '8MB'}, store, new Date(at(1)));
    rememberDevice({kind: 'flash', slug: 'gone', mac: 'bb', flash: '8MB'}, store, new Date(at(2)));
    rememberDevice({kind: 'restore', mac: 'aa', flash: '8MB'}, store, new Date(at(3)));
    assert.deepEqual(loadDevices(store), [
      {mac: 'aa', flash: '8MB', last: lamp, at: at(3)},
      {mac: 'bb', flash: '8MB', last: null, at: at(2)},
    ]);
  });

  it('reads a damaged list as empty', () => {
    for (const text of ['{', '{"mac":"aa"}', '[{"flash":"8MB"},null,7]']) {
      assert.deepEqual(loadDevices(memoryStore(text)), [], text);
    }
  });
});

describe('tools page', () => {
  it('disables the rows that need Bluetooth while there is none, with a pill saying so', () => {
    const rows = (html) => [...html.matchAll(/<(a|button) class="tool-row" id="tool-(\w+)"([^>]*)>/g)].map(
        ([, tag, key, rest]) => `${key}:${tag}${rest.includes('disabled') ? ':off' : ''}`);
    const off = toolSections({ble: false});
    assert.deepEqual(rows(off), [
      't_edit_solvenar:button:off',
      't_solvenar_back:a',
      't_local:button',
      't_backup:a',
      't_backups:a',
      't_restore:a',
      't_installer:button',
      't_installer_wifi:button:off',
      't_blufi:button:off',
    ]);
    assert.equal(off.split('Needs Bluetooth').length - 1, 3);
    const on = toolSections({ble: true});
    assert.ok(!/disabled|Needs Bluetooth/.test(on));
    assert.match(on, /<a class="tool-row" id="tool-t_blufi" href="#\/tools\/blufi">/);
  });

  it('fetches "My backups" anew after every backup or restore that ends, whatever its outcome', () => {
    const ZERO = '0001-01-01T00:00:00Z';
    const T1 = '2026-12-18T10:00:00Z';
    const T2 = '2026-12-18T10:05:00Z';
    const running = (kind) => ({kind, active: true, stage: 'writing', endedAt: ZERO});
    const ended = (kind, stage, endedAt = T2) => ({kind, active: false, stage, endedAt});
    const cases = [
      // [what happened, the task before, the task now, the list is outdated]
      ['a backup finished', running('backup'), ended('backup', 'done'), true],
      ['a restore finished', running('restore'), ended('restore', 'done'), true],
      ['a restore failed after its full backup', running('restore'), ended('restore', 'failed'), true],
      ['a restore was stopped', running('restore'), ended('restore', 'cancelled'), true],
      ['a restore ended between two polls', ended('restore', 'done', T1), ended('restore', 'failed'), true],
      ['still running', running('restore'), running('restore'), false],
      ['the same end, seen again', ended('restore', 'failed'), ended('restore', 'failed'), false],
      ['the ended task was cleared', ended('backup', 'done'), {active: false, stage: 'idle', endedAt: ZERO}, false],
      ['an install ended', running('flash'), ended('flash', 'done'), false],
      ['no task', {}, {active: false, stage: 'idle'}, false],
    ];
    for (const [what, prev, task, want] of cases) assert.equal(backupsOutdated(task, prev), want, what);
  });

  it('writes a MAC in pairs of capitals', () => {
    assert.equal(macText('58cf791a2b3c'), '58:CF:79:1A:2B:3C');
    assert.equal(macText(''), '');
  });
});

describe('batch download', () => {
  it('offers the first screen\'s 16 plays: featured first, each once, none removed or without firmware', () => {
    const plays = [];
    for (let id = 1; id <= 40; id++) plays.push(play(id, {downloadable: true}));
    plays[39].removed = true;                                   // the newest, id 40
    plays[38] = play(39, {downloadable: false, ready: false});  // no firmware
    plays[37] = play(38, {downloadable: false, ready: true});   // on disk already
    setCatalog({...catalog(), plays, topics: [], recommendations: [3, 40, 5]});
    const slugs = firstScreenPlays().map((p) => p.slug);
    assert.deepEqual(slugs, [
      'p-3',
      'p-5',
      'p-38',
      'p-37',
      'p-36',
      'p-35',
      'p-34',
      'p-33',
      'p-32',
      'p-31',
      'p-30',
      'p-29',
      'p-28',
      'p-27',
      'p-26',
      'p-25',
    ]);
  });

  it('says nothing before a batch, then its progress, its wait and its end', () => {
    const now = Date.parse('2026-12-17T10:00:00Z');
    const cases = [
      [null, ''],
      [{running: false, endedAt: '0001-01-01T00:00:00Z'}, ''],
      [{running: true, done: 3, total: 16, throttledUntil: '0001-01-01T00:00:00Z'}, 'Downloading: 3 / 16'],
      [
        {running: true, done: 3, total: 16, throttledUntil: '2026-12-17T10:02:00Z'},
        'The firmware server is busy; going on in 2:00…'
      ],
      [{running: false, done: 16, total: 16, failed: 0, endedAt: '2026-12-17T09:59:00Z'}, 'Done 16 / 16'],
      [{running: false, done: 14, total: 16, failed: 2, endedAt: '2026-12-17T09:59:00Z'}, 'Done 14 / 16, 2 failed'],
    ];
    for (const [b, want] of cases) assert.equal(batchStatus(b, now), want, JSON.stringify(b));
  });
});

describe('settings page', () => {
  it('turns the hidden settings on with five taps within 3 s, not with four, a pause and one more', () => {
    const tap = (times) => {
      const taps = [];
      return times.map((at) => countTap(taps, at));
    };
    assert.deepEqual(tap([0, 300, 600, 900, 1200]), [false, false, false, false, true]);
    assert.deepEqual(tap([0, 300, 600, 900, 4000]), [false, false, false, false, false]);
    assert.deepEqual(
        tap([0, 100, 200, 300, 400, 500]), [false, false, false, false, true, false], 'then it counts anew');
    assert.deepEqual(tap([0, 1000, 2000, 2900, 3100, 3200]), [false, false, false, false, false, true]);
  });

  it('tells the update check as asked, running, failed, with news, or up to date', () => {
    const never = '0001-01-01T00:00:00Z';
    const at = '2026-12-17T10:00:00Z';
    const cases = [
      [{checkedAt: never}, false, ''],
      [{checkedAt: never}, true, 'Checking…'],
      [{checking: true, checkedAt: at}, false, 'Checking…'],
      [{checkedAt: at, error: 'timeout'}, false, 'Network error. Check your connection and try again.'],
      [{checkedAt: at, available: true, changes: 5}, false, '5 new or updated apps are available.'],
      [{checkedAt: at}, false, 'The library is up to date.'],
    ];
    for (const [update, asked, want] of cases) assert.equal(updateLine({update}, asked), want, JSON.stringify(update));
  });
});
