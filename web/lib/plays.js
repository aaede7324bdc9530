// The install button that every view of a play shows, kept current in place
// when the play's firmware arrives, and the other ways to install that
// pages add beside it on a play's own dialog.

import {esc} from './dom.js';
import {keepFocus} from './focus.js';
import {pick, t} from './i18n.js';
import {ICON} from './icons.js';

// Every install button names its play: a page of cards is not a page of
// sixty identical "Install" buttons.
export function installButton(p, large) {
  const common = `data-install="${esc(p.slug)}"${large ? ' data-large="1"' : ''}`;
  const title = pick(p.title) || p.slug;
  if (!p.ready && !p.downloadable) {
    return `<button class="btn install none${large ? ' large' : ''}" disabled ${common} aria-label="${
        esc(t('no_fw_play', title))}">${esc(t('no_fw_btn'))}</button>`;
  }
  const cls = 'btn install' + (p.ready ? ' ready' : ' primary') + (large ? ' large' : '');
  const tip = p.ready ? '' : ` title="${esc(t('not_ready'))}"`;
  const name = large ? t('flash_device_play', title) : t('install_play', title);
  return (
      `<button class="${cls}" data-action="flash" data-slug="${esc(p.slug)}" ${common}${tip} aria-label="${
          esc(name)}">` +
      `${ICON.download}<span>${esc(large ? t('flash_device') : t('install'))}</span></button>`);
}

// The play's firmware is on disk now: its buttons say so, and nothing else
// on the page is redrawn.
export function markReady(p) {
  p.ready = true;
  keepFocus(() => {
    for (const el of document.querySelectorAll('[data-install]')) {
      if (el.dataset.install === p.slug) el.outerHTML = installButton(p, el.dataset.large === '1');
    }
  });
}

const installWays = new Map();

// Adds a button beside the install button of a play's dialog: button(play)
// gives its markup, '' where it does not apply.
export function registerInstallWay(name, button) {
  if (installWays.has(name)) throw new Error(`install way "${name}" is registered twice`);
  installWays.set(name, button);
}

// The buttons the pages added for the play `p`, in the order they came.
export function otherInstallButtons(p) {
  return [...installWays.values()].map((button) => button(p)).join('');
}
