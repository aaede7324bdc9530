// Markup escaping and the few DOM helpers every page uses. Nothing here runs
// at import: under node the module loads without a page.

import {errText} from './i18n.js';
import {announce} from './live.js';

export const $ = (selector, root) => (root || document).querySelector(selector);

const ESC = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  '\'': '&#39;'
};
export function esc(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESC[c]);
}

// Fields, canvases and media carry state the markup does not show: a redraw
// always gives them new elements, as a fresh page would.
const REPLACED = new Set(['INPUT', 'TEXTAREA', 'SELECT', 'CANVAS', 'VIDEO', 'AUDIO', 'IFRAME']);

function sameKind(a, b) {
  if (a.nodeType !== b.nodeType || a.nodeName !== b.nodeName) return false;
  if (a.nodeType !== 1) return true;
  return a.id === b.id && a.getAttribute('data-key') === b.getAttribute('data-key') && !REPLACED.has(a.nodeName);
}

function patchAttributes(el, want) {
  for (const {name} of [...el.attributes]) {
    if (!want.hasAttribute(name)) el.removeAttribute(name);
  }
  for (const {name, value} of want.attributes) {
    if (el.getAttribute(name) !== value) el.setAttribute(name, value);
  }
}

function patchChildren(parent, want) {
  const next = [...want.childNodes];
  let at = parent.firstChild;
  for (const node of next) {
    if (at && sameKind(at, node)) {
      if (node.nodeType === 1) {
        patchAttributes(at, node);
        patchChildren(at, node);
      } else if (at.nodeValue !== node.nodeValue) {
        at.nodeValue = node.nodeValue;
      }
      at = at.nextSibling;
    } else {
      parent.insertBefore(node, at);
    }
  }
  while (at) {
    const gone = at;
    at = at.nextSibling;
    gone.remove();
  }
}

// Brings the container's contents up to `html` in place: an element whose
// tag, id and data-key stay the same keeps its node (a list row the pointer
// is on stays under it while its text changes); the rest is replaced.
export function patchMarkup(container, html) {
  const want = document.createElement('template');
  want.innerHTML = html;
  patchChildren(container, want.content);
}

// A library file's address under /media/, each path part encoded.
export function media(path) {
  if (!path) return '';
  return '/media/' + String(path).split('/').map(encodeURIComponent).join('/');
}

// Bars carry their width as data-w: the security policy forbids inline styles.
export function applyWidths(root) {
  if (!root) return;
  for (const el of root.querySelectorAll('[data-w]')) {
    const w = Math.max(0, Math.min(100, Number(el.dataset.w) || 0));
    el.style.width = w + '%';
  }
}

let toastTimer = null;
// The toast is seen; the shell's live regions say it (errors at once).
export function toast(message, isError) {
  const el = $('#toast');
  if (!el) return;
  el.textContent = message;
  el.className = 'toast' + (isError ? ' error' : '');
  el.hidden = false;
  if (isError)
    announce.alert(message);
  else
    announce.status(message);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.hidden = true;
  }, 3800);
}

// A progress bar with its accessible name; `percent` null draws one that
// moves without end. `id` names the element.
export function progressBar({id, label, percent}) {
  const known = percent !== null && percent !== undefined;
  const w = known ? Math.max(0, Math.min(100, Math.round(percent))) : 0;
  return (
      `<div class="bar${known ? '' : ' indeterminate'}"${id ? ` id="${esc(id)}"` : ''} role="progressbar" ` +
      `aria-label="${esc(label)}" aria-valuemin="0" aria-valuemax="100"` + (known ? ` aria-valuenow="${w}"` : '') +
      `><i${known ? ` data-w="${w}"` : ''}></i></div>`);
}

export function showError(error) {
  toast(errText(error && error.code, error && error.message), true);
}
