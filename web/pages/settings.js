// The settings page: the library folder (changed by a switch or a move),
// the library's data and the update check, the language, the hidden batch
// download, and what the program is.

import {registerActions} from '../lib/actions.js';
import {api} from '../lib/api.js';
import {batchPanel, updateBatch} from '../lib/batch.js';
import {$, applyWidths, esc, toast} from '../lib/dom.js';
import {keepFocus} from '../lib/focus.js';
import {fmtBytes, fmtTime, timeSet} from '../lib/format.js';
import {registerTopItem, render} from '../lib/frame.js';
import {errText, registerTexts, t} from '../lib/i18n.js';
import {ICON} from '../lib/icons.js';
import {chooseDir, folderProblem} from '../lib/library-folder.js';
import {closeModal, openModal, registerModal} from '../lib/modal.js';
import {poll} from '../lib/poll.js';
import {registerPage, serves} from '../lib/router.js';
import {on, S} from '../lib/state.js';
import {startSync} from '../lib/sync.js';

registerTexts({
  zh: {
    settings_title: '设置',
    s_library: '玩法库目录',
    s_library_sub: '玩法信息、图片和固件都保存在这个文件夹里，不联网也能浏览和刷入。',
    change_dir: '更换目录',
    reveal: '打开文件夹',
    usage: '已用空间',
    files: '文件数',
    free: '剩余空间',
    s_data: '玩法数据',
    s_data_sub: '和玩法社区同步的玩法信息与固件。',
    last_sync: '上次同步',
    plays_ready: '固件已就绪',
    status: '状态',
    complete: '完整',
    incomplete: '不完整',
    check_update: '检查更新',
    checking: '正在检查…',
    up_to_date: '玩法库已是最新。',
    s_language: '语言',
    lang_auto: '跟随系统',
    s_about: '关于',
    version: '版本',
    version_tap: (v) => `版本 ${v}`,
    worker: '刷机组件',
    worker_ok: '正常',
    worker_missing: '缺失（请使用完整安装包）',
    source: '玩法来源',
    move_q: '要把现有的玩法一起迁移到新目录吗？',
    move_yes: '迁移现有玩法',
    move_no: '只切换目录',
    move_no_sub: '新目录中没有玩法时，需要重新下载。',
    dir_changed: '玩法库目录已更换',
    hidden_on: '已打开隐藏设置',
    hidden_off: '已关闭隐藏设置',
  },
  en: {
    settings_title: 'Settings',
    s_library: 'Library folder',
    s_library_sub:
        'App info, pictures and firmware live in this folder, so you can browse and install without a network.',
    change_dir: 'Change folder',
    reveal: 'Open folder',
    usage: 'Space used',
    files: 'Files',
    free: 'Free space',
    s_data: 'App data',
    s_data_sub: 'App info and firmware synced from the community site.',
    last_sync: 'Last sync',
    plays_ready: 'Firmware ready',
    status: 'Status',
    complete: 'Complete',
    incomplete: 'Incomplete',
    check_update: 'Check for updates',
    checking: 'Checking…',
    up_to_date: 'The library is up to date.',
    s_language: 'Language',
    lang_auto: 'Follow the system',
    s_about: 'About',
    version: 'Version',
    version_tap: (v) => `Version ${v}`,
    worker: 'Flashing component',
    worker_ok: 'OK',
    worker_missing: 'Missing (use the full installer)',
    source: 'Apps from',
    move_q: 'Move the existing apps to the new folder?',
    move_yes: 'Move apps',
    move_no: 'Only switch folder',
    move_no_sub: 'If the new folder has no apps, download them again.',
    dir_changed: 'Library folder changed',
    hidden_on: 'Hidden settings on',
    hidden_off: 'Hidden settings off',
  },
});

// ---------------------------------------------------------------------------
// The hidden settings: five taps on the version number within 3 s

export const ADVANCED_KEY = 'plays-advanced';
const TAPS = 5;
const TAP_WINDOW_MS = 3000;

function storedAdvanced() {
  try {
    return globalThis.localStorage ? globalThis.localStorage.getItem(ADVANCED_KEY) === '1' : false;
  } catch {
    return false;
  }
}

const ui = {
  advanced: null,   // read from the storage when first needed
  taps: [],         // times of the recent taps on the version
  checking: false,  // an update check was just asked for
  pendingDir: '',   // the folder the move question is about
  usageAsked: 0,    // which usage answer is the newest
};

// Counts a tap at `now` (ms); true when it is the fifth within the window,
// which starts the count over.
export function countTap(taps, now) {
  const recent = taps.filter((at) => now - at < TAP_WINDOW_MS);
  recent.push(now);
  taps.length = 0;
  if (recent.length >= TAPS) return true;
  taps.push(...recent);
  return false;
}

function advanced() {
  if (ui.advanced === null) ui.advanced = storedAdvanced();
  return ui.advanced;
}

function toggleAdvanced() {
  ui.advanced = !advanced();
  try {
    globalThis.localStorage.setItem(ADVANCED_KEY, ui.advanced ? '1' : '0');
  } catch {
    // Not kept across restarts, but on for now.
  }
  toast(t(ui.advanced ? 'hidden_on' : 'hidden_off'));
}

