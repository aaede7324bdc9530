// The card editor ("#/device/solvenar?id="): what the card firmware shows
// (profile, avatar, full-screen picture, boot tune, two settings), staged
// here with a live preview and undo, then sent to the card in one sync. It
// lives beside the Bluetooth device pages, whose one connection it uses.

import {registerActions, registerFields} from '../lib/actions.js';
import {api, ApiError} from '../lib/api.js';
import {advertisedName, BL, bleConnect, bleDisconnect, bleLibrary, bleRender, bleReplace, nearbyLabel, onBleDrop, onBleLost, registerBleDevicePage, registerBleView, rememberDevice} from '../lib/ble-session.js';
import {clampZoom, cropFigures, dragBy, drawCrop, keyCrop, newCrop, SHOWN_SCALE, wheelZoom, ZOOM_MAX, ZOOM_MIN, ZOOM_STEP} from '../lib/card-crop.js';
import {applyProfile, canSync, fieldProblem, isPlim, itemText, newEditor, openEditor, pendingItems, sendSettings, sendTune, stage, syncEditor, undo} from '../lib/card-editor.js';
import {encodeFullscreen, TooBigError} from '../lib/card-jpeg.js';
import {encodeAvatarPng} from '../lib/card-png.js';
import {fieldCount, parseCharset, PLIM_AVATARS, TARGETS, withAvatar, withFull} from '../lib/card-rules.js';
import {$, esc, progressBar, toast} from '../lib/dom.js';
import {errText, t} from '../lib/i18n.js';
import {ICON} from '../lib/icons.js';
import {announce} from '../lib/live.js';
import {closeModal, openModal, registerModal, updateModal} from '../lib/modal.js';
import {S} from '../lib/state.js';
import {fromBase64, utf8Length} from '../solvenar-ble/util.js';
import {LIMITS, WorkCardClient} from '../solvenar-ble/workcard.js';

const AVATAR_DIR = '/solvenar/plim-avatars/';
const CHARSET_URL = '/solvenar/charset.txt';

// The editor record (one, for the open device) and the crop dialog live in
// the Bluetooth session's record: BL.card, BL.crop and BL.charset.
let container = null;  // where the page was drawn last

// ---------------------------------------------------------------------------
// The device charset, read once; null until it is read, and when it could
// not be read (no check is made then).

let charsetAsked = false;

function loadCharset() {
  if (charsetAsked) return;
  charsetAsked = true;
  fetch(CHARSET_URL)
      .then((res) => (res.ok ? res.text() : Promise.reject(new Error(res.statusText))))
      .then((text) => parseCharset(text), () => null)
      .then((set) => {
        BL.charset = set;
        redraw();
      });
}

function charset() {
  return BL.charset || null;
}

// ---------------------------------------------------------------------------
// Opening and the connection

function startEditor(id) {
  const E = newEditor(id, advertisedName(id) || 'AI Solvenar');
  BL.card = E;
  loadCharset();
  openEditor(E, {
    connect: (devId, mode) => bleConnect(devId, mode),
    client: (conn) => new WorkCardClient(conn),
    advertisedName,
    remember: rememberDevice,
    api,
    close: (conn) => {
      if (BL.conn === conn)
        bleDisconnect();
      else
        conn.close();
    },
    current: () => BL.card === E,
  }).then(redraw);
  return E;
}

// A closed or lost link ends a ready editor: what it shows can no longer be sent.
function linkGone(conn) {
  const E = BL.card;
  if (!E || E.conn !== conn) return;
  E.conn = null;
  E.client = null;
  if (E.phase === 'ready') {
    E.phase = 'failed';
    E.error = t('err_ble_disconnected');
    E.missing = false;
  }
}
onBleDrop(linkGone);
onBleLost(linkGone);

// Hands the record to the send logic: redraw on every change, toasts for results.
function sender() {
  return {
    api,
    notify: (msg, isError) => toast(msg, isError),
    changed: () => {
      const E = BL.card;
      if (E && E.transfer) announce.progress(progressText(E));
      redraw();
    },
  };
}

function progressText(E) {
  if (E.transfer === 'batch') return `${t('pp_sending', E.step)} ${E.progress}%`;
  if (E.transfer === 'clear') return t('pp_clearing');
  if (E.transfer === 'settings') return t('pp_saving');
  return t('pp_sending_p', E.progress);
}

