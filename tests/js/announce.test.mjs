// What the interface says aloud: the announcer's pace, and what the sync and
// the install dialog give it as their figures move.

import '../../web/app.js';

import assert from 'node:assert/strict';
import {beforeEach, describe, it} from 'node:test';

import {setCatalog} from '../../web/lib/catalog.js';
import {createAnnouncer, createSpeaker} from '../../web/lib/live.js';
import {S} from '../../web/lib/state.js';
import * as install from '../../web/lib/install.js';
import {syncBody, syncFigures, syncSpeech} from '../../web/pages/sync.js';

// An announcer on a hand-moved clock; `said` lists [region, text] in order.
function fakeAnnouncer(gap = 1000) {
  let now = 0;
  const timers = [];
  const said = [];
  const a = createAnnouncer({
    write: (kind, text) => said.push([kind, text]),
    now: () => now,
    setTimer: (fn, ms) => timers.push({fn, at: now + ms}) - 1,
    clearTimer: (id) => {
      timers[id] = null;
    },
    gap,
  });
  const advance = (ms) => {
    now += ms;
    for (const [i, tm] of timers.entries()) {
      if (tm && tm.at <= now) {
        timers[i] = null;
        tm.fn();
      }
    }
  };
  return {a, said, advance};
}

beforeEach(() => {
  S.lang = 'en';
});

describe('announcer', () => {
  it('says stages at once and progress at most once per gap, keeping only the newest figure', () => {
    const {a, said, advance} = fakeAnnouncer();
    a.status('Writing');
    a.progress('Writing, 3%');
    a.progress('Writing, 9%');
    advance(500);
    a.progress('Writing, 20%');
    assert.deepEqual(said, [['polite', 'Writing']], 'nothing more within the gap');
    advance(500);
    assert.deepEqual(said.at(-1), ['polite', 'Writing, 20%']);
    a.progress('Writing, 20%');
    advance(2000);
    assert.equal(said.length, 2, 'the same figure is not said twice');
    a.progress('Writing, 60%');
    assert.deepEqual(said.at(-1), ['polite', 'Writing, 60%'], 'after a quiet gap progress goes at once');
  });

  it('drops waiting progress for a stage change, and says errors in the assertive region', () => {
    const {a, said, advance} = fakeAnnouncer();
    a.status('Writing');
    a.progress('Writing, 50%');
    a.status('Verifying');
    advance(5000);
    a.alert('Install failed');
    assert.deepEqual(said, [['polite', 'Writing'], ['polite', 'Verifying'], ['assertive', 'Install failed']]);
  });
});

describe('speaker', () => {
  it('says a new step or result at once, passes on progress under the same step, and nothing for no key', () => {
    const said = [];
    const to = {
      status: (x) => said.push(['status', x]),
      progress: (x) => said.push(['progress', x]),
      alert: (x) => said.push(['alert', x]),
    };
    const s = createSpeaker(to);
    s.say({key: 'writing', status: 'Writing', progress: 'Writing, 5%'});
    s.say({key: 'writing', status: 'Writing', progress: 'Writing, 9%'});
    s.say({key: null});
    s.say({key: 'failed', alert: 'Install failed'});
    s.say({key: 'failed', alert: 'Install failed'});
    s.reset();
    s.say({key: 'failed', alert: 'Install failed'});
    assert.deepEqual(said, [
      ['status', 'Writing'],
      ['progress', 'Writing, 9%'],
      ['alert', 'Install failed'],
      ['alert', 'Install failed'],
    ]);
  });
});

describe('sync figures and speech', () => {
  const run = (extra) => ({
    running: true,
    kind: 'sync',
    phase: 'listing',
    total: 0,
    done: 0,
    firmwareDone: 0,
    firmwareTotal: 0,
    added: 0,
    updated: 0,
    removed: 0,
    ...extra,
  });

  it('names the step of the run with each phase and shows a finished run whole', () => {
    const cases = [
      [run({total: 200, done: 90}), 'Step 1 of 5 · Fetching the app list', 45, '90 / 200'],
      [run({phase: 'catalog', total: 300, done: 21}), 'Step 3 of 5 · Downloading app info and images', 7, '21 / 300'],
      [run({phase: 'indexing'}), 'Step 5 of 5 · Building the library', null, ''],
      [run({running: false, phase: 'done', added: 3, updated: 1}), '3 new · 1 updated', 100, ''],
      [run({running: false, phase: 'cancelled'}), '', 0, ''],
    ];
    for (const [s, phase, percent, line] of cases) {
      const f = syncFigures(s);
      assert.deepEqual([f.phase, f.percent, f.line], [phase, percent, line], JSON.stringify(s));
    }
    assert.equal(syncFigures(run({running: false, phase: 'done'})).title, 'Update complete');
    // A phase without a count draws a bar without a figure.
    S.server = {sync: run({phase: 'topics'})};
    const html = syncBody(true);
    assert.match(html, /class="bar indeterminate"[^>]*role="progressbar"/);
    assert.doesNotMatch(html, /null|NaN|aria-valuenow/);
  });

  it('speaks a new phase once, its percentage as progress, and the end of the run', () => {
    const listing = run({total: 100, done: 40});
    const first = syncSpeech(listing, null);
    assert.equal(first.status, 'Updating… Step 1 of 5 · Fetching the app list');
    assert.equal(first.progress, 'Fetching the app list, 40%');
    assert.equal(syncSpeech(run({total: 100, done: 80}), listing).key, first.key, 'same phase, same key');
    const topics = syncSpeech(run({phase: 'topics'}), listing);
    assert.notEqual(topics.key, first.key);
    assert.equal(topics.progress, '', 'a phase without a count has no figure to say');

    const failed = syncSpeech(run({running: false, phase: 'failed', errorCode: 'network'}), listing);
    assert.equal(failed.alert, 'Update failed: Network error. Check your connection and try again.');
    const done = syncSpeech(run({running: false, phase: 'done', added: 2}), listing);
    assert.equal(done.status, 'Update complete. 2 new · 0 updated');
    assert.equal(syncSpeech(run({running: false, phase: 'done'}), run({running: false})).status, undefined);
  });
});

describe('install speech', () => {
  it('says each stage, the writing percentage as progress, and the result', () => {
    setCatalog({plays: [{id: 1, slug: 'lamp', title: {en: 'Lamp'}, ready: true}]});
    Object.assign(install.dialog, install.freshFlash('lamp'));
    const p = S.bySlug.get('lamp');
    const speech = (flash) => install.taskSpeech({flash: {kind: 'flash', slug: 'lamp', ...flash}, fetch: {}}, p);

    const writing = speech({active: true, stage: 'writing', percent: 42});
    assert.deepEqual(writing, {key: 'stage:writing', status: 'Writing firmware…', progress: 'Writing firmware, 42%'});
    assert.equal(speech({active: true, stage: 'connecting'}).progress, '');
    assert.equal(
        speech({stage: 'done', restarted: true}).status, 'Installed. The device has restarted into the new app.');
    assert.equal(
        speech({stage: 'failed', errorCode: 'secure'}).alert,
        'Install failed: Secure Boot or Flash Encryption is enabled; cannot install.');
  });
});