// ---------------------------------------------------------------------------
// The panels

function panel(id, title, sub, body) {
  return `<section class="panel settings-panel" id="${id}" aria-labelledby="${id}-title"><h2 class="panel-title" id="${
             id}-title">${esc(t(title))}</h2>` +
      (sub ? `<p class="muted">${esc(t(sub))}</p>` : '') + body + `</section>`;
}

function facts(rows) {
  return `<dl class="facts-list">${
      rows.map(([key, value,
                 id]) => `<div><dt>${esc(t(key))}</dt><dd${id ? ` id="${id}"` : ''}>${esc(value)}</dd></div>`)
          .join('')}</dl>`;
}

function libraryActions(st) {
  const lib = st.library;
  const locked = st.sync.running || !!(st.flash && st.flash.active);
  let html = `<button class="btn ghost" data-action="choose-dir" id="change-dir"${locked ? ' disabled' : ''}>${
      ICON.folder}<span>${esc(t('change_dir'))}</span></button>`;
  if (st.native) {
    html += `<button class="btn ghost" data-action="reveal-library" id="reveal-library"${lib.dir ? '' : ' disabled'}>${
        esc(t(st.platform === 'windows' ? 'reveal_win' : 'reveal'))}</button>`;
  }
  return html;
}

function libraryPanel(st) {
  const dir = st.library.dir || '';
  const folder = st.native ? `<p class="path mono" id="settings-path">${esc(dir || '—')}</p>` :
                             `<label class="label" for="settings-dir">${esc(t('s_library'))}</label>` +
          `<input class="field mono" id="settings-dir" type="text" spellcheck="false" autocomplete="off" value="${
                                 esc(dir)}" placeholder="${esc(t('path_ph'))}">`;
  return panel(
      'settings-library', 's_library', 's_library_sub',
      folder + facts([['usage', '—', 'usage-bytes'], ['files', '—', 'usage-files'], ['free', '—', 'usage-free']]) +
          `<div class="actions start" id="settings-library-actions">${libraryActions(st)}</div>`);
}

// The update check's line: asked or running, then its outcome.
export function updateLine(st, asked) {
  const u = st.update || {};
  if (asked || u.checking) return t('checking');
  if (!timeSet(u.checkedAt)) return '';
  if (u.error) return errText('network');
  return u.available ? t('banner_update', u.changes) : t('up_to_date');
}

function dataBody(st) {
  const lib = st.library;
  const busy = st.sync.running;
  const line = updateLine(st, ui.checking);
  return facts([
           ['last_sync', lib.hasIndex ? fmtTime(lib.syncedAt) : t('never')],
           ['plays_ready', `${lib.ready || 0} / ${lib.plays || 0}`],
           ['status', t(lib.complete ? 'complete' : 'incomplete')],
         ]) +
      `<div class="actions start"><button class="btn ghost" data-action="check-update" id="check-update"${
             busy || !lib.hasIndex || ui.checking ? ' disabled' : ''}>${esc(t('check_update'))}</button>` +
      `<button class="btn primary" data-action="settings-sync" id="settings-sync"${
             busy || !lib.dir ? ' disabled' : ''}>${ICON.download}<span>${esc(t('update_now'))}</span></button></div>` +
      `<p class="update-line" id="update-line" role="status">${esc(line)}</p>`;
}

function languagePanel(st) {
  const saved = st.language || 'auto';
  const choice = (value, text, lang) => `<button class="btn ${saved === value ? 'primary' : 'ghost'}" ` +
      `data-action="set-lang" data-lang="${value}" aria-pressed="${saved === value}"${lang ? ` lang="${lang}"` : ''}>${
                                            esc(text)}</button>`;
  return panel(
      'settings-language', 's_language', '',
      `<div class="actions start lang-choices">${choice('auto', t('lang_auto'))}${choice('zh', '中文', 'zh-CN')}${
          choice('en', 'English', 'en')}</div>`);
}

function siteHost(origin) {
  try {
    return origin ? new URL(origin).host : '';
  } catch {
    return '';
  }
}

function aboutPanel(st) {
  const version = st.version || '';
  return panel(
      'settings-about', 's_about', '',
      `<dl class="facts-list"><div><dt>${esc(t('version'))}</dt><dd><button class="link plain mono" ` +
          `data-action="version-tap" id="version-tap" aria-label="${esc(t('version_tap', version))}">${
              esc(version)}</button></dd></div>` +
          `<div><dt>${esc(t('worker'))}</dt><dd id="worker-state">${
              esc(t(st.worker === false ? 'worker_missing' : 'worker_ok'))}</dd></div>` +
          `<div><dt>${esc(t('source'))}</dt><dd class="mono" id="site-host">${
              esc(siteHost(st.origin) || '—')}</dd></div>` +
          `</dl>`);
}