// ---------------------------------------------------------------------------
// Drawing

// The page is drawn again where it is shown; elsewhere it waits for its next visit.
function redraw() {
  if (container && container.isConnected && BL.card) {
    bleReplace(container, pageHtml(BL.card));
  } else if (S.route.name === 'device' && S.route.id === 'solvenar') {
    bleRender();
  }
}

const restoreLink = () =>
    `<a class="btn ghost" href="#/tools/restore">${ICON.usb}<span>${esc(t('pp_restore_usb'))}</span></a>`;
const reconnectButton = () =>
    `<button class="btn primary" data-action="pp-reconnect" id="pp-reconnect">${esc(t('pp_reconnect'))}</button>`;

// Under the Bluetooth page's back link and the device's name.
function head(E) {
  const sn = E.sn ? `<span class="mono muted">${esc(t('pp_sn', E.sn))}</span>` : '';
  const plim = isPlim(E) && E.phase === 'ready' ? `<span class="status-pill plim">${esc(t('pp_plim'))}</span>` : '';
  const slogan = E.phase === 'ready' ? `<p class="muted card-slogan">${esc(t('pp_slogan'))}</p>` : '';
  return `<p class="lead card-lead"><span>${esc(t('pp_title'))}</span>${sn}${plim}</p>${slogan}`;
}

function stateBody(E) {
  switch (E.phase) {
    case 'connecting':
      return `<section class="panel card-state" role="status"><p><span class="spinner" aria-hidden="true"></span>${
          esc(t('pp_connecting', E.name))}</p><p class="muted">${esc(t('pp_keep'))}</p></section>`;
    case 'failed':
      if (E.missing) {
        return `<section class="panel card-state" role="alert"><h2 class="panel-title">${esc(t('pp_missing'))}</h2>` +
            `<p class="muted">${esc(t('pp_missing_sub'))}</p><div class="actions start">${reconnectButton()}${
                   restoreLink()}</div></section>`;
      }
      return `<section class="panel card-state" role="alert"><h2 class="panel-title">${esc(t('pp_failed'))}</h2>` +
          `<p class="notice red">${esc(E.error)}</p><div class="actions start">${reconnectButton()}</div></section>`;
    case 'unavailable':
      return `<section class="panel card-state" role="alert"><h2 class="panel-title">${esc(t('pp_unavailable'))}</h2>` +
          `<p class="muted">${esc(t('pp_unavailable_sub'))}</p><div class="actions start">${restoreLink()}${
                 reconnectButton()}</div></section>`;
    case 'kovo':
      return `<section class="panel card-state" role="status"><h2 class="panel-title">${esc(t('pp_kovo'))}</h2>` +
          `<p class="muted">${esc(t('pp_kovo_sub'))}</p></section>`;
  }
  return editorBody(E);
}

function pageHtml(E) {
  return `<div class="card-editor" id="card-page">${head(E)}${stateBody(E)}</div>`;
}

// The card as it will look: avatar, name, title and introduction; or the
// full-screen picture alone.
function preview(E) {
  const d = E.draft;
  const plim = isPlim(E);
  if (E.showFull && d.fullUrl) {
    return `<div class="card-screen full"><img src="${esc(d.fullUrl)}" alt="${
        esc(t('pp_full'))}" id="pp-preview-full"></div>`;
  }
  const src = plim ? AVATAR_DIR + d.plimAvatar + '.svg' : d.avatarUrl;
  const avatar = src ?
      `<img class="card-avatar" src="${esc(src)}" alt="${esc(t('pp_avatar'))}" id="pp-preview-avatar">` :
      `<span class="card-avatar empty" aria-hidden="true"></span>`;
  const texts = plim ? '' :
                       `<p class="card-job" id="pp-preview-title">${
                           esc(d.title)}</p><p class="card-intro" id="pp-preview-intro">${esc(d.intro)}</p>`;
  return `<div class="card-screen">${avatar}<div class="card-text"><p class="card-name" id="pp-preview-name">${
      esc(d.name)}</p>${texts}</div><p class="card-caption">AI SOLVENAR</p></div>`;
}

