// What the card can take: the characters its font draws, the lengths of its
// texts, the tune and the two settings, and the editor's defaults. Pure
// rules with their messages; the page and the send logic share them.

import './card-texts.js';

import {fromBase64, toBase64, utf8Length} from '../solvenar-ble/util.js';
import {LIMITS} from '../solvenar-ble/workcard.js';

import {t} from './i18n.js';

export const DEFAULTS = Object.freeze({
  name: 'Brenvik',
  plimName: 'PlimWork',
  title: '',
  intro: '探索 AI 的无限可能',
  tune: 'solvenar:d=4,o=5,b=120:c,e,g,c6',
  sleep: '5',
  volume: '50',
  plimAvatar: 'avatar-01',
});

export const PLIM_AVATARS = Object.freeze(
    ['avatar-01', 'avatar-02', 'avatar-03', 'avatar-04', 'avatar-05', 'avatar-06', 'avatar-07', 'avatar-08']);

// The card firmware decodes pictures of exactly these sizes.
export const TARGETS = Object.freeze({
  avatar: Object.freeze({width: 96, height: 156}),
  full: Object.freeze({width: 240, height: 320}),
});

// The card takes at most 124 KiB; below 28 KiB a picture is small enough to stop trying.
export const FULL_MAX_BYTES = 126976;
export const FULL_GOOD_BYTES = 28672;

// The clear command of the card's tune.
export const CLEAR_TUNE = 'a:';

// ---------------------------------------------------------------------------
// The device charset

// The code points of the charset file. Line breaks are never drawable, so a
// final newline added by an editor does not let them through.
export function parseCharset(text) {
  const set = new Set();
  for (const ch of String(text)) {
    if (ch !== '\n' && ch !== '\r') set.add(ch.codePointAt(0));
  }
  return set;
}

// The characters of `text` the card cannot draw, once each in order of first
// appearance; none when no charset is loaded.
export function badChars(text, charset) {
  if (!charset) return [];
  const seen = new Set();
  const out = [];
  for (const ch of String(text)) {
    if (charset.has(ch.codePointAt(0)) || seen.has(ch)) continue;
    seen.add(ch);
    out.push(ch);
  }
  return out;
}

// Characters that cannot be seen are named.
const CHAR_NAMES = {
  '\n': 'pp_char_lf',
  '\r': 'pp_char_lf',
  '\t': 'pp_char_tab',
  '\u200b': 'pp_char_zwsp',
  '\u00a0': 'pp_char_nbsp',
};

// Full-width punctuation with a plain form the card has.
export const REPLACEMENTS = Object.freeze({
  '，': ',',
  '？': '?',
  '：': ':',
  '；': ';',
  '“': '"',
  '”': '"',
  '‘': '\'',
  '’': '\'',
});

// The message for characters the card cannot draw, with the plain
// punctuation to use instead where there is one.
export function charsMessage(bad) {
  const sep = t('pp_char_sep');
  const names = [...new Set(bad.map((ch) => (CHAR_NAMES[ch] ? t(CHAR_NAMES[ch]) : ch)))];
  let msg = t('pp_chars_bad', names.join(sep));
  const swaps = bad.filter((ch) => REPLACEMENTS[ch]).map((ch) => `${ch} → ${REPLACEMENTS[ch]}`);
  if (swaps.length) msg += t('pp_chars_hint', swaps.join(sep));
  return msg;
}

// The character message for `text`, or null when the card can draw it all.
export function charProblem(text, charset) {
  const bad = badChars(text, charset);
  return bad.length ? charsMessage(bad) : null;
}

// ---------------------------------------------------------------------------
// Text fields

export function chars(text) {
  return [...String(text)].length;
}

// A field's counter on its trimmed text: {n, m, over, text}. The
// introduction counts characters but must also keep within its bytes.
export function fieldCount(field, text) {
  const v = String(text || '').trim();
  if (field === 'intro') {
    const n = chars(v);
    return {
      n,
      m: LIMITS.introChars,
      over: n > LIMITS.introChars || utf8Length(v) > LIMITS.introBytes,
      text: t('pp_chars', n, LIMITS.introChars),
    };
  }
  const m = field === 'title' ? LIMITS.titleBytes : LIMITS.nameBytes;
  const n = utf8Length(v);
  return {n, m, over: n > m, text: t('pp_bytes', n, m)};
}

