// The card editor's record over a fake work-card client and a fake API:
// opening by edition and saved record, staged edits with undo, the sync of
// what is staged with its progress and its partial failures, and the tune
// and settings sent on their own.

import assert from 'node:assert/strict';
import {beforeEach, describe, it} from 'node:test';

import {applyProfile, newEditor, openEditor, pendingItems, sendSettings, sendTune, stage, syncEditor, undo,} from '../../web/lib/card-editor.js';
import {parseCharset, withAvatar, withFull} from '../../web/lib/card-rules.js';
import {S} from '../../web/lib/state.js';
import {BleError, fromBase64, setLanguage, toBase64} from '../../web/solvenar-ble/util.js';
import {TYPE_CONFIG, TYPE_IMAGE, WorkCardStatusError} from '../../web/solvenar-ble/workcard.js';

const PNG = Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 1, 2, 3);
const JPEG = Uint8Array.of(0xff, 0xd8, 9, 9, 0xff, 0xd9);
// Enough of the font for these texts.
const CHARSET = parseCharset('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 探索的无限可能硬件工程师');

// A client that records what it is asked to send, reports progress in
// quarters, and fails the sends named in `fail` (by method) with the error given.
class FakeClient {
  constructor(fail = {}) {
    this.fail = fail;
    this.sent = [];
  }
  async connect() {
    if (this.fail.connect) throw this.fail.connect;
    return {provisioned: true, sn: '5C0FFEE12345', hardware: 'SOLV-C3'};
  }
  async run(method, what, onProgress) {
    for (const f of [0, 0.25, 0.5, 0.75, 1]) onProgress?.(f);
    if (this.fail[method]) throw this.fail[method];
    this.sent.push([method, what]);
  }
  sendConfig(obj, onProgress) {
    return this.run('sendConfig', obj, onProgress);
  }
  sendPlimAvatar(name) {
    return this.run('sendPlimAvatar', name);
  }
  sendAvatar(png, onProgress) {
    return this.run('sendAvatar', png.length, onProgress);
  }
  sendFullscreen(jpeg, plim, onProgress) {
    return this.run('sendFullscreen', [jpeg.length, plim], onProgress);
  }
  sendScore(text, onProgress) {
    return this.run('sendScore', text, onProgress);
  }
}

// The program's API: answers per route, and the calls made.
function fakeApi(answers = {}) {
  const calls = [];
  const api = async (path, body) => {
    calls.push([path, body]);
    const a = answers[path];
    if (a instanceof Error) throw a;
    return typeof a === 'function' ? a(body) : a;
  };
  api.calls = calls;
  api.saves = () => calls.filter(([p]) => p === 'solvenar/save').map(([, b]) => b);
  return api;
}

// A ready editor for the given edition, with what the page saw while sending.
function ready(product = 'standard', fail = {}) {
  const E = newEditor('24:0A:C4:5E:11:03', 'VRAN-5C0FFEE12345');
  Object.assign(E, {phase: 'ready', sn: '5C0FFEE12345', product, client: new FakeClient(fail)});
  const api = fakeApi({'solvenar/save': {ok: true}});
  const seen = {toasts: [], steps: [], progress: []};
  const d = {
    api,
    notify: (msg, isError) => seen.toasts.push([msg, !!isError]),
    changed: () => {
      if (E.step && seen.steps.at(-1) !== E.step) seen.steps.push(E.step);
      if (E.transfer && seen.progress.at(-1) !== E.progress) seen.progress.push(E.progress);
    },
  };
  return {E, api, d, seen, client: E.client};
}

beforeEach(() => {
  S.lang = 'en';
  setLanguage('en');
});