function syncBox(E) {
  const items = pendingItems(E);
  const busy = !!E.transfer;
  let html = '';
  if (E.transfer === 'batch') {
    html += `<div class="card-progress" id="pp-progress"><p>${esc(t('pp_sending', E.step))} <b>${E.progress}%</b></p>${
        progressBar({id: 'pp-bar', label: t('pp_progress'), percent: E.progress})}</div>`;
  }
  if (items.length) {
    html +=
        `<p class="card-pending" id="pp-pending">${esc(t('pp_changed'))}: ${esc(items.map(itemText).join(' · '))}</p>`;
  } else {
    html += `<p class="muted card-pending" id="pp-none">${esc(t('pp_none'))}</p>`;
  }
  const label = items.length ? t('pp_pending', items.length) : t('pp_sync');
  html +=
      `<div class="actions start"><button class="btn primary" data-action="pp-sync" id="pp-sync"${
          canSync(E) ? '' : ' disabled'}${items.length ? '' : ' aria-describedby="pp-none"'}>${esc(label)}</button>` +
      `<button class="btn ghost" data-action="pp-undo" id="pp-undo"${busy || !E.history.length ? ' disabled' : ''}>${
          esc(t('pp_undo'))}</button></div>`;
  return html;
}

function previewPanel(E) {
  const toggle = E.draft.fullUrl ?
      `<button class="btn ghost small" data-action="pp-toggle-full" id="pp-toggle-full" aria-pressed="${
          E.showFull ? 'true' : 'false'}">${esc(t(E.showFull ? 'pp_show_card' : 'pp_show_full'))}</button>` :
      '';
  return `<section class="panel card-preview" aria-labelledby="pp-preview-title-h"><div class="card-preview-head">` +
      `<h2 class="panel-title" id="pp-preview-title-h">${esc(t('pp_preview'))}</h2>${toggle}</div>` +
      `${preview(E)}<div class="card-sync">${syncBox(E)}</div></section>`;
}

// A text field with its counter and its character warning, both said with the field.
function textField(E, field, label, placeholder) {
  const c = fieldCount(field, E.form[field]);
  const warn = fieldProblem(E, field, charset()) || '';
  return `<div class="card-field"><label class="label" for="pp-${field}">${esc(t(label))}</label>` +
      `<input class="field" id="pp-${field}" data-field="${field}" value="${esc(E.form[field])}" placeholder="${
             esc(t(placeholder))}" autocomplete="off" aria-describedby="pp-${field}-count pp-${field}-warn"${
             c.over || warn ? ' aria-invalid="true"' : ''}>` +
      `<p class="card-count${c.over ? ' over' : ''}" id="pp-${field}-count">${esc(c.text)}</p>` +
      `<p class="field-error" id="pp-${field}-warn" aria-live="polite"${warn ? '' : ' hidden'}>${esc(warn)}</p></div>`;
}

function disabledIf(on) {
  return on ? ' disabled' : '';
}

function profilePanel(E) {
  const plim = isPlim(E);
  const busy = !!E.transfer;
  const fields = textField(E, 'name', 'pp_name', 'pp_name_ph') +
      (plim ? '' : textField(E, 'title', 'pp_job', 'pp_job_ph') + textField(E, 'intro', 'pp_intro', 'pp_intro_ph'));
  return `<section class="panel" aria-labelledby="pp-profile-h"><h2 class="panel-title" id="pp-profile-h">${
             esc(t('pp_profile'))}</h2><p class="muted panel-sub">${
             esc(t(plim ? 'pp_profile_plim' : 'pp_profile_sub'))}</p>` +
      `${fields}<div class="actions start"><button class="btn" data-action="pp-apply" id="pp-apply"${
             disabledIf(busy)}>${esc(t('pp_apply'))}</button></div></section>`;
}

function pickButton(E, kind, have) {
  const key = have ? (kind === 'avatar' ? 'pp_pick_again_avatar' : 'pp_pick_again_full') :
                     (kind === 'avatar' ? 'pp_pick_avatar' : 'pp_pick_full');
  return `<button class="btn" data-action="pp-pick" data-kind="${kind}" id="pp-pick-${kind}" aria-label="${
      esc(t(key))}"${disabledIf(!!E.transfer)}>${esc(t(have ? 'pp_pick_again' : 'pp_pick'))}</button>`;
}

