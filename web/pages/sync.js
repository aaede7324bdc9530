// The library download: its dialog, the card that stands in for the library
// during the first download, and the status pill in the top bar.

import {registerActions} from '../lib/actions.js';
import {api} from '../lib/api.js';
import {libraryMode} from '../lib/catalog.js';
import {$, applyWidths, esc, progressBar} from '../lib/dom.js';
import {keepFocus} from '../lib/focus.js';
import {countdown, fmtBytes, pct} from '../lib/format.js';
import {registerTopItem} from '../lib/frame.js';
import {errText, pick, registerTexts, t} from '../lib/i18n.js';
import {announce, createSpeaker} from '../lib/live.js';
import {openModal, registerModal, updateModal} from '../lib/modal.js';
import {poll} from '../lib/poll.js';
import {HOME_PAGE, registerPage} from '../lib/router.js';
import {on, S} from '../lib/state.js';
import {startSync} from '../lib/sync.js';

registerTexts({
  zh: {
    sync_running: '正在更新…',
    sync_done: '更新完成',
    sync_failed: '更新失败',
    sync_cancelled: '已停止更新',
    phase_listing: '正在获取玩法列表',
    phase_topics: '正在获取专题',
    phase_planning: '正在检查本地文件',
    phase_catalog: '正在下载玩法信息和图片',
    phase_firmware: '正在下载固件',
    phase_indexing: '正在整理玩法库',
    phase_moving: '正在迁移玩法目录',
    throttled: (s) => `固件服务器限流中，${s} 后自动继续`,
    firmware_progress: (d, n) => `固件 ${d}/${n}`,
    pill_firmware: '下载固件',
    pill_wait: '等待服务器',
    done_count: '已完成',
    total_count: '总数',
    failed_count: '失败',
    downloaded: '已下载',
    speed: '速度',
    stop: '停止',
    retry_failed: '重试失败项',
    run_in_bg: '后台运行',
    added: (n) => `新增 ${n}`,
    updated: (n) => `更新 ${n}`,
    removed_n: (n) => `下架 ${n}`,
    sync_pill: '更新中',
    update_available: '有新玩法',
    move_title: '迁移玩法目录',
    moving_pill: '迁移中',
    stopping: '正在停止…',
    sync_progress: '更新进度',
    move_progress: '迁移进度',
    pill_listing: '玩法列表',
    pill_topics: '专题',
    pill_catalog: '玩法信息',
    pill_indexing: '整理',
    phase_step: (step, phase) => `${step} · ${phase}`,
    phase_percent: (phase, n) => `${phase}，${n}%`,
  },
  en: {
    sync_running: 'Updating…',
    sync_done: 'Update complete',
    sync_failed: 'Update failed',
    sync_cancelled: 'Update stopped',
    phase_listing: 'Fetching the app list',
    phase_topics: 'Fetching collections',
    phase_planning: 'Checking local files',
    phase_catalog: 'Downloading app info and images',
    phase_firmware: 'Downloading firmware',
    phase_indexing: 'Building the library',
    phase_moving: 'Moving the library folder',
    throttled: (s) => `The firmware server is rate limiting; resuming in ${s}`,
    firmware_progress: (d, n) => `Firmware ${d}/${n}`,
    pill_firmware: 'Firmware',
    pill_wait: 'Waiting',
    done_count: 'Done',
    total_count: 'Total',
    failed_count: 'Failed',
    downloaded: 'Downloaded',
    speed: 'Speed',
    stop: 'Stop',
    retry_failed: 'Retry failed',
    run_in_bg: 'Run in background',
    added: (n) => `${n} new`,
    updated: (n) => `${n} updated`,
    removed_n: (n) => `${n} removed`,
    sync_pill: 'Updating',
    update_available: 'New apps',
    move_title: 'Moving the library',
    moving_pill: 'Moving',
    stopping: 'Stopping…',
    sync_progress: 'Update progress',
    move_progress: 'Move progress',
    pill_listing: 'App list',
    pill_topics: 'Collections',
    pill_catalog: 'App info',
    pill_indexing: 'Finishing',
    phase_step: (step, phase) => `${step} · ${phase}`,
    phase_percent: (phase, n) => `${phase}, ${n}%`,
  },
});

// The phases of a sync run in their order: each restarts its own count, so
// the card and the pill say which step of the run the figures belong to.
export const SYNC_STEPS = ['listing', 'topics', 'catalog', 'firmware', 'indexing'];

// {n, m} of the running phase, or null for a move or a phase off the list.
export function syncStep(s) {
  if (!s.running || s.kind === 'move') return null;
  const i = SYNC_STEPS.indexOf(s.phase);
  return i < 0 ? null : {n: i + 1, m: SYNC_STEPS.length};
}

