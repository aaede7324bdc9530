// The batch download for events: the firmware of the plays on the library's
// first screen, fetched in one go so that a room of devices can be installed
// without a network. A hidden panel of the settings page.

import {registerActions} from './actions.js';
import {api} from './api.js';
import {$, applyWidths, esc, progressBar} from './dom.js';
import {keepFocus} from './focus.js';
import {countdown, pct, timeSet} from './format.js';
import {registerTexts, t} from './i18n.js';
import {ICON} from './icons.js';
import {featuredPlays, filtered} from './library-view.js';
import {poll} from './poll.js';
import {S, VIEW_DEFAULTS} from './state.js';

registerTexts({
  zh: {
    batch_title: '活动批量下载',
    batch_lead: (n) => `一次下载玩法库首屏 ${n} 个玩法的固件，活动现场没有网络也能刷入。`,
    batch_start: '开始批量下载',
    batch_stop: '停止',
    batch_running: (done, total) => `正在下载：${done} / ${total}`,
    batch_done: (done, total, failed) => `已完成 ${done} / ${total}` + (failed ? `，${failed} 个失败` : ''),
    batch_wait: (s) => `固件服务器繁忙，${s} 后继续…`,
    batch_none: '玩法库首屏没有可以下载的玩法，请先更新玩法库。',
    batch_progress: '批量下载进度',
  },
  en: {
    batch_title: 'Batch download for events',
    batch_lead: (n) => `Download the firmware of the ${
        n} apps on the library's first screen at once, to install them at an event without a network.`,
    batch_start: 'Start batch download',
    batch_stop: 'Stop',
    batch_running: (done, total) => `Downloading: ${done} / ${total}`,
    batch_done: (done, total, failed) => `Done ${done} / ${total}` + (failed ? `, ${failed} failed` : ''),
    batch_wait: (s) => `The firmware server is busy; going on in ${s}…`,
    batch_none: 'No app on the library\'s first screen can be downloaded. Update the library first.',
    batch_progress: 'Batch download progress',
  },
});

// How many plays a batch takes.
export const BATCH_SIZE = 16;

// The plays on the first screen of the library as it opens (all categories,
// all tabs, no search, newest first): the featured ones, then the list;
// each once, not removed, and with firmware on disk or to download.
export function firstScreenPlays() {
  const out = [];
  const seen = new Set();
  for (const p of [...featuredPlays(), ...filtered({...VIEW_DEFAULTS})]) {
    if (out.length >= BATCH_SIZE) break;
    if (seen.has(p.slug) || p.removed || !(p.ready || p.downloadable)) continue;
    seen.add(p.slug);
    out.push(p);
  }
  return out;
}

// The panel's status line for the state's "batch" record, or '' when no
// batch has run since the program started.
export function batchStatus(b, now = Date.now()) {
  if (!b || (!b.running && !timeSet(b.endedAt))) return '';
  const wait = b.running ? countdown(b.throttledUntil, now) : '';
  if (wait) return t('batch_wait', wait);
  if (b.running) return t('batch_running', b.done, b.total);
  return t('batch_done', b.done, b.total, b.failed);
}

function batchBody(st, now) {
  const b = st.batch || {};
  const count = firstScreenPlays().length;
  const status = batchStatus(b, now);
  const bar = status ? progressBar({id: 'batch-bar', label: t('batch_progress'), percent: pct(b.done, b.total)}) +
          `<p class="batch-status" id="batch-status">${esc(status)}</p>` :
                       '';
  const action = b.running ?
      `<button class="btn ghost" data-action="batch-stop" id="batch-stop">${esc(t('batch_stop'))}</button>` :
      `<button class="btn primary" data-action="batch-start" id="batch-start"${
  !count || st.sync.running ? ' disabled' : ''}>${ICON.download}<span>${esc(t('batch_start'))}</span></button>`;
  return `<p class="muted" id="batch-lead">${esc(count ? t('batch_lead', count) : t('batch_none'))}</p>${bar}` +
      `<div class="actions start">${action}</div>`;
}

let shown = '';

// The panel for the settings page.
export function batchPanel(st = S.server, now = Date.now()) {
  shown = batchBody(st, now);
  return `<section class="panel" id="batch-panel" aria-labelledby="batch-title"><h2 class="panel-title" id="batch-title">${
      esc(t('batch_title'))}</h2><div id="batch-main">${shown}</div></section>`;
}

// Redraws the panel in place after a poll.
export function updateBatch() {
  const el = $('#batch-main');
  if (!el) return;
  const html = batchBody(S.server, Date.now());
  if (html === shown) return;
  shown = html;
  keepFocus(() => (el.innerHTML = html), () => $('#batch-start') || $('#batch-stop'));
  applyWidths(el);
}

registerActions({
  async 'batch-start'() {
    const slugs = firstScreenPlays().map((p) => p.slug);
    if (!slugs.length) return;
    try {
      await api('batch/start', {slugs});
    } finally {
      await poll();
    }
  },
  async 'batch-stop'() {
    try {
      await api('batch/cancel', {});
    } finally {
      await poll();
    }
  },
});