function avatarPanel(E) {
  const d = E.draft;
  if (isPlim(E)) {
    const choices = PLIM_AVATARS.map((name, i) => {
      const on = d.plimAvatar === name;
      return `<button class="plim-avatar${on ? ' on' : ''}" data-action="pp-plim" data-key="${name}" aria-pressed="${
                 on ? 'true' : 'false'}" aria-label="${esc(t('pp_plim_n', i + 1))}"${disabledIf(!!E.transfer)}>` +
          `<img src="${AVATAR_DIR}${name}.svg" alt="" width="48" height="78"></button>`;
    });
    return `<section class="panel" aria-labelledby="pp-avatar-h"><h2 class="panel-title" id="pp-avatar-h">${
               esc(t('pp_avatar'))}</h2><p class="muted panel-sub">${esc(t('pp_avatar_plim'))}</p>` +
        `<div class="plim-avatars" role="group" aria-labelledby="pp-avatar-h">${choices.join('')}</div></section>`;
  }
  const thumb =
      d.avatarUrl ? `<img class="pick-thumb avatar" src="${esc(d.avatarUrl)}" alt="${esc(t('pp_avatar'))}">` : '';
  return `<section class="panel" aria-labelledby="pp-avatar-h"><h2 class="panel-title" id="pp-avatar-h">${
             esc(t('pp_avatar'))}</h2><p class="muted panel-sub">${esc(t('pp_avatar_sub'))}</p>` +
      `<div class="pick-row">${thumb}${pickButton(E, 'avatar', !!d.avatarUrl)}</div></section>`;
}

function fullPanel(E) {
  const d = E.draft;
  const thumb = d.fullUrl ? `<img class="pick-thumb full" src="${esc(d.fullUrl)}" alt="${esc(t('pp_full'))}">` : '';
  return `<section class="panel" aria-labelledby="pp-full-h"><h2 class="panel-title" id="pp-full-h">${
             esc(t('pp_full'))}</h2><p class="muted panel-sub">${esc(t('pp_full_sub'))}</p>` +
      `<div class="pick-row">${thumb}${pickButton(E, 'full', !!d.fullUrl)}</div></section>`;
}

function sendState(E, kinds) {
  if (!kinds.includes(E.transfer)) return '';
  return `<p class="card-busy" id="pp-${E.transfer}-state">${esc(progressText(E))}</p>`;
}

function musicPanel(E) {
  const busy = !!E.transfer;
  const n = utf8Length(String(E.score || '').trim());
  const over = n > LIMITS.scoreBytes;
  return `<section class="panel" aria-labelledby="pp-music-h"><h2 class="panel-title" id="pp-music-h">${
             esc(t('pp_music'))}</h2><p class="muted panel-sub">${esc(t('pp_music_sub'))}</p>` +
      `<label class="label" for="pp-score">${esc(t('pp_music'))}</label>` +
      `<textarea class="field area mono" id="pp-score" rows="3" spellcheck="false" aria-describedby="pp-score-count pp-score-fmt">${
             esc(E.score)}</textarea>` +
      `<p class="card-count${over ? ' over' : ''}" id="pp-score-count">${
             esc(t('pp_bytes', n, LIMITS.scoreBytes))}</p>` +
      `<p class="muted small" id="pp-score-fmt">${esc(t('pp_score_fmt'))}</p>${sendState(E, ['score', 'clear'])}` +
      `<div class="actions start"><button class="btn" data-action="pp-score" id="pp-score-send"${disabledIf(busy)}>${
             esc(t('pp_send'))}</button><button class="btn ghost" data-action="pp-score-clear" id="pp-score-clear"${
             disabledIf(busy)}>${esc(t('pp_clear'))}</button></div></section>`;
}

function settingsPanel(E) {
  const busy = !!E.transfer;
  const num = (id, value, label, hint) =>
      `<div class="card-field"><label class="label" for="${id}">${esc(t(label))}</label>` +
      `<input class="field" id="${id}" inputmode="numeric" value="${esc(value)}" aria-describedby="${id}-hint">` +
      `<p class="muted small" id="${id}-hint">${esc(t(hint))}</p></div>`;
  return `<section class="panel" aria-labelledby="pp-settings-h"><h2 class="panel-title" id="pp-settings-h">${
             esc(t('pp_settings'))}</h2><p class="muted panel-sub">${esc(t('pp_settings_sub'))}</p>` +
      `<div class="card-two">${num('pp-sleep', E.sleep, 'pp_sleep', 'pp_sleep_hint')}${
             num('pp-volume', E.volume, 'pp_volume', 'pp_volume_hint')}</div>${sendState(E, ['settings'])}` +
      `<div class="actions start"><button class="btn" data-action="pp-settings" id="pp-settings-save"${
             disabledIf(busy)}>${esc(t('pp_save'))}</button></div></section>`;
}

