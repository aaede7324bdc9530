// The card editor's record and what it does with the card: opening (connect,
// edition, the saved record), staged edits with undo, the sync of what is
// staged, and the tune and settings that are sent on their own. The page
// draws the record; this module changes it and calls the card through a
// work-card client and the program through `api`, both handed in.

import {toBase64} from '../solvenar-ble/util.js';
import {profileConfig, settingsConfig} from '../solvenar-ble/workcard.js';

import {charProblem, defaultDraft, DEFAULTS, fromRecord, profileProblem, settingsValues, tuneToSend} from './card-rules.js';
import {t} from './i18n.js';

export const PHASES = Object.freeze(['connecting', 'failed', 'unavailable', 'kovo', 'ready']);
export const ITEMS = Object.freeze(['profile', 'avatar', 'picture']);
const ITEM_TEXT = {
  profile: 'pp_profile',
  avatar: 'pp_avatar',
  picture: 'pp_full'
};

function formOf(draft) {
  return {name: draft.name, title: draft.title, intro: draft.intro};
}

export function newEditor(id, name) {
  const draft = defaultDraft(false);
  return {
    id,
    name,
    phase: 'connecting',
    error: '',
    missing: false,  // the failure means the card service is missing
    sn: '',
    product: 'unknown',
    client: null,
    conn: null,
    draft,
    history: [],
    form: formOf(draft),
    transfer: null,  // null, 'batch', 'score', 'clear' or 'settings'
    progress: 0,
    step: '',
    showFull: false,
    sleep: DEFAULTS.sleep,
    volume: DEFAULTS.volume,
    score: DEFAULTS.tune,
  };
}

export function isPlim(E) {
  return E.product === 'plim';
}

// The staged items not yet on the card, in sending order.
export function pendingItems(E) {
  return ITEMS.filter((k) => E.draft.dirty[k]);
}

export function itemText(item) {
  return t(ITEM_TEXT[item]);
}

// Stages `changes` as a new draft with `item` marked dirty; the draft it
// replaces goes on the history.
export function stage(E, changes, item) {
  E.history.push(E.draft);
  E.draft = {...E.draft, ...changes, dirty: {...E.draft.dirty, [item]: true}};
}

// Back to the draft before the last edit; not while a send runs.
export function undo(E) {
  if (E.transfer || !E.history.length) return false;
  E.draft = E.history.pop();
  E.form = formOf(E.draft);
  if (!E.draft.fullJpeg) E.showFull = false;
  return true;
}

// Stages the profile fields as typed; answers the message of a refusal, else null.
export function applyProfile(E, charset) {
  const plim = isPlim(E);
  const problem = profileProblem(E.form, plim, charset);
  if (problem) return problem;
  const f = E.form;
  const changes = plim ? {name: f.name.trim()} : {name: f.name.trim(), title: f.title.trim(), intro: f.intro.trim()};
  E.showFull = false;
  stage(E, changes, 'profile');
  return null;
}

// Whether a field as typed has characters the card cannot show: its message, or null.
export function fieldProblem(E, field, charset) {
  return charProblem(String(E.form[field] || '').trim(), charset);
}

// ---------------------------------------------------------------------------
// Opening

// Connects and fills the record (steps of opening): `d` gives
//   connect(id, mode)     the one Bluetooth connection, resolving to a conn
//   client(conn)          a work-card client over it
//   advertisedName(id)    the name the device was heard with
//   remember(entry)       keeps the device among the saved ones
//   api(path, body)       the program's API
//   close(conn)           closes a connection that failed
//   current()             false once this record is no longer the open editor
export async function openEditor(E, d) {
  let conn = null;
  try {
    conn = await d.connect(E.id, 'workcard');
    if (!d.current()) return;
    E.conn = conn;
    const client = d.client(conn);
    const identity = await client.connect(d.advertisedName(E.id));
    if (!d.current()) return;
    E.client = client;
    E.sn = identity.sn;
    d.remember({id: E.id, name: E.name, sn: identity.sn, mode: 'workcard'});

    E.product = await lookupProduct(d.api, E.sn);
    if (!d.current()) return;
    if (E.product === 'kovo') {
      E.phase = 'kovo';
      return;
    }
    const start = fromRecord(await loadRecord(d.api, E.sn), isPlim(E));
    if (!d.current()) return;
    E.draft = start.draft;
    E.form = formOf(start.draft);
    E.history = [];
    E.sleep = start.sleep;
    E.volume = start.volume;
    E.score = start.score;
    E.showFull = false;
    E.phase = 'ready';
  } catch (e) {
    if (conn) d.close(conn);
    if (!d.current()) return;
    E.conn = null;
    E.client = null;
    E.error = (e && e.message) || String(e);
    E.missing = !!e && e.code === 'workcard_missing';
    E.phase = e && e.workspaceUnavailable ? 'unavailable' : 'failed';
  }
}

const PRODUCTS = ['plim', 'kovo', 'standard', 'unknown'];

// The edition; a lookup that fails leaves it unknown (edited as the standard card).
async function lookupProduct(api, sn) {
  try {
    const answer = await api('solvenar/product', {sn});
    return answer && PRODUCTS.includes(answer.product) ? answer.product : 'unknown';
  } catch {
    return 'unknown';
  }
}