export function renderSettings(st = S.server) {
  const back = serves('me') ?
      `<a class="back-link" href="#/me" id="me-back">${ICON.left}<span>${esc(t('nav_me'))}</span></a>` :
      '';
  return `<div class="tool-page settings" id="settings-page">${back}<h1 class="tool-title">${
             esc(t('settings_title'))}</h1>` +
      `<div class="settings-grid">${libraryPanel(st)}` +
      panel('settings-data', 's_data', 's_data_sub', `<div id="settings-data-body">${dataBody(st)}</div>`) +
      languagePanel(st) + (advanced() ? batchPanel(st) : '') + aboutPanel(st) + `</div></div>`;
}

// Fills the usage list; a failure leaves the dashes.
export async function refreshUsage() {
  const asked = ++ui.usageAsked;
  if (!S.server.library.dir) return;
  let u;
  try {
    u = await api('library/usage');
  } catch {
    return;
  }
  if (asked !== ui.usageAsked || !u) return;
  const set = (id, text) => {
    const el = $('#' + id);
    if (el) el.textContent = text;
  };
  set('usage-bytes', fmtBytes(u.bytes));
  set('usage-files', String(u.files ?? '—'));
  set('usage-free', fmtBytes(u.free));
}

const shown = {
  data: '',
  actions: ''
};

function redrawPart(id, html, key) {
  const el = $('#' + id);
  if (!el || shown[key] === html) return;
  shown[key] = html;
  keepFocus(() => (el.innerHTML = html), () => $('#settings-page h1'));
}

// The light redraw after a poll: the data panel, the folder buttons and the
// batch panel follow the state; the folder field keeps what is typed in it.
function updateSettings() {
  redrawPart('settings-data-body', dataBody(S.server), 'data');
  redrawPart('settings-library-actions', libraryActions(S.server), 'actions');
  updateBatch();
}

// The top bar's way to the settings: an icon link named by the page it opens.
function settingsLink() {
  const here = S.route && S.route.name === 'settings';
  const name = esc(t('settings_title'));
  return `<a class="icon-btn" href="#/settings" id="settings-link" aria-label="${name}" title="${name}"${
      here ? ' aria-current="page"' : ''}>${ICON.gear}</a>`;
}

registerTopItem('settings', 15, settingsLink);

registerPage('settings', {
  paths: {settings: () => ({name: 'settings'})},
  render: () => renderSettings(),
  mounted() {
    shown.data = dataBody(S.server);
    shown.actions = libraryActions(S.server);
    applyWidths($('#settings-page'));
    refreshUsage();
  },
  update: updateSettings,
});

// ---------------------------------------------------------------------------
// Changing the library folder

export function moveBody() {
  return `<p id="move-q">${esc(t('move_q'))}</p><p class="path mono" id="move-dir">${esc(ui.pendingDir)}</p>` +
      `<p class="muted" id="move-sub">${esc(t('move_no_sub'))}</p>` +
      `<div class="actions"><button class="btn ghost" data-action="close-modal" id="move-cancel">${
             esc(t('cancel'))}</button>` +
      `<button class="btn ghost" data-action="set-dir" data-mode="switch" id="move-no">${esc(t('move_no'))}</button>` +
      `<button class="btn primary" data-action="set-dir" data-mode="move" id="move-yes">${
             esc(t('move_yes'))}</button></div>`;
}

registerModal('move', {title: () => t('change_dir'), body: moveBody});

// The folder's refusal in words: a path problem as the welcome page says it.
function dirError(dir, e) {
  if (e && e.code === 'path') return folderProblem(dir, e, S.server.library.defaultDir);
  return errText(e && e.code, e && e.message);
}

async function setDir(mode) {
  const dir = ui.pendingDir;
  try {
    await api('library/set', {dir, mode});
  } catch (e) {
    closeModal();
    toast(dirError(dir, e), true);
    return;
  }
  if (mode === 'move') {
    // The sync dialog follows the move.
    S.modal = null;
    openModal('sync');
  } else {
    closeModal();
    toast(t('dir_changed'));
  }
  await poll(true);
}

registerActions({
  async 'choose-dir'() {
    const dir = await chooseDir('#settings-dir');
    const lib = S.server.library;
    if (!dir || dir === lib.dir) return;
    ui.pendingDir = dir;
    if (lib.hasIndex) {
      openModal('move');
      return;
    }
    await setDir('switch');
  },
  'set-dir'(el) {
    return setDir(el.dataset.mode === 'move' ? 'move' : 'switch');
  },
  'reveal-library'() {
    return api('reveal', {target: 'library'});
  },
  async 'check-update'() {
    ui.checking = true;
    updateSettings();
    try {
      await api('update/check', {});
      // The check runs in the background; its outcome comes with a poll.
      await new Promise((resolve) => setTimeout(resolve, 1200));
    } finally {
      ui.checking = false;
      await poll(true);
    }
  },
  'settings-sync'() {
    return startSync();
  },
  'version-tap'() {
    if (!countTap(ui.taps, Date.now())) return;
    toggleAdvanced();
    render();
  },
});

on('route', (route) => {
  if (route.name === 'settings') ui.taps.length = 0;
});