function editorBody(E) {
  return `<div class="card-grid"><div class="card-side">${previewPanel(E)}</div><div class="card-forms">${
      profilePanel(E)}${avatarPanel(E)}${fullPanel(E)}<p class="notice card-separate">${esc(t('pp_separate'))}</p>${
      musicPanel(E)}${settingsPanel(E)}</div></div>`;
}

function renderCard(id, el) {
  container = el;
  let E = BL.card && BL.card.id === id ? BL.card : null;
  // The Bluetooth library announces itself once loaded; the page is drawn again then.
  if (!E && bleLibrary()) E = startEditor(id);
  bleReplace(el, pageHtml(E || newEditor(id, advertisedName(id) || 'AI Solvenar')));
}

// ---------------------------------------------------------------------------
// Typing: counters and warnings follow at once, without a redraw

function onText(el) {
  const E = BL.card;
  if (!E) return;
  const field = el.dataset.field;
  E.form[field] = el.value;
  const c = fieldCount(field, el.value);
  const count = $(`#pp-${field}-count`);
  if (count) {
    count.textContent = c.text;
    count.classList.toggle('over', c.over);
  }
  const warn = fieldProblem(E, field, charset());
  const w = $(`#pp-${field}-warn`);
  if (w && w.textContent !== (warn || '')) {
    w.textContent = warn || '';
    w.hidden = !warn;
  }
  el.setAttribute('aria-invalid', c.over || warn ? 'true' : 'false');
}

registerFields('input', {
  '#pp-name': onText,
  '#pp-title': onText,
  '#pp-intro': onText,
  '#pp-score'(el) {
    const E = BL.card;
    if (!E) return;
    E.score = el.value;
    const n = utf8Length(el.value.trim());
    const count = $('#pp-score-count');
    if (count) {
      count.textContent = t('pp_bytes', n, LIMITS.scoreBytes);
      count.classList.toggle('over', n > LIMITS.scoreBytes);
    }
  },
  '#pp-sleep'(el) {
    if (BL.card) BL.card.sleep = el.value;
  },
  '#pp-volume'(el) {
    if (BL.card) BL.card.volume = el.value;
  },
  '#pp-zoom'(el) {
    const c = BL.crop;
    if (!c) return;
    c.crop = {...c.crop, zoom: clampZoom(el.value)};
    paintCrop(false);
  },
});

// ---------------------------------------------------------------------------
// Pictures: picking, the crop dialog, accepting the crop

// The bytes of a picture the user picks: the program's file dialog in the
// desktop window, a file input in a plain browser. Null when cancelled.
async function pickBytes() {
  if (S.server && S.server.native) {
    const answer = await api('image/choose', {});
    return answer && answer.data ? fromBase64(answer.data) : null;
  }
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = 'image/*';
    input.addEventListener('change', () => {
      const file = input.files && input.files[0];
      resolve(file ? file.arrayBuffer().then((b) => new Uint8Array(b)) : null);
    });
    input.addEventListener('cancel', () => resolve(null));
    input.click();
  });
}

// A refusal of the program's picker says why; a picture the browser cannot
// decode is simply unreadable.
function pickFailure(e) {
  if (!(e instanceof ApiError)) return t('pp_img_bad');
  if (e.code && e.code !== 'other' && e.code !== 'no_picker')
    return errText(e.code, `${t('pp_img_bad')}: ${e.message}`);
  return `${t('pp_img_bad')}: ${e.message}`;
}

async function pick(kind) {
  const E = BL.card;
  if (!E || E.transfer) return;
  let bitmap;
  try {
    const bytes = await pickBytes();
    if (!bytes) return;
    bitmap = await createImageBitmap(new Blob([bytes]));
  } catch (e) {
    toast(pickFailure(e), true);
    return;
  }
  if (BL.crop && BL.crop.bitmap) BL.crop.bitmap.close();
  BL.crop = {kind, bitmap, crop: newCrop(), error: '', busy: false};
  openModal('crop');
}