// Why a profile cannot go to the card (the first problem's message), or
// null. The PLIM edition shows the name alone.
export function profileProblem({name = '', title = '', intro = ''}, plim, charset) {
  const n = String(name).trim();
  const badName = charProblem(n, charset);
  if (badName) return badName;
  if (!n || utf8Length(n) > LIMITS.nameBytes) return t('pp_name_long');
  if (plim) return null;
  const ti = String(title).trim();
  const it = String(intro).trim();
  const badText = charProblem(ti + it, charset);
  if (badText) return badText;
  if (!ti || !it || utf8Length(ti) > LIMITS.titleBytes || chars(it) > LIMITS.introChars ||
      utf8Length(it) > LIMITS.introBytes) {
    return t('pp_profile_bad');
  }
  return null;
}

// The tune to send: the trimmed field, or the clear command. Null when it
// cannot be sent.
export function tuneToSend(field, clear) {
  const text = clear ? CLEAR_TUNE : String(field || '').trim();
  if (!text || utf8Length(text) > LIMITS.scoreBytes) return null;
  return text;
}

const DIGITS = /^[0-9]+$/;

// The two settings as numbers, from the fields as typed: whole numbers
// written in digits only, the volume at most 100. Null when refused.
export function settingsValues(sleep, volume) {
  const s = String(sleep || '').trim();
  const v = String(volume || '').trim();
  if (!DIGITS.test(s) || !DIGITS.test(v)) return null;
  const sleepMin = Number(s);
  const vol = Number(v);
  if (!Number.isSafeInteger(sleepMin) || vol > LIMITS.volume) return null;
  return {sleepMin, volume: vol, sleepText: s, volumeText: v};
}

// ---------------------------------------------------------------------------
// Drafts and the saved card record

export function dataUrl(bytes, type) {
  if (!bytes || !bytes.length) return '';
  return `data:${type};base64,${toBase64(bytes)}`;
}

export function withAvatar(png) {
  return {avatarPng: png, avatarUrl: dataUrl(png, 'image/png')};
}

export function withFull(jpeg) {
  return {fullJpeg: jpeg, fullUrl: dataUrl(jpeg, 'image/jpeg')};
}

export function defaultDraft(plim) {
  return {
    name: plim ? DEFAULTS.plimName : DEFAULTS.name,
    title: DEFAULTS.title,
    intro: DEFAULTS.intro,
    plimAvatar: DEFAULTS.plimAvatar,
    avatarPng: null,
    avatarUrl: '',
    fullJpeg: null,
    fullUrl: '',
    dirty: {profile: false, avatar: false, picture: false},
  };
}

function text(v) {
  return typeof v === 'string' ? v : null;
}

function picture(b64) {
  if (typeof b64 !== 'string' || !b64) return null;
  try {
    const bytes = fromBase64(b64);
    return bytes.length ? bytes : null;
  } catch {
    return null;
  }
}

// The editor's starting point from a saved record (null for none): the
// draft, the settings fields and the tune field.
export function fromRecord(record, plim) {
  const draft = defaultDraft(plim);
  const out = {draft, sleep: DEFAULTS.sleep, volume: DEFAULTS.volume, score: DEFAULTS.tune};
  const r = record && typeof record === 'object' ? record : {};
  if (text(r.name) !== null) draft.name = r.name;
  // Title and introduction go together: half a profile is not restored.
  if (text(r.title) && text(r.intro)) {
    draft.title = r.title;
    draft.intro = r.intro;
  }
  if (PLIM_AVATARS.includes(r.plimAvatar)) draft.plimAvatar = r.plimAvatar;
  const png = picture(r.avatar);
  if (png) Object.assign(draft, withAvatar(png));
  const jpeg = picture(r.fullscreen);
  if (jpeg) Object.assign(draft, withFull(jpeg));
  if (text(r.sleepMin) !== null && text(r.volume) !== null) {
    out.sleep = r.sleepMin;
    out.volume = r.volume;
  }
  if (text(r.score) !== null) out.score = r.score;
  return out;
}
