// The dialog frame in #modal-root. A page registers its modals by name and
// opens one by setting S.modal; while none is open, the dialog of the current
// route (an overlay, such as a play's page) takes the place.

import {$, applyWidths, esc} from './dom.js';
import {canFocus, findByKey, focusables, focusKey, keepFocus} from './focus.js';
import {t} from './i18n.js';
import {ICON} from './icons.js';
import {emit, S} from './state.js';
import {keepLogPlace, logPlace} from './task.js';

const modals = new Map();
const overlays = new Map();

// Registers a modal:
//   title(), body()   its heading and the markup of its body
//   closable()        false while it must stay open (default: always closable)
//   closing()         runs when it closes, before it is gone
//   drawn(root)       runs after its body was drawn
//   keepUnchanged     a redraw with the same markup keeps the elements as they are
export function registerModal(name, modal) {
  if (modals.has(name)) throw new Error(`modal "${name}" is registered twice`);
  modals.set(name, modal);
}

// Registers the dialog shown on `route` while no modal is open:
// render(route) gives its markup ('' for none), close() leaves it.
export function registerOverlay(route, overlay) {
  if (overlays.has(route)) throw new Error(`overlay of "${route}" is registered twice`);
  overlays.set(route, overlay);
}

let modalClosable = null;
let shownBody = null;  // the dialog body last drawn
let shownId = null;    // which dialog is on screen: 'modal:<name>', 'route:<hash>' or null

// Dialogs open above one another (an install started from a play's dialog);
// each entry keeps what had focus when it opened, to give focus back.
let stack = [];  // {id, opener: {el, key}}
let lastFocus = null;

// Remembers the element that has focus, so that a dialog opening after it
// knows its opener even when a redraw has replaced it meanwhile.
export function trackFocus(doc) {
  doc.addEventListener('focusin', (ev) => {
    if (ev.target && ev.target.tagName) lastFocus = {el: ev.target, key: focusKey(ev.target)};
  });
}

export function canClose() {
  const m = modals.get(S.modal);
  return !m || !m.closable || m.closable();
}

function shownDialog() {
  return $('#modal-root [role="dialog"]');
}

// The page behind an open dialog takes neither clicks nor focus.
function setInert(on) {
  for (const sel of ['.topbar', '#app']) {
    const el = $(sel);
    if (el) el.inert = on;
  }
  document.body.classList.toggle('modal-open', on);
}

function giveBack(opener, within) {
  const root = within || document;
  let el = opener && opener.el;
  if (!el || !el.isConnected || !canFocus(el) || (within && !within.contains(el)))
    el = opener ? findByKey(opener.key, root) : null;
  if (!el) el = within || $('#app');
  if (el) el.focus({preventScroll: !!within});
}

// After the frame changed from the dialog `from` to `to`: focus goes into a
// dialog that opened, back to the opener of one that closed.
function moveFocus(from, to) {
  if (from === to) return;
  const dialog = shownDialog();
  if (!to) {
    const first = stack[0];
    stack = [];
    giveBack(first && first.opener, null);
    return;
  }
  const i = stack.findIndex((e) => e.id === to);
  if (i >= 0 && i < stack.length - 1) {
    // Back to a dialog below: focus returns to what opened the one above it.
    const above = stack.splice(i + 1);
    giveBack(above[0].opener, dialog);
    return;
  }
  if (i < 0) stack.push({id: to, opener: lastFocus});
  if (dialog) dialog.focus();
}

// Draws `html` into the dialog root, keeping focus on the same element when
// the same dialog is redrawn.
function draw(root, id, html) {
  const from = shownId;
  if (from === id && id !== null) {
    keepFocus(() => {
      root.innerHTML = html;
    }, shownDialog);
  } else {
    root.innerHTML = html;
  }
  shownId = id;
  setInert(!!id);
  moveFocus(from, id);
}

export function renderModal() {
  const root = $('#modal-root');
  if (!root) return;
  modalClosable = null;
  if (!S.modal) {
    const overlay = overlays.get(S.route.name);
    const html = overlay ? overlay.render(S.route) : '';
    draw(root, html ? 'route:' + location.hash : null, html);
    applyWidths(root);
    return;
  }
  const m = modals.get(S.modal) || {title: () => '', body: () => ''};
  modalClosable = canClose();
  const log = logPlace($('#modal-body', root));
  const close = modalClosable ?
      `<button class="icon-btn" data-action="close-modal" aria-label="${esc(t('close'))}">${ICON.close}</button>` :
      '';
  draw(
      root, 'modal:' + S.modal,
      `<div class="overlay" data-action="overlay"><div class="dialog narrow" role="dialog" aria-modal="true" ` +
          `aria-labelledby="modal-title" tabindex="-1" id="dialog-${esc(S.modal)}">` +
          `<div class="dialog-head"><h2 id="modal-title">${esc(m.title())}</h2>${close}</div>` +
          `<div class="dialog-body" id="modal-body">${(shownBody = m.body())}</div></div></div>`);
  applyWidths(root);
  keepLogPlace($('#modal-body', root), log);
  if (m.drawn) m.drawn(root);
}

// Tab and Shift+Tab go round inside an open dialog.
export function trapTab(ev) {
  const dialog = shownDialog();
  if (!dialog) return;
  const items = focusables(dialog);
  const active = document.activeElement;
  let next = null;
  if (!items.length)
    next = dialog;
  else if (!dialog.contains(active))
    next = ev.shiftKey ? items[items.length - 1] : items[0];
  else if (ev.shiftKey && (active === items[0] || active === dialog))
    next = items[items.length - 1];
  else if (!ev.shiftKey && active === items[items.length - 1])
    next = items[0];
  if (!next) return;
  ev.preventDefault();
  next.focus();
}

// Redraws the open modal's body; the whole frame when its close button comes or goes.
export function updateModal() {
  if (!S.modal) return;
  const body = $('#modal-body');
  const m = modals.get(S.modal);
  if (!body || !m || canClose() !== modalClosable) {
    renderModal();
    return;
  }
  const html = m.body();
  if (m.keepUnchanged && html === shownBody) return;
  const root = $('#modal-root');
  const log = logPlace($('#modal-body', root));
  keepFocus(() => {
    body.innerHTML = html;
  }, shownDialog);
  shownBody = html;
  applyWidths(body);
  keepLogPlace($('#modal-body', root), log);
  if (m.drawn) m.drawn(root);
}

export function openModal(name) {
  S.modal = name;
  renderModal();
}

export function closeModal() {
  if (!S.modal) return;
  if (!canClose()) return;
  const name = S.modal;
  const m = modals.get(name);
  if (m && m.closing) m.closing();
  S.modal = null;
  renderModal();
  emit('modal-closed', name);
}

// Escape and a click beside the dialog: close the modal if it may close,
// else leave the route's dialog.
export function dismiss() {
  if (S.modal) {
    closeModal();
    return;
  }
  const overlay = overlays.get(S.route.name);
  if (overlay) overlay.close();
}
