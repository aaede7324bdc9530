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
