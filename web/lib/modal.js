// The dialog frame in #modal-root. A page registers its modals by name and
// opens one by setting S.modal; while none is open, the dialog of the current
// route (an overlay, such as a play's page) takes the place.

import {$, applyWidths, esc} from './dom.js';
import {t} from './i18n.js';
import {ICON} from './icons.js';
import {emit, S} from './state.js';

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

export function canClose() {
  const m = modals.get(S.modal);
  return !m || !m.closable || m.closable();
}

export function renderModal() {
  const root = $('#modal-root');
  if (!root) return;
  modalClosable = null;
  if (!S.modal) {
    const overlay = overlays.get(S.route.name);
    const html = overlay ? overlay.render(S.route) : '';
    root.innerHTML = html;
    document.body.classList.toggle('modal-open', !!html);
    applyWidths(root);
    return;
  }
  const m = modals.get(S.modal) || {title: () => '', body: () => ''};
  modalClosable = canClose();
  const log = logState(root);
  const close = modalClosable ?
      `<button class="icon-btn" data-action="close-modal" aria-label="${esc(t('close'))}">${ICON.close}</button>` :
      '';
  root.innerHTML =
      `<div class="overlay" data-action="overlay"><div class="dialog narrow" role="dialog" aria-modal="true" id="dialog-${
          esc(S.modal)}">` +
      `<div class="dialog-head"><h2>${esc(m.title())}</h2>${close}</div>` +
      `<div class="dialog-body" id="modal-body">${(shownBody = m.body())}</div></div></div>`;
  document.body.classList.add('modal-open');
  applyWidths(root);
  keepLog(root, log);
  if (m.drawn) m.drawn(root);
}

// The open log section of a dialog and whether it was scrolled to its end.
function logState(root) {
  const log = $('#modal-body details.log', root);
  if (!log) return null;
  const pre = $('pre', log);
  return {open: log.open, atEnd: !pre || pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4};
}

function keepLog(root, state) {
  const log = $('#modal-body details.log', root);
  if (!log || !state || !state.open) return;
  log.open = true;
  const pre = $('pre', log);
  if (pre && state.atEnd) pre.scrollTop = pre.scrollHeight;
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
  const log = logState(root);
  body.innerHTML = html;
  shownBody = html;
  applyWidths(body);
  keepLog(root, log);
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