// The saved record, or null; a load that fails counts as none.
async function loadRecord(api, sn) {
  try {
    const answer = await api('solvenar/load', {sn});
    return answer && answer.record ? answer.record : null;
  } catch {
    return null;
  }
}

// What the program keeps is a convenience: a save that fails changes nothing here.
async function save(api, body) {
  try {
    await api('solvenar/save', body);
  } catch {
    // Ignored.
  }
}

// ---------------------------------------------------------------------------
// Sending

// `d` gives api(path, body), notify(message, isError) and changed() (the
// record moved on: redraw). Each send answers whether it ran.

export function canSync(E) {
  return E.phase === 'ready' && !!E.client && !E.transfer && pendingItems(E).length > 0;
}

export async function syncEditor(E, d, charset) {
  if (!canSync(E)) return false;
  const plim = isPlim(E);
  const draft = E.draft;
  if (draft.dirty.profile && profileProblem(draft, plim, charset)) {
    d.notify(t('pp_fix_first'), true);
    return false;
  }
  const items = pendingItems(E);
  const total = items.length;
  const sent = [];
  E.transfer = 'batch';
  E.progress = 0;
  const client = E.client;
  let result;
  try {
    for (let i = 0; i < total; i++) {
      const item = items[i];
      const onProgress = (f) => {
        E.progress = Math.max(E.progress, Math.floor(((i + Math.min(0.99, f)) / total) * 100));
        d.changed();
      };
      E.step = `${itemText(item)} ${i + 1}/${total}`;
      onProgress(0);
      if (item === 'profile') {
        await client.sendConfig(profileConfig(draft, plim), onProgress);
      } else if (item === 'avatar') {
        if (plim)
          await client.sendPlimAvatar(draft.plimAvatar);
        else
          await client.sendAvatar(draft.avatarPng, onProgress);
      } else {
        await client.sendFullscreen(draft.fullJpeg, plim, onProgress);
      }
      sent.push(item);
      E.progress = Math.floor((sent.length * 100) / total);
      d.changed();
    }
    E.history = [];
    result = [t(sent.includes('picture') ? 'pp_synced_full' : 'pp_synced'), false];
  } catch (e) {
    if (e && e.workspaceUnavailable) E.phase = 'unavailable';
    result = [(e && e.message) || String(e), true];
  }
  // What reached the card is no longer pending, in this draft or any earlier one.
  for (const dr of [E.draft, ...E.history]) {
    const dirty = {...dr.dirty};
    for (const item of sent) dirty[item] = false;
    dr.dirty = dirty;
  }
  E.transfer = null;
  E.step = '';
  E.progress = 0;
  // The page shows the outcome before it is said.
  d.changed();
  d.notify(...result);
  if (sent.length) await save(d.api, savedFields(E.sn, draft, sent, plim));
  return true;
}

// The card record's keys for what was sent.
function savedFields(sn, draft, sent, plim) {
  const body = {sn};
  if (sent.includes('profile')) Object.assign(body, {name: draft.name, title: draft.title, intro: draft.intro});
  if (sent.includes('avatar')) {
    if (plim)
      body.plimAvatar = draft.plimAvatar;
    else
      body.avatar = toBase64(draft.avatarPng);
  }
  if (sent.includes('picture')) body.fullscreen = toBase64(draft.fullJpeg);
  return body;
}

function canSend(E) {
  return E.phase === 'ready' && !!E.client && !E.transfer;
}

// Sends the tune field, or clears the card's tune.
export async function sendTune(E, d, clear) {
  if (!canSend(E)) return false;
  const tune = tuneToSend(E.score, clear);
  if (tune === null) {
    d.notify(t('pp_score_bad'), true);
    return false;
  }
  E.transfer = clear ? 'clear' : 'score';
  E.progress = 0;
  d.changed();
  let ok = false;
  try {
    await E.client.sendScore(tune, (f) => {
      E.progress = Math.min(99, Math.floor(f * 100));
      d.changed();
    });
    ok = true;
  } catch (e) {
    d.notify((e && e.message) || String(e), true);
  } finally {
    E.transfer = null;
    E.progress = 0;
  }
  if (!ok) {
    d.changed();
    return true;
  }
  if (clear) E.score = '';
  d.changed();
  d.notify(t(clear ? 'pp_music_cleared' : 'pp_music_sent'));
  await save(d.api, {sn: E.sn, score: clear ? '' : tune});
  return true;
}

// Sends the two settings as numbers; the record keeps them as typed.
export async function sendSettings(E, d) {
  if (!canSend(E)) return false;
  const v = settingsValues(E.sleep, E.volume);
  if (!v) {
    d.notify(t('pp_settings_bad'), true);
    return false;
  }
  E.transfer = 'settings';
  d.changed();
  let ok = false;
  try {
    await E.client.sendConfig(settingsConfig(v.sleepMin, v.volume));
    ok = true;
  } catch (e) {
    d.notify((e && e.message) || String(e), true);
  } finally {
    E.transfer = null;
  }
  d.changed();
  if (!ok) return true;
  d.notify(t('pp_settings_saved'));
  await save(d.api, {sn: E.sn, sleepMin: v.sleepText, volume: v.volumeText});
  return true;
}