function cropSize(kind) {
  return TARGETS[kind === 'avatar' ? 'avatar' : 'full'];
}

function cropBody() {
  const c = BL.crop;
  if (!c) return '';
  const {width, height} = cropSize(c.kind);
  const shown = SHOWN_SCALE[c.kind === 'avatar' ? 'avatar' : 'full'];
  const f = cropFigures(c.crop);
  const err = c.error ? `<p class="notice red" role="alert" id="pp-crop-error">${esc(c.error)}</p>` : '';
  return `<p class="muted" id="pp-crop-hint">${esc(t('pp_crop_hint'))}</p>` +
      `<div class="crop-stage"><canvas id="pp-crop-canvas" class="crop-canvas ${c.kind}" width="${width * 2}" height="${
             height *
             2}" data-w="${width * shown}" data-h="${height * shown}" tabindex="0" role="application" aria-label="${
             esc(t('pp_crop_area', width, height))}" aria-describedby="pp-crop-hint"></canvas></div>` +
      `<label class="label" for="pp-zoom">${esc(t('pp_zoom'))}</label>` +
      `<input type="range" class="crop-zoom" id="pp-zoom" min="${ZOOM_MIN}" max="${ZOOM_MAX}" step="${
             ZOOM_STEP}" value="${c.crop.zoom}" aria-valuetext="${f.zoom}%">${err}` +
      `<div class="actions"><button class="btn ghost" data-action="close-modal" id="pp-crop-cancel">${
             esc(t('cancel'))}</button><button class="btn primary" data-action="crop-use" id="pp-crop-use"${
             disabledIf(c.busy || !!(BL.card && BL.card.transfer))}>${esc(t('pp_use'))}</button></div>`;
}

// Paints the dialog's canvas from the crop; `say` announces where the picture is.
function paintCrop(say) {
  const c = BL.crop;
  const canvas = $('#pp-crop-canvas');
  if (!c || !canvas) return;
  const ctx = canvas.getContext('2d');
  drawCrop(ctx, c.bitmap, canvas.width, canvas.height, c.crop);
  const f = cropFigures(c.crop);
  const zoom = $('#pp-zoom');
  if (zoom) {
    zoom.value = String(c.crop.zoom);
    zoom.setAttribute('aria-valuetext', `${f.zoom}%`);
  }
  if (say) announce.status(t('pp_crop_state', f.zoom, f.x, f.y));
}

// The canvas's events are bound each time the dialog body is drawn anew.
function bindCrop(root) {
  const canvas = $('#pp-crop-canvas', root);
  if (!canvas || canvas.dataset.bound) return;
  canvas.dataset.bound = '1';
  // Its shown size comes from data attributes: the security policy forbids inline styles.
  canvas.style.width = canvas.dataset.w + 'px';
  canvas.style.height = canvas.dataset.h + 'px';
  let drag = null;
  canvas.addEventListener('pointerdown', (ev) => {
    drag = {x: ev.clientX, y: ev.clientY};
    canvas.setPointerCapture(ev.pointerId);
  });
  canvas.addEventListener('pointermove', (ev) => {
    const c = BL.crop;
    if (!drag || !c) return;
    const r = canvas.getBoundingClientRect();
    c.crop = dragBy(c.crop, ev.clientX - drag.x, ev.clientY - drag.y, r.width, r.height);
    drag = {x: ev.clientX, y: ev.clientY};
    paintCrop(false);
  });
  const end = () => {
    drag = null;
  };
  canvas.addEventListener('pointerup', end);
  canvas.addEventListener('pointercancel', end);
  canvas.addEventListener('wheel', (ev) => {
    const c = BL.crop;
    if (!c) return;
    ev.preventDefault();
    c.crop = wheelZoom(c.crop, ev.deltaY);
    paintCrop(false);
  }, {passive: false});
  canvas.addEventListener('keydown', (ev) => {
    const c = BL.crop;
    if (!c || ev.ctrlKey || ev.metaKey || ev.altKey) return;
    const next = keyCrop(c.crop, ev.key, ev.shiftKey);
    if (!next) return;
    ev.preventDefault();
    c.crop = next;
    paintCrop(true);
  });
  paintCrop(false);
}

function canvasPixels(kind) {
  const c = BL.crop;
  const {width, height} = cropSize(kind);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  drawCrop(ctx, c.bitmap, width, height, c.crop);
  return {canvas, ctx, width, height};
}

