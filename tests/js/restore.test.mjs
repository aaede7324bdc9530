// Unit tests of the factory restore and firmware backup panels: what each
// body shows for a device task record, and what the panel says aloud.

// The entry registers every page's texts; under node it starts nothing.
import '../../web/app.js';

import assert from 'node:assert/strict';
import {beforeEach, describe, it} from 'node:test';

import {pageFor} from '../../web/lib/router.js';
import {S} from '../../web/lib/state.js';
import {busyText} from '../../web/lib/task.js';
import {backupMain, identityNotice, panelSpeech, panelState, restoreMain, runningBody} from '../../web/pages/restore.js';

const START = '2026-03-10T12:00:00+08:00';
const NOW = Date.parse(START) + 42_700;

// A running job of `kind` at `stage`, with `extra` fields.
const job = (kind, stage, extra = {}) =>
    ({active: true, kind, stage, percent: 0, logs: null, startedAt: START, ...extra});
// A finished one.
const ended = (kind, stage, extra = {}) => ({...job(kind, stage, extra), active: false});

const state = (flash, extra = {}) => ({flash, worker: true, native: false, restore: {}, ...extra});

// The text of the element with `id` in `html`, tags removed; null when absent.
function textOf(html, id) {
  const m = new RegExp(`<(\\w+)[^>]*\\bid="${id}"[^>]*>`).exec(html);
  if (!m) return null;
  const rest = html.slice(m.index + m[0].length);
  const end = rest.indexOf(`</${m[1]}>`);
  return rest.slice(0, end).replace(/<[^>]+>/g, '').replace(/&#39;/g, '\'').replace(/&amp;/g, '&');
}

function tagOf(html, id) {
  const m = new RegExp(`<\\w+[^>]*\\bid="${id}"[^>]*>`).exec(html);
  return m ? m[0] : null;
}

beforeEach(() => {
  S.lang = 'en';
  Object.assign(panelState, {full: true, confirm: false, logOpen: false, starting: false});
});

describe('running panel', () => {
  it('titles each stage, with the backup\'s own words where it has them', () => {
    const cases = [
      // [kind, stage, title, subtitle]
      ['restore', 'preparing', 'Preparing…', 'Checking the bundled factory firmware.'],
      ['restore', 'connecting', 'Connecting to the device…', 'Device found; reading its chip.'],
      ['restore', 'checking', 'Connecting to the device…', 'Device found; reading its chip.'],
      ['restore', 'backup', 'Backing up…', 'Copying the device’s current flash to this computer.'],
      ['restore', 'writing', 'Writing the factory firmware…', /^Writing has started/],
      ['restore', 'verifying', 'Verifying…', 'Checking the firmware written and the identity area.'],
      ['restore', 'cardid', 'Verifying…', 'Checking the firmware written and the identity area.'],
      ['restore', 'resetting', 'Restarting the device…', 'Almost done.'],
      ['restore', 'something-new', 'Preparing…', 'Checking the bundled factory firmware.'],
      ['backup', 'preparing', 'Preparing…', 'Checking the bundled factory firmware.'],
      ['backup', 'connecting', 'Connecting to the device…', 'Device found; reading its chip.'],
      ['backup', 'backup', 'Reading the flash…', 'Copying the whole flash of the device to this computer.'],
      ['backup', 'verifying', 'Checking the backup…', 'Making sure the copy matches what the device holds.'],
    ];
    for (const [kind, stage, title, sub] of cases) {
      const html = runningBody(job(kind, stage), kind, NOW);
      const what = `${kind} ${stage}`;
      assert.equal(textOf(html, `${kind}-title`), title, what);
      if (sub instanceof RegExp)
        assert.match(textOf(html, `${kind}-sub`), sub, what);
      else
        assert.equal(textOf(html, `${kind}-sub`), sub, what);
      assert.equal(textOf(html, `${kind}-waited`), null, what);
      assert.equal(
          textOf(html, `${kind}-warn`),
          `Do not unplug the device or quit the app during the ${kind === 'backup' ? 'backup' : 'restore'}.`);
    }
  });

  it('gives the advice of the waiting hint and the seconds waited', () => {
    const cases = [
      // [hint, port, advice, class of its element]
      [undefined, undefined, /^Plug in the AI Solvenar, or unplug it/, 'muted'],
      ['replug', undefined, /^Plug in the AI Solvenar, or unplug it/, 'muted'],
      ['multiple', undefined, /^More than one ESP32 device is connected\./, 'notice amber'],
      ['code43', 'COM7', /^Windows reports a USB error on COM7\./, 'notice amber'],
      ['code43', undefined, /^Windows reports a USB error on COM\./, 'notice amber'],
      ['not_seen', undefined, /^No device has shown up yet\./, 'notice red'],
    ];
    for (const kind of ['restore', 'backup']) {
      for (const [hint, port, advice, cls] of cases) {
        const html = runningBody(job(kind, 'waiting', {hint, port}), kind, NOW);
        const what = `${kind} ${hint}`;
        assert.equal(textOf(html, `${kind}-title`), 'Waiting for the device…', what);
        assert.match(textOf(html, `${kind}-sub`), advice, what);
        assert.match(tagOf(html, `${kind}-sub`), new RegExp(`class="${cls}"`), what);
        assert.equal(textOf(html, `${kind}-waited`), 'Waited 42 s (up to 150 s)', what);
      }
    }
    // An unset start time (the zero time, or none) counts as no wait.
    for (const startedAt of ['0001-01-01T00:00:00Z', '', undefined]) {
      const html = runningBody(job('backup', 'waiting', {startedAt}), 'backup', NOW);
      assert.equal(textOf(html, 'backup-waited'), 'Waited 0 s (up to 150 s)', String(startedAt));
    }
  });

  it('moves the bar by the measured percentage, else by the stage\'s place, and without end while waiting', () => {
    const cases = [
      // [kind, stage, percent, bar: null for one without end]
      ['restore', 'preparing', 0, 11],
      ['restore', 'waiting', 0, null],
      ['restore', 'connecting', 0, 33],
      ['restore', 'checking', 0, 44],
      ['restore', 'backup', 37, 37],
      ['restore', 'writing', 64, 64],
      ['restore', 'verifying', 12, 12],
      ['restore', 'cardid', 100, 89],
      ['restore', 'resetting', 0, 100],
      ['backup', 'waiting', 0, null],
      ['backup', 'backup', 81, 81],
      ['backup', 'verifying', 50, null],
    ];
    for (const [kind, stage, percent, bar] of cases) {
      const tag = tagOf(runningBody(job(kind, stage, {percent}), kind, NOW), `${kind}-bar`);
      const what = `${kind} ${stage}`;
      if (bar === null) {
        assert.match(tag, /class="bar indeterminate"/, what);
        assert.doesNotMatch(tag, /aria-valuenow/, what);
      } else {
        assert.match(tag, new RegExp(`aria-valuenow="${bar}"`), what);
      }
    }
  });

  it('offers the stop until a restore writes, and shows it stopping', () => {
    const cases = [
      // [kind, stage, stop shown]
      ['restore', 'preparing', true],
      ['restore', 'waiting', true],
      ['restore', 'connecting', true],
      ['restore', 'checking', true],
      ['restore', 'backup', true],
      ['restore', 'writing', false],
      ['restore', 'verifying', false],
      ['restore', 'cardid', false],
      ['restore', 'resetting', false],
      ['backup', 'waiting', true],
      ['backup', 'backup', true],
      ['backup', 'verifying', true],
    ];
    for (const [kind, stage, shown] of cases) {
      const html = runningBody(job(kind, stage), kind, NOW);
      assert.equal(textOf(html, `${kind}-stop`), shown ? 'Stop' : null, `${kind} ${stage}`);
      if (shown) assert.doesNotMatch(tagOf(html, `${kind}-stop`), /disabled/);
    }
    const stopping = runningBody(job('backup', 'waiting', {cancelling: true}), 'backup', NOW);
    assert.equal(textOf(stopping, 'backup-stop'), 'Stopping…');
    assert.match(tagOf(stopping, 'backup-stop'), /disabled/);
  });

  it('shows what is known of the device and the log, escaped, kept open when it was', () => {
    const task = job('restore', 'backup', {chip: 'ESP32-C3', mac: '58:cf:79:1a:2b:3c', logs: ['<i>read</i>']});
    const html = runningBody(task, 'restore', NOW);
    assert.match(html, /data-key="chip"><dt>Chip<\/dt><dd class="mono">ESP32-C3</);
    assert.match(html, /data-key="mac">.*58:cf:79:1a:2b:3c/);
    assert.doesNotMatch(html, /data-key="flash_size"/);
    assert.match(html, /<details class="log" id="restore-log">.*&lt;i&gt;read&lt;\/i&gt;/);
    panelState.logOpen = true;
    assert.match(runningBody(task, 'restore', NOW), /<details class="log" id="restore-log" open>/);
  });
});

describe('restore panel', () => {
  it('starts through a confirmation, and not without the flashing component', () => {
    const idle = restoreMain(state({active: false, stage: 'idle', logs: null}), NOW);
    assert.match(textOf(idle, 'restore-steps'), /^Connect only one AI Solvenar by USB/);
    assert.equal(textOf(idle, 'restore-title'), 'Ready to restore');
    assert.equal(textOf(idle, 'restore-start'), 'Start restore');
    assert.doesNotMatch(tagOf(idle, 'restore-start'), /disabled/);
    assert.equal(textOf(idle, 'restore-worker'), null);
    assert.equal(textOf(idle, 'restore-go'), null);

    panelState.confirm = true;
    const confirm = restoreMain(state({active: false, stage: 'idle'}), NOW);
    assert.equal(textOf(confirm, 'restore-start'), null);
    assert.match(textOf(confirm, 'restore-confirm'), /^Make sure only one AI Solvenar is connected\./);
    assert.equal(textOf(confirm, 'restore-unconfirm'), 'Cancel');
    assert.match(tagOf(confirm, 'restore-go'), /data-action="restore-go"/);

    const noWorker = restoreMain(state({active: false, stage: 'idle'}, {worker: false}), NOW);
    assert.equal(textOf(noWorker, 'restore-worker'), 'The flashing component is unavailable.');
    assert.match(tagOf(noWorker, 'restore-go'), /disabled/);
    panelState.confirm = false;
    assert.match(
        tagOf(restoreMain(state({active: false, stage: 'idle'}, {worker: false}), NOW), 'restore-start'), /disabled/);
  });

  it('shows a stopped restore as one to start again, with its log', () => {
    const html = restoreMain(state(ended('restore', 'cancelled', {logs: ['Waiting']})), NOW);
    assert.equal(textOf(html, 'restore-title'), 'Stopped');
    assert.match(textOf(html, 'restore-sub'), /^Nothing was written to the device\./);
    assert.equal(textOf(html, 'restore-start'), 'Start restore');
    assert.match(html, /id="restore-log"/);
  });

  it('tells what it found in the identity area once done', () => {
    const blank = /^The device identity area \(serial number and keys\) is empty\./;
    const unknown = /^No complete serial number and keys were found/;
    const cases = [
      ['blank_00', blank],
      ['blank_ff', blank],
      ['other', unknown],
      ['keys', null],
      [undefined, null],
    ];
    for (const [cardid, notice] of cases) {
      const html = restoreMain(state(ended('restore', 'done', {cardid, restarted: true})), NOW);
      assert.equal(textOf(html, 'restore-title'), 'Restore finished');
      if (notice)
        assert.match(textOf(html, 'restore-identity'), notice, cardid);
      else
        assert.equal(textOf(html, 'restore-identity'), null, cardid);
      assert.equal(identityNotice(cardid) === '', !notice);
    }
    const done = restoreMain(state(ended('restore', 'done', {cardid: 'keys', restarted: true})), NOW);
    assert.equal(textOf(done, 'restore-sub'), 'The device has restarted into the default app Solvenar.');
    assert.equal(textOf(done, 'restore-replug'), null);
    assert.match(tagOf(done, 'restore-open'), /data-action="reveal-session"/);
    assert.match(tagOf(done, 'restore-again'), /data-action="restore-reset"/);

    const replug = restoreMain(state(ended('restore', 'done', {cardid: 'keys'})), NOW);
    assert.equal(replug.split('The device did not restart by itself.').length - 1, 2);
  });

  it('fails with the advice, a retry, and the backup folder when there is one; not after the identity area changed',
     () => {
       const failed = (errorCode, extra = {}) =>
           restoreMain(state(ended('restore', 'failed', {errorCode, error: 'raw words', ...extra})), NOW);

       const write = failed('write', {session: '/b/restore-1'});
       assert.equal(textOf(write, 'restore-title'), 'Restore failed');
       assert.match(textOf(write, 'restore-error'), /^Writing or verifying the firmware failed\./);
       assert.match(textOf(write, 'restore-failed-sub'), /^The identity area was not touched\./);
       assert.match(tagOf(write, 'restore-retry'), /data-action="restore-retry"/);
       assert.match(tagOf(write, 'restore-open'), /data-action="reveal-backup"/);

       const early = failed('not_found');
       assert.match(textOf(early, 'restore-error'), /^No device was found within 150 seconds\./);
       assert.notEqual(tagOf(early, 'restore-retry'), null);
       assert.equal(tagOf(early, 'restore-open'), null, 'no run folder yet');

       const changed = failed('cardid_changed');
       assert.match(textOf(changed, 'restore-error'), /^Serious error: the identity area changed/);
       assert.equal(tagOf(changed, 'restore-retry'), null);
       assert.equal(tagOf(changed, 'restore-failed-sub'), null);
       assert.match(tagOf(changed, 'restore-open'), /data-action="reveal-backup"/);

       assert.equal(textOf(failed('no_such_code'), 'restore-error'), 'raw words');
     });
});

describe('backup panel', () => {
  it('starts from idle or after a stop', () => {
    const idle = backupMain(state({active: false, stage: 'idle'}), NOW);
    assert.match(textOf(idle, 'backup-sub'), /^Press Start backup, then plug in the device\./);
    assert.equal(textOf(idle, 'backup-title'), null);
    assert.match(tagOf(idle, 'backup-start'), /data-action="backup-go"/);
    const stopped = backupMain(state(ended('backup', 'cancelled')), NOW);
    assert.equal(textOf(stopped, 'backup-title'), 'Stopped');
    assert.notEqual(tagOf(stopped, 'backup-start'), null);
    assert.match(
        tagOf(backupMain(state({active: false, stage: 'idle'}, {worker: false}), NOW), 'backup-start'), /disabled/);
  });

  it('shows the saved file, else the run folder, once done', () => {
    const done = (extra) => backupMain(state(ended('backup', 'done', {restarted: true, mac: 'aa', ...extra})), NOW);
    const file = done({session: '/b/backup-1', file: '/b/backup-1/flash.bin'});
    assert.equal(textOf(file, 'backup-title'), 'Backup finished');
    assert.equal(textOf(file, 'backup-saved'), '/b/backup-1/flash.bin');
    assert.match(tagOf(file, 'backup-again'), /data-action="backup-again"/);
    assert.match(tagOf(file, 'backup-open'), /data-action="reveal-session"/);
    assert.equal(textOf(done({session: '/b/backup-1', file: ''}), 'backup-saved'), '/b/backup-1');
    assert.equal(
        textOf(done({restarted: false}), 'backup-replug'),
        'The device did not restart by itself. Unplug and replug USB once.');
  });

  it('fails with the advice and a retry', () => {
    const html = backupMain(state(ended('backup', 'failed', {errorCode: 'backup'})), NOW);
    assert.equal(textOf(html, 'backup-title'), 'Backup failed');
    assert.match(textOf(html, 'backup-error'), /^Reading the backup from the device failed\./);
    assert.match(tagOf(html, 'backup-retry'), /data-action="backup-go"/);
  });
});

describe('another job running', () => {
  it('says which job holds the device, in place of either panel\'s controls', () => {
    const cases = [
      // [running kind, panel, text]
      ['backup', restoreMain, 'A backup is running. Try again when it has ended.'],
      ['flash', restoreMain, 'An app is being installed. Try again when it has ended.'],
      ['restore', backupMain, 'A factory restore is running. Try again when it has ended.'],
      ['flash', backupMain, 'An app is being installed. Try again when it has ended.'],
    ];
    for (const [kind, panel, text] of cases) {
      const html = panel(state(job(kind, 'writing')), NOW);
      const id = panel === restoreMain ? 'restore-busy' : 'backup-busy';
      assert.equal(textOf(html, id), text, `${kind} ${id}`);
      assert.doesNotMatch(html, /data-action="(restore-confirm|backup-go|restore-cancel)"/);
      assert.equal(busyText(kind), text);
    }
    // A finished job of another kind leaves the panel idle.
    assert.equal(textOf(restoreMain(state(ended('backup', 'done')), NOW), 'restore-title'), 'Ready to restore');
  });
});

describe('what the panel says', () => {
  it('says a stage once, its percentage at the announcer\'s pace, a new hint at once and a failure as an alert', () => {
    const st = (task) => state(task);
    const a = panelSpeech(st(job('backup', 'backup', {percent: 10})), 'backup');
    const b = panelSpeech(st(job('backup', 'backup', {percent: 55})), 'backup');
    assert.equal(a.key, b.key, 'polls within one stage keep the key');
    assert.equal(a.status, 'Reading the flash');
    assert.equal(b.progress, 'Reading the flash, 55%');
    assert.equal(panelSpeech(st(job('backup', 'verifying')), 'backup').progress, '');

    const replug = panelSpeech(st(job('restore', 'waiting', {hint: 'replug'})), 'restore');
    const same =
        panelSpeech(st(job('restore', 'waiting', {hint: 'replug', startedAt: '2026-01-01T00:00:00Z'})), 'restore');
    const notSeen = panelSpeech(st(job('restore', 'waiting', {hint: 'not_seen'})), 'restore');
    assert.equal(replug.key, same.key, 'the seconds waited are not said');
    assert.notEqual(notSeen.key, replug.key);
    assert.match(notSeen.status, /^Waiting for the device\. No device has shown up yet\./);

    const stopping = panelSpeech(st(job('backup', 'waiting', {cancelling: true})), 'backup');
    assert.equal(stopping.status, 'Stopping…');
    assert.notEqual(stopping.key, panelSpeech(st(job('backup', 'waiting')), 'backup').key);

    const failed = panelSpeech(st(ended('restore', 'failed', {errorCode: 'not_found'})), 'restore');
    assert.match(failed.alert, /^Restore failed: No device was found within 150 seconds/);
    assert.equal(
        panelSpeech(st(ended('backup', 'done', {restarted: true})), 'backup').status,
        'Backup finished. The whole flash is saved. It can be written back to this device at any time.');
    assert.equal(panelSpeech(st(ended('backup', 'cancelled')), 'backup').status, 'Stopped');
  });
});

describe('pages', () => {
  it('draws the restore and backup tools on their own page, the other tools on the tools page', () => {
    S.server = {library: {hasIndex: true}, sync: {running: false}};
    assert.equal(pageFor({name: 'tools', tool: 'restore'}).name, 'restore');
    assert.equal(pageFor({name: 'tools', tool: 'backup'}).name, 'restore');
    assert.equal(pageFor({name: 'tools', tool: 'backups'}).name, 'tools');
    assert.equal(pageFor({name: 'tools', tool: null}).name, 'tools');
  });
});