describe('opening the editor', () => {
  function opener({client = new FakeClient(), answers = {}, connectError = null} = {}) {
    const E = newEditor('24:0A:C4:5E:11:03', 'VRAN-5C0FFEE12345');
    const api = fakeApi(answers);
    const log = [];
    const conn = {id: 'conn'};
    const d = {
      connect: async (id, mode) => {
        log.push(['connect', id, mode]);
        if (connectError) throw connectError;
        return conn;
      },
      client: () => client,
      advertisedName: () => 'VRAN-5C0FFEE12345',
      remember: (entry) => log.push(['remember', entry]),
      close: (c) => log.push(['close', c.id]),
      api,
      current: () => true,
    };
    return {E, d, api, log};
  }

  it('restores the saved record of a standard card, and keeps its edition', async () => {
    const record = {name: 'Ada', title: 'Engineer', intro: 'Hi', avatar: toBase64(PNG), sleepMin: '05', volume: '100'};
    const {E, d, api, log} = opener({answers: {'solvenar/product': {product: 'standard'}, 'solvenar/load': {record}}});
    await openEditor(E, d);
    assert.equal(E.phase, 'ready');
    assert.deepEqual(log, [
      ['connect', '24:0A:C4:5E:11:03', 'workcard'],
      ['remember', {id: '24:0A:C4:5E:11:03', name: 'VRAN-5C0FFEE12345', sn: '5C0FFEE12345', mode: 'workcard'}],
    ]);
    assert.deepEqual(api.calls, [['solvenar/product', {sn: '5C0FFEE12345'}], ['solvenar/load', {sn: '5C0FFEE12345'}]]);
    assert.deepEqual(
        [E.sn, E.product, E.form, E.sleep, E.volume],
        ['5C0FFEE12345', 'standard', {name: 'Ada', title: 'Engineer', intro: 'Hi'}, '05', '100']);
    assert.deepEqual([...E.draft.avatarPng], [...PNG]);
    assert.deepEqual(pendingItems(E), []);
  });

  it('goes by the edition: PLIM defaults, KOVO stops, a failed lookup and load edit a standard card', async () => {
    const plim = opener({answers: {'solvenar/product': {product: 'plim'}, 'solvenar/load': {record: null}}});
    await openEditor(plim.E, plim.d);
    assert.deepEqual([plim.E.phase, plim.E.product, plim.E.draft.name], ['ready', 'plim', 'PlimWork']);

    const kovo = opener({answers: {'solvenar/product': {product: 'kovo'}}});
    await openEditor(kovo.E, kovo.d);
    assert.equal(kovo.E.phase, 'kovo');
    assert.deepEqual(kovo.api.calls.map(([p]) => p), ['solvenar/product']);

    const down = opener({answers: {'solvenar/product': new Error('offline'), 'solvenar/load': new Error('offline')}});
    await openEditor(down.E, down.d);
    assert.deepEqual([down.E.phase, down.E.product, down.E.draft.name], ['ready', 'unknown', 'Brenvik']);
  });

  it('fails by kind, closing the connection', async () => {
    const cases = [
      // [what, client, connect error, phase, missing, message]
      [
        'no card service',
        new FakeClient({connect: new BleError('Solvenar features not found on this device', 'workcard_missing')}), null,
        'failed', true, 'Solvenar features not found on this device'
      ],
      [
        'another play', new FakeClient({connect: new WorkCardStatusError(TYPE_CONFIG, 0x18)}), null, 'unavailable',
        false, 'Profile sync failed: device doesn\'t support this'
      ],
      [
        'the clock refused', new FakeClient({connect: new WorkCardStatusError(TYPE_CONFIG, 0x16)}), null, 'failed',
        false, 'Profile sync failed: device couldn\'t save'
      ],
      [
        'no link', new FakeClient(), new BleError('Bluetooth disconnected', 'disconnected'), 'failed', false,
        'Bluetooth disconnected'
      ],
    ];
    for (const [what, client, connectError, phase, missing, message] of cases) {
      const {E, d, log} = opener({client, connectError});
      await openEditor(E, d);
      assert.deepEqual([E.phase, E.missing, E.error, E.client, E.conn], [phase, missing, message, null, null], what);
      assert.deepEqual(log.filter(([k]) => k === 'close'), connectError ? [] : [['close', 'conn']], what);
    }
  });

  it('leaves a record alone once another has taken its place', async () => {
    const {E, d, api} = opener({answers: {'solvenar/product': {product: 'standard'}}});
    d.current = () => api.calls.length === 0;
    await openEditor(E, d);
    assert.equal(E.phase, 'connecting');
  });
});

