// The welcome page: the library route before there is a library, where the
// user picks the library folder and starts the first download.

import {registerActions, registerFields} from '../lib/actions.js';
import {api} from '../lib/api.js';
import {libraryMode, loadCatalog} from '../lib/catalog.js';
import {$, esc} from '../lib/dom.js';
import {fmtBytes} from '../lib/format.js';
import {render} from '../lib/frame.js';
import {errText, registerTexts, t} from '../lib/i18n.js';
import {ICON} from '../lib/icons.js';
import {chooseDir, folderProblem} from '../lib/library-folder.js';
import {poll} from '../lib/poll.js';
import {HOME_PAGE, registerPage} from '../lib/router.js';
import {S} from '../lib/state.js';
import {startSync} from '../lib/sync.js';

registerTexts({
  zh: {
    welcome_title: '欢迎使用 AI Solvenar 玩法社区',
    welcome_sub: '选择一个文件夹存放玩法库。第一次更新会下载所有玩法的介绍和图片，之后浏览不需要网络。',
    folder_label: '玩法存储目录',
    change: '更改',
    start_update: '开始更新',
    fact_plays: '款玩法',
    fact_size: '所需空间',
    fact_free: '可用空间',
    about_n: (s) => `约 ${s}`,
    unknown: '未知',
  },
  en: {
    welcome_title: 'Welcome to the AI Solvenar App Library',
    welcome_sub:
        'Choose a folder for your library. The first download fetches every app’s details and pictures; browsing needs no network after that.',
    folder_label: 'Library folder',
    change: 'Change',
    start_update: 'Start download',
    fact_plays: 'apps',
    fact_size: 'space needed',
    fact_free: 'free',
    about_n: (s) => `about ${s}`,
    unknown: 'unknown',
  },
});

let pendingDir = null;  // the folder typed or picked, not yet sent
let dirError = '';      // why the folder was refused, shown at the field

function welcomeDir() {
  const lib = S.server.library;
  return pendingDir ?? (lib.dir || lib.defaultDir || '');
}

function renderWelcome() {
  const st = S.server;
  const lib = st.library;
  const dir = welcomeDir();
  const described = dirError ? ' aria-describedby="welcome-dir-error"' : '';
  const folder = st.native ?
      `<div class="folder-row"><span class="path mono" id="welcome-path">${esc(dir)}</span>` +
          `<button class="btn ghost" data-action="choose-dir-welcome"${described}>${ICON.folder}${
              esc(t('change'))}</button></div>` :
      `<div class="folder-row"><input class="field mono" id="welcome-dir" type="text" spellcheck="false" ` +
          `autocomplete="off" value="${esc(dir)}" placeholder="${esc(t('path_ph'))}"${
              dirError ? ' aria-invalid="true"' : ''}${described}></div>`;
  const problem = dirError ? `<p class="field-error" id="welcome-dir-error" role="alert">${esc(dirError)}</p>` : '';
  const fact = (value, label) => `<div class="fact"><b>${esc(value)}</b><span>${esc(label)}</span></div>`;
  const failed = st.sync.phase === 'failed' ?
      `<div class="notice red">${esc(errText(st.sync.errorCode, st.sync.error))}</div>` :
      '';
  return (
      `<section class="welcome" id="welcome">` +
      `<img class="welcome-logo" src="/logo.svg" alt="" width="72" height="72">` +
      `<h1>${esc(t('welcome_title'))}</h1><p class="lead">${esc(t('welcome_sub'))}</p>` +
      `<div class="panel folder"><label class="label"${st.native ? ' id="welcome-dir-label"' : ' for="welcome-dir"'}>${
          esc(t('folder_label'))}</label>${folder}${problem}</div>` +
      `<div class="facts">${fact('1,200+', t('fact_plays'))}${fact(t('about_n', '500 MB'), t('fact_size'))}` +
      `${fact(lib.free ? fmtBytes(lib.free) : t('unknown'), t('fact_free'))}</div>` + failed +
      `<button class="btn primary large" data-action="welcome-start" id="welcome-start">${ICON.download}` +
      `<span>${esc(t('start_update'))}</span></button></section>`);
}

registerPage('welcome', {
  ...HOME_PAGE,
  shows: () => libraryMode() === 'welcome',
  render: renderWelcome,
});

registerActions({
  async 'welcome-start'(el) {
    const lib = S.server.library;
    const input = $('#welcome-dir');
    const dir = S.server.native || !input ? welcomeDir() : input.value.trim();
    el.disabled = true;
    try {
      // An empty path goes to the server too: its refusal names the problem.
      if (!dir || dir !== lib.dir) {
        try {
          await api('library/set', {dir, mode: 'switch'});
        } catch (e) {
          if (e.code !== 'path') throw e;
          // A refused folder is told at its field, which gets focus to mend it.
          dirError = folderProblem(dir, e, lib.defaultDir);
          pendingDir = dir;
          render();
          const field = $('#welcome-dir') || $('[data-action="choose-dir-welcome"]');
          if (field) field.focus();
          return;
        }
      }
      pendingDir = null;
      dirError = '';
      await poll();
      if (S.server.library.hasIndex) {
        await loadCatalog();
        render();
      } else {
        await startSync();
        render();
      }
    } finally {
      el.disabled = false;
    }
  },
  async 'choose-dir-welcome'() {
    const dir = await chooseDir();
    if (!dir) return;
    pendingDir = dir;
    dirError = '';
    render();
  },
});

registerFields('input', {
  '#welcome-dir'(el) {
    pendingDir = el.value;
  },
});
