// The install button that every view of a play shows, kept current in place
// when the play's firmware arrives.

import {esc} from './dom.js';
import {t} from './i18n.js';
import {ICON} from './icons.js';

export function installButton(p, large) {
  const common = `data-install="${esc(p.slug)}"${large ? ' data-large="1"' : ''}`;
  if (!p.ready && !p.downloadable) {
    return `<button class="btn install none${large ? ' large' : ''}" disabled ${common}>${
        esc(t('no_fw_btn'))}</button>`;
  }
  const cls = 'btn install' + (p.ready ? ' ready' : ' primary') + (large ? ' large' : '');
  const tip = p.ready ? '' : ` title="${esc(t('not_ready'))}"`;
  return (
      `<button class="${cls}" data-action="flash" data-slug="${esc(p.slug)}" ${common}${tip}>` +
      `${ICON.download}<span>${esc(large ? t('flash_device') : t('install'))}</span></button>`);
}

// The play's firmware is on disk now: its buttons say so, and nothing else
// on the page is redrawn.
export function markReady(p) {
  p.ready = true;
  for (const el of document.querySelectorAll('[data-install]')) {
    if (el.dataset.install === p.slug) el.outerHTML = installButton(p, el.dataset.large === '1');
  }
}