function jpegAt(canvas) {
  return (quality) => new Promise((resolve, reject) => {
           canvas.toBlob((blob) => {
             if (!blob) {
               reject(new Error('no picture'));
               return;
             }
             blob.arrayBuffer().then((b) => resolve(new Uint8Array(b)), reject);
           }, 'image/jpeg', quality);
         });
}

async function useCrop() {
  const E = BL.card;
  const c = BL.crop;
  if (!c || c.busy) return;
  // The link went while the dialog was open: there is nothing to stage into.
  if (!E || E.phase !== 'ready') {
    closeModal();
    return;
  }
  if (E.transfer) return;
  c.busy = true;
  c.error = '';
  updateModal();
  try {
    const {canvas, ctx, width, height} = canvasPixels(c.kind);
    if (c.kind === 'avatar') {
      const png = encodeAvatarPng(ctx.getImageData(0, 0, width, height).data, width, height);
      stage(E, withAvatar(png), 'avatar');
      E.showFull = false;
    } else {
      const jpeg = await encodeFullscreen(jpegAt(canvas));
      stage(E, withFull(jpeg), 'picture');
      E.showFull = true;
    }
  } catch (e) {
    c.busy = false;
    c.error = e instanceof TooBigError ? t('pp_img_big') : `${t('pp_img_bad')}: ${(e && e.message) || e}`;
    updateModal();
    return;
  }
  c.busy = false;
  closeModal();
  staged();
}

function releaseCrop() {
  if (BL.crop && BL.crop.bitmap) BL.crop.bitmap.close();
  BL.crop = null;
}

registerModal('crop', {
  title: () => t('pp_crop'),
  body: cropBody,
  closing: releaseCrop,
  drawn: (root) => bindCrop(root),
  keepUnchanged: true,
});

// ---------------------------------------------------------------------------
// Actions

function staged() {
  toast(t('pp_preview_updated'));
  redraw();
}

function readyEditor() {
  const E = BL.card;
  return E && E.phase === 'ready' ? E : null;
}

registerActions({
  'pp-reconnect'() {
    const E = BL.card;
    if (!E || E.phase === 'connecting' || E.transfer) return;
    startEditor(E.id);
    redraw();
  },
  'pp-apply'() {
    const E = readyEditor();
    if (!E || E.transfer) return;
    const problem = applyProfile(E, charset());
    if (problem) {
      toast(problem, true);
      return;
    }
    staged();
  },
  'pp-plim'(el) {
    const E = readyEditor();
    if (!E || E.transfer || !isPlim(E) || !PLIM_AVATARS.includes(el.dataset.key)) return;
    stage(E, {plimAvatar: el.dataset.key}, 'avatar');
    E.showFull = false;
    staged();
  },
  'pp-pick'(el) {
    if (readyEditor()) pick(el.dataset.kind === 'avatar' ? 'avatar' : 'full');
  },
  'pp-toggle-full'() {
    const E = readyEditor();
    if (!E || !E.draft.fullUrl) return;
    E.showFull = !E.showFull;
    redraw();
  },
  'pp-sync'() {
    const E = readyEditor();
    if (E) return syncEditor(E, sender(), charset());
  },
  'pp-undo'() {
    const E = readyEditor();
    if (E && undo(E)) redraw();
  },
  'pp-score'() {
    const E = readyEditor();
    if (E) return sendTune(E, sender(), false);
  },
  'pp-score-clear'() {
    const E = readyEditor();
    if (E) return sendTune(E, sender(), true);
  },
  'pp-settings'() {
    const E = readyEditor();
    if (E) return sendSettings(E, sender());
  },
  'crop-use'() {
    useCrop();
  },
});

// The card's page under the Device tab: its title, and the editor drawn
// into the box under it, by the editor itself.
function drawCardPage(id) {
  const box = $('#ble-card-body');
  if (box) renderCard(id, box);
}

registerBleDevicePage('device/solvenar', {
  body: (id) => `<h1 class="tool-title">${esc(nearbyLabel(id))}</h1><div id="ble-card-body"></div>`,
  mounted: drawCardPage,
  refresh: drawCardPage,
});

// A redraw of the frame draws the crop dialog's canvas anew.
registerBleView({
  drawn() {
    if (S.modal === 'crop') bindCrop($('#modal-root'));
  },
});