// What the card shows: title, phase line, the bar's percentage (null: a
// phase without a count) and the count under it ('' when there is none).
export function syncFigures(s) {
  const move = s.kind === 'move';
  let title = t('sync_title');
  if (s.running)
    title = move ? t('move_title') : t('sync_running');
  else if (s.phase === 'done')
    title = t('sync_done');
  else if (s.phase === 'failed')
    title = t('sync_failed');
  else if (s.phase === 'cancelled')
    title = t('sync_cancelled');

  const byBytes = move && s.bytesTotal > 0;
  let percent = byBytes ? pct(s.bytesDone, s.bytesTotal) : pct(s.done, s.total);
  let phase = '';
  let line =
      byBytes ? `${fmtBytes(s.bytesDone)} / ${fmtBytes(s.bytesTotal)}` : `${s.done} / ${s.total > 0 ? s.total : '—'}`;
  if (s.running) {
    const step = syncStep(s);
    phase = step ? t('phase_step', t('step_of', step.n, step.m), t('phase_' + s.phase)) : t('phase_' + s.phase);
    // A phase that counts nothing shows a bar that moves without a figure.
    if (!s.total && !byBytes) {
      percent = null;
      line = '';
    }
  } else if (s.phase === 'done') {
    phase = [t('added', s.added), t('updated', s.updated)]
                .concat(s.removed > 0 ? [t('removed_n', s.removed)] : [])
                .join(' · ');
    // A finished run is whole, whatever its last phase counted.
    percent = 100;
    line = '';
  } else if (!s.total && !byBytes) {
    line = '';
  }
  return {title, phase, percent, line};
}

let stopping = false;  // a stop was asked for and the run has not ended yet

export function syncBody(inDialog) {
  const s = S.server.sync;
  const move = s.kind === 'move';
  const ended = !s.running && ['done', 'failed', 'cancelled'].includes(s.phase);
  if (!s.running) stopping = false;
  const {title, phase, percent, line} = syncFigures(s);

  let html = `<div class="sync-card"><h3 class="sync-title">${esc(title)}</h3>` +
      (phase ? `<p class="muted sync-phase">${esc(phase)}</p>` : '') +
      progressBar({label: move ? t('move_progress') : t('sync_progress'), percent}) +
      `<div class="sync-line"><span class="sync-count">${esc(line)}</span><span aria-hidden="true">${
                 percent === null ? '' : percent + '%'}</span></div>`;

  const wait = s.running ? countdown(s.throttledUntil) : '';
  if (wait) html += `<div class="notice amber">${esc(t('throttled', wait))}</div>`;
  if (s.running && s.phase === 'firmware') html += `<div class="notice green">${esc(t('browse_while'))}</div>`;

  if (move || ['catalog', 'firmware', 'done', 'cancelled', 'failed'].includes(s.phase)) {
    const fwCount = s.phase === 'firmware' || ended;
    const cell = (label, value) => `<div class="stat"><span>${esc(label)}</span><b>${esc(value)}</b></div>`;
    html += `<div class="stats-grid">` +
        (fwCount ? cell(t('firmware'), `${s.firmwareDone}/${s.firmwareTotal}`) :
                   cell(t('done_count'), String(s.done))) +
        cell(t('failed_count'), String(s.failed || 0)) + cell(t('downloaded'), fmtBytes(s.bytesDone)) +
        cell(t('speed'), s.running ? fmtBytes(s.speed) + '/s' : '—') + `</div>`;
  }
  if (s.current && s.current.length) html += `<p class="current muted">${esc(s.current.join(' · '))}</p>`;
  if (s.phase === 'failed') html += `<div class="notice red">${esc(errText(s.errorCode, s.error))}</div>`;
  if (s.failures && s.failures.length) {
    html += `<ul class="failures">` +
        s.failures
            .map((f) => `<li><b>${esc(pick(f.title) || f.slug)}</b> <span class="muted">${esc(f.error)}</span></li>`)
            .join('') +
        `</ul>`;
  }

  let buttons = '';
  if (s.running) {
    if (inDialog) buttons += `<button class="btn ghost" data-action="close-modal">${esc(t('run_in_bg'))}</button>`;
    buttons += `<button class="btn" data-action="cancel-sync" id="sync-stop"${stopping ? ' disabled' : ''}>${
        esc(stopping ? t('stopping') : t('stop'))}</button>`;
  } else if (s.failed > 0 || s.phase === 'cancelled' || s.phase === 'failed') {
    buttons += `<button class="btn ghost" data-action="close-modal">${esc(t('close'))}</button>` +
        `<button class="btn primary" data-action="start-sync">${
                   esc(s.failed > 0 ? t('retry_failed') : t('continue_update'))}</button>`;
  } else {
    buttons += `<button class="btn primary" data-action="close-modal">${esc(t('done'))}</button>`;
  }
  return html + `<div class="actions">${buttons}</div></div>`;
}