describe('staging', () => {
  it('stages the profile as typed and undoes edit by edit', () => {
    const {E} = ready();
    E.form = {name: '  Ada ', title: '硬件工程师', intro: '探索'};
    assert.equal(applyProfile(E, CHARSET), null);
    assert.deepEqual([E.draft.name, E.draft.title, E.draft.intro], ['Ada', '硬件工程师', '探索']);
    stage(E, withFull(JPEG), 'picture');
    E.showFull = true;
    assert.deepEqual(pendingItems(E), ['profile', 'picture']);

    assert.equal(undo(E), true);
    assert.deepEqual([pendingItems(E), E.showFull], [['profile'], false]);
    E.form.name = 'typed, not staged';
    assert.equal(undo(E), true);
    assert.deepEqual([pendingItems(E), E.form.name], [[], 'Brenvik']);
    assert.equal(undo(E), false);
  });

  it('refuses a profile with the first problem and stages nothing', () => {
    const {E} = ready();
    E.form = {name: 'Ada，Lovelace', title: 'x', intro: 'y'};
    assert.match(applyProfile(E, CHARSET), /these characters: ，\. .* ， → ,\.$/);
    E.form = {name: 'Ada', title: '', intro: 'y'};
    assert.match(applyProfile(E, CHARSET), /Job title and intro can't be empty/);
    assert.deepEqual([E.history.length, pendingItems(E)], [0, []]);
    // On the PLIM edition only the name is staged.
    const plim = ready('plim').E;
    plim.form = {name: 'Plim', title: '', intro: ''};
    assert.equal(applyProfile(plim, CHARSET), null);
    assert.deepEqual([plim.draft.name, plim.draft.title], ['Plim', '']);
  });
});

describe('the sync', () => {
  it('sends profile and picture as 1/2 then 2/2, with rising progress, and saves what was sent', async () => {
    const {E, d, api, seen, client} = ready();
    E.form = {name: 'Ada', title: '硬件工程师', intro: '探索'};
    applyProfile(E, CHARSET);
    stage(E, withFull(JPEG), 'picture');
    assert.equal(await syncEditor(E, d, CHARSET), true);

    assert.deepEqual(seen.steps, ['Profile 1/2', 'Full-screen picture 2/2']);
    assert.deepEqual(seen.progress, [0, 12, 25, 37, 49, 50, 62, 75, 87, 99, 100]);
    assert.deepEqual(client.sent, [
      ['sendConfig', {nickname: 'Ada', title: '硬件工程师', intro: '探索'}], ['sendFullscreen', [JPEG.length, false]]
    ]);
    assert.deepEqual(
        seen.toasts, [[
          'Synced to the device. When the full-screen picture shows, long-press the OK button on the device to exit.',
          false
        ]]);
    const [saved] = api.saves();
    assert.deepEqual(Object.keys(saved), ['sn', 'name', 'title', 'intro', 'fullscreen']);
    assert.deepEqual([...fromBase64(saved.fullscreen)], [...JPEG]);
    assert.deepEqual([E.transfer, E.history.length, pendingItems(E)], [null, 0, []]);
    // Nothing left to send: a second sync does nothing.
    assert.equal(await syncEditor(E, d, CHARSET), false);
  });

  it('keeps a failed picture pending and saves only the profile, in the draft and its history', async () => {
    const {E, d, api, seen} = ready('standard', {sendFullscreen: new WorkCardStatusError(TYPE_IMAGE, 0x17)});
    E.form = {name: 'Ada', title: '硬件工程师', intro: '探索'};
    applyProfile(E, CHARSET);
    stage(E, withFull(JPEG), 'picture');
    await syncEditor(E, d, CHARSET);
    assert.deepEqual(seen.toasts, [['Image failed: couldn\'t decode the image', true]]);
    assert.deepEqual(pendingItems(E), ['picture']);
    assert.deepEqual(
        E.history.map((h) => h.dirty),
        [{profile: false, avatar: false, picture: false}, {profile: false, avatar: false, picture: false}]);
    assert.deepEqual(api.saves(), [{sn: '5C0FFEE12345', name: 'Ada', title: '硬件工程师', intro: '探索'}]);
    assert.equal(E.phase, 'ready');
  });

  it('sends the PLIM edition\'s name and built-in avatar, and turns unavailable on status 0x18', async () => {
    const plim = ready('plim');
    plim.E.form = {name: 'Plim', title: '', intro: ''};
    applyProfile(plim.E, CHARSET);
    stage(plim.E, {plimAvatar: 'avatar-03'}, 'avatar');
    await syncEditor(plim.E, plim.d, CHARSET);
    assert.deepEqual(plim.client.sent, [['sendConfig', {name: 'Plim'}], ['sendPlimAvatar', 'avatar-03']]);
    assert.deepEqual(
        plim.api.saves(),
        [{sn: '5C0FFEE12345', name: 'Plim', title: '', intro: '探索 AI 的无限可能', plimAvatar: 'avatar-03'}]);
    assert.deepEqual(plim.seen.toasts, [['Synced to the device', false]]);

    const gone = ready('standard', {sendConfig: new WorkCardStatusError(TYPE_CONFIG, 0x18)});
    gone.E.form = {name: 'Ada', title: 'x', intro: 'y'};
    applyProfile(gone.E, CHARSET);
    stage(gone.E, withAvatar(PNG), 'avatar');
    await syncEditor(gone.E, gone.d, CHARSET);
    assert.equal(gone.E.phase, 'unavailable');
    assert.deepEqual(pendingItems(gone.E), ['profile', 'avatar']);
    assert.deepEqual(gone.client.sent, []);
    assert.deepEqual(gone.api.saves(), []);
  });

  it('refuses a staged profile the charset no longer takes, and anything while a send runs', async () => {
    const {E, d, seen, client} = ready();
    E.form = {name: 'Ada', title: '硬件工程师', intro: '探索'};
    applyProfile(E, null);
    await syncEditor(E, d, parseCharset('Adx'));
    assert.deepEqual(seen.toasts, [['Please fix your profile first', true]]);
    E.transfer = 'score';
    assert.equal(await syncEditor(E, d, CHARSET), false);
    assert.equal(await sendTune(E, d, false), false);
    assert.equal(await sendSettings(E, d), false);
    assert.equal(undo(E), false);
    assert.deepEqual(client.sent, []);
  });
});

describe('the tune and the settings', () => {
  it('sends the trimmed tune, clears with "a:" and saves an empty score', async () => {
    const {E, d, api, seen, client} = ready();
    E.score = '  solvenar:d=4,o=5,b=120:c,e,g,c6 \n';
    await sendTune(E, d, false);
    await sendTune(E, d, true);
    assert.deepEqual(client.sent, [['sendScore', 'solvenar:d=4,o=5,b=120:c,e,g,c6'], ['sendScore', 'a:']]);
    assert.deepEqual(
        api.saves(), [{sn: '5C0FFEE12345', score: 'solvenar:d=4,o=5,b=120:c,e,g,c6'}, {sn: '5C0FFEE12345', score: ''}]);
    assert.deepEqual(seen.toasts, [['Boot music sent', false], ['Boot music cleared', false]]);
    assert.equal(E.score, '');
    // Progress stops short of 100 while the tune is under way.
    assert.deepEqual(seen.progress, [0, 25, 50, 75, 99, 0, 25, 50, 75, 99]);

    E.score = 'x'.repeat(1025);
    await sendTune(E, d, false);
    assert.deepEqual(seen.toasts.at(-1), ['The score can\'t be empty or longer than 1024 bytes', true]);
    assert.equal(client.sent.length, 2);
  });

  it('sends "05" and "100" as numbers and saves them as typed; refuses -1, 1.5 and 101', async () => {
    const {E, d, api, seen, client} = ready();
    Object.assign(E, {sleep: '05', volume: '100'});
    await sendSettings(E, d);
    assert.deepEqual(client.sent, [['sendConfig', {sleep_min: 5, volume: 100}]]);
    assert.deepEqual(api.saves(), [{sn: '5C0FFEE12345', sleepMin: '05', volume: '100'}]);
    assert.deepEqual(seen.toasts, [['Settings saved', false]]);
    for (const [sleep, volume] of [['-1', '50'], ['1.5', '50'], ['5', '101']]) {
      Object.assign(E, {sleep, volume});
      await sendSettings(E, d);
      assert.deepEqual(
          seen.toasts.at(-1), ['Screen-off time must be a whole number of 0 or more, and volume 0–100', true]);
    }
    assert.equal(client.sent.length, 1);
  });

  it('shows a failure\'s message and saves nothing', async () => {
    const {E, d, api, seen} = ready('standard', {
      sendScore: new WorkCardStatusError(3, 0x13),
      sendConfig: new BleError('Timed out waiting for the device to confirm', 'timeout'),
    });
    await sendTune(E, d, false);
    await sendSettings(E, d);
    assert.deepEqual(seen.toasts, [
      ['Startup music failed: couldn\'t read the content', true], ['Timed out waiting for the device to confirm', true]
    ]);
    assert.deepEqual(
        [api.saves(), E.transfer, E.phase, E.score], [[], null, 'ready', 'solvenar:d=4,o=5,b=120:c,e,g,c6']);
  });
});