function statusPill() {
  const st = S.server;
  const s = st.sync;
  if (s.running) {
    let label;
    let percent;
    let amber = false;
    const wait = countdown(s.throttledUntil);
    if (s.kind === 'move') {
      percent = s.bytesTotal > 0 ? pct(s.bytesDone, s.bytesTotal) : pct(s.done, s.total);
      label = `${t('moving_pill')} ${percent}%`;
    } else if (wait) {
      percent = pct(s.done, s.total);
      label = `${t('pill_wait')} ${wait}`;
      amber = true;
    } else if (s.phase === 'firmware') {
      percent = pct(s.firmwareDone, s.firmwareTotal);
      label = `${t('pill_firmware')} ${s.firmwareDone}/${s.firmwareTotal}`;
    } else if (syncStep(s)) {
      percent = pct(s.done, s.total);
      label = s.total > 0 ? `${t('pill_' + s.phase)} ${percent}%` : t('pill_' + s.phase);
    } else {
      percent = pct(s.done, s.total);
      label = `${t('sync_pill')} ${percent}%`;
    }
    // The step number is seen as "2/5" and heard as "Step 2 of 5".
    const step = syncStep(s);
    const stepMark = step && !wait ? `<span class="pill-step" aria-hidden="true">${step.n}/${step.m}</span>` +
            `<span class="sr-only">${esc(t('step_of', step.n, step.m))}</span>` :
                                     '';
    return (
        `<button class="pill ${amber ? 'amber' : 'green'}" data-action="open-sync" id="status-pill">` +
        `<span class="pill-dot" aria-hidden="true"></span>${stepMark}<span>${
            esc(label)}</span><i class="pill-bar" aria-hidden="true" data-w="${percent}"></i></button>`);
  }
  if (st.update && st.update.available && st.library.hasIndex) {
    return (
        `<button class="pill amber" data-action="start-sync" id="status-pill"><span class="pill-dot" aria-hidden="true"></span>` +
        `<span>${esc(t('update_available'))}</span><b>${esc(t('update_now'))}</b></button>`);
  }
  return '';
}

function inlineUpdate() {
  const card = $('#sync-inline');
  if (!card) return;
  keepFocus(() => {
    card.innerHTML = syncBody(false);
  }, () => $('#app'));
  applyWidths(card);
}

registerModal('sync', {
  title: () => S.server.sync.kind === 'move' && S.server.sync.running ? t('move_title') : t('sync_title'),
  body: () => syncBody(true),
});

// The first download shows on the library route until there is a library.
registerPage('first-sync', {
  ...HOME_PAGE,
  shows: () => libraryMode() === 'inline',
  render: () => `<section class="inline-sync" id="sync-inline">${syncBody(false)}</section>`,
  update: inlineUpdate,
});

registerTopItem('sync', 10, statusPill);

function redrawSync() {
  if (S.modal === 'sync') updateModal();
  inlineUpdate();
}

// What a screen reader hears of a sync: each phase as it starts, its
// percentage at the announcer's pace, and the end.
export function syncSpeech(s, prev) {
  const {title, phase, percent} = syncFigures(s);
  if (s.running) {
    return {
      key: `${s.kind}:${s.phase}`,
      status: phase ? `${title} ${phase}` : title,
      progress: percent === null ? '' : t('phase_percent', t('phase_' + s.phase), percent),
    };
  }
  if (!prev || !prev.running) return {key: null};
  if (s.phase === 'failed') return {key: 'failed', alert: `${title}: ${errText(s.errorCode, s.error)}`};
  return {key: s.phase, status: phase ? `${title}. ${phase}` : title};
}

const speech = createSpeaker();
on('state', (st, prev) => speech.say(syncSpeech(st.sync, prev && prev.sync)));

registerActions({
  'open-sync'() {
    openModal('sync');
  },
  'start-sync'() {
    return startSync();
  },
  async 'cancel-sync'() {
    // Stopping takes a moment; the button says so until the run has ended.
    stopping = true;
    redrawSync();
    announce.status(t('stopping'));
    try {
      await api('sync/cancel', {});
      await poll();
    } catch (e) {
      stopping = false;
      redrawSync();
      throw e;
    }
  },
});
