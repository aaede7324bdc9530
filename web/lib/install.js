// The install dialog: fetches a play's firmware when it is not on disk yet,
// lists the serial ports, and follows the install on the device to its end.
// Every install button opens it (the "flash" action), and the device tools
// open it to write a local file or a backup.

import {registerActions, registerFields} from './actions.js';
import {api} from './api.js';
import {$, esc, progressBar, toast} from './dom.js';
import {countdown, fmtBytes} from './format.js';
import {errText, pick, registerTexts, t} from './i18n.js';
import {ICON} from './icons.js';
import {createSpeaker} from './live.js';
import {closeModal, registerModal, renderModal, updateModal} from './modal.js';
import {markReady} from './plays.js';
import {poll, pollFastWhile} from './poll.js';
import {serves} from './router.js';
import {on, S} from './state.js';
import {busyText, deviceInfo, logBlock} from './task.js';

registerTexts({
  zh: {
    fetch_title: '正在下载这个玩法的固件…',
    fetch_wait: (s) => `固件服务器繁忙，请在 ${s} 后重试。`,
    fetch_queue: '已插队到下载队列最前面…',
    flash_title: '刷入玩法',
    step_connect: '用 USB 数据线把 AI Solvenar 连接到电脑，然后选择设备。',
    searching: '正在查找设备…',
    no_ports:
        '没有找到设备。请检查：① 设备已用 USB 线连到电脑；② 数据线能传数据（有些线只能充电）；③ 换一个 USB 口；④ 仍然没有时，按住 BOOT 键再插入 USB。列表会自动刷新。',
    no_solvenar:
        '没有找到 AI Solvenar，下面只有其他串口设备。请插好 AI Solvenar，列表会自动刷新；不确定时不要选其他设备。',
    port_recommended: 'AI Solvenar（推荐）',
    refresh: '刷新',
    start_flash: '开始刷入',
    cancel: '取消',
    flash_agree: '我知道刷入会覆盖设备上当前的玩法。',
    installer_warn: '这是安装器玩法：刷入后设备进入安装模式，用来无线安装其他玩法，原来的玩法会被替换。',
    flash_warn: '刷入过程中请勿拔出设备或关闭本程序。',
    stage_checking: '正在校验固件',
    stage_connecting: '正在连接设备',
    stage_writing: '正在写入固件',
    stage_verifying: '正在校验写入结果',
    stage_resetting: '正在重启设备',
    flash_done: '刷入完成',
    flash_done_sub: '设备已自动重启，正在进入新玩法。',
    flash_done_replug: '设备没有自动重启，请拔插一次 USB。',
    flash_failed: '刷入失败',
    cardid_overwritten:
        '这个玩法覆盖了设备的身份区（序列号和密钥）。改动前的内容已备份到备份文件夹，需要时可联系 Brenvik 恢复。',
    restore_link: '设备无法启动？试试恢复出厂',
    ports_label: '设备',
    flash_progress: '刷入进度',
    steps_label: (n) => `刷入步骤：第 ${n} 步，共 3 步`,
    start_hint_port: '请先选择设备。',
    start_hint_agree: '勾选上面的确认框后才能开始刷入。',
    start_hint_file: '请先选择固件文件。',
    local_title: '刷入本地固件',
    backup_write_title: '写回备份',
    file_choose: '选择固件文件',
    file_change: '换一个文件',
    file_path_ph: '完整路径，例如 /home/me/firmware.bin',
    file_label: '固件文件',
    file_hint: '必须是合并好的 ESP32-C3 镜像，从 0x0 开始写入，最大 8 MB。',
    file_none: '还没有选择文件',
    backup_mac: (mac) => `来自设备 ${mac}`,
    backups_lead: '备份保存在备份文件夹中。备份只能写回原来的那台设备（按 MAC 地址核对）。',
    flash_agree_backup: '我知道写回备份会覆盖设备上现在的全部内容。',
    flash_done_generic: '设备已自动重启，正在运行刚写入的固件。',
    fail_details: (s) => `详细信息：${s}`,
    next_wrong_chip: '请连接 AI Solvenar 本身（不是其他开发板），重新选择它的串口后再试。',
    next_secure: '这台设备无法通过 USB 刷入玩法，请联系 Brenvik。',
    next_flash_size: '这不是标准的 AI Solvenar，请连接 8 MB Flash 的设备。',
    next_image_chip: '请更新玩法库后重试；仍然失败时请联系玩法作者。',
    try_again: '再试一次',
    stage_percent: (s, n) => `${s}，${n}%`,
  },
  en: {
    fetch_title: 'Downloading this app\'s firmware…',
    fetch_wait: (s) => `The firmware server is busy. Try again in ${s}.`,
    fetch_queue: 'Moved to the front of the download queue…',
    flash_title: 'Install app',
    step_connect: 'Connect your AI Solvenar with a USB data cable, then pick the device.',
    searching: 'Looking for devices…',
    no_ports:
        'No device found. Check that: ① the device is connected by USB; ② the cable carries data (some only charge); ③ another USB port helps; ④ if not, hold BOOT while plugging in USB. The list refreshes by itself.',
    no_solvenar:
        'No AI Solvenar found; only other serial devices are listed. Plug in the AI Solvenar and the list refreshes by itself. Do not pick another device unless you are sure.',
    port_recommended: 'AI Solvenar (recommended)',
    refresh: 'Refresh',
    start_flash: 'Start install',
    cancel: 'Cancel',
    flash_agree: 'I understand that installing replaces the app on the device.',
    installer_warn:
        'This is the installer: the device starts in install mode to receive other apps over Wi-Fi, and its current app is replaced.',
    flash_warn: 'Do not unplug the device or quit the app while installing.',
    stage_checking: 'Checking firmware',
    stage_connecting: 'Connecting to the device',
    stage_writing: 'Writing firmware',
    stage_verifying: 'Verifying',
    stage_resetting: 'Restarting the device',
    flash_done: 'Installed',
    flash_done_sub: 'The device has restarted into the new app.',
    flash_done_replug: 'The device did not restart by itself. Unplug and replug USB once.',
    flash_failed: 'Install failed',
    cardid_overwritten:
        'This app overwrote the device identity area (serial number and keys). The previous contents are in the backup folder; contact Brenvik if you need them restored.',
    restore_link: 'Device will not start? Try a factory restore',
    ports_label: 'Devices',
    flash_progress: 'Install progress',
    steps_label: (n) => `Install steps: step ${n} of 3`,
    start_hint_port: 'Choose a device first.',
    start_hint_agree: 'Tick the box above to start the install.',
    start_hint_file: 'Choose a firmware file first.',
    local_title: 'Install a local file',
    backup_write_title: 'Write back a backup',
    file_choose: 'Choose firmware file',
    file_change: 'Choose another file',
    file_path_ph: 'Full path, for example /home/me/firmware.bin',
    file_label: 'Firmware file',
    file_hint: 'It must be a merged ESP32-C3 image, written from 0x0, at most 8 MB.',
    file_none: 'No file chosen yet',
    backup_mac: (mac) => `From device ${mac}`,
    backups_lead:
        'Backups are kept in the backup folder. A backup can only be written back to the device it came from (checked by MAC address).',
    flash_agree_backup: 'I understand that writing the backup back replaces everything on the device.',
    flash_done_generic: 'The device has restarted into the firmware just written.',
    fail_details: (s) => `Details: ${s}`,
    next_wrong_chip: 'Connect the AI Solvenar itself (not another board), choose its port again and retry.',
    next_secure: 'This device cannot take apps over USB. Contact Brenvik for help.',
    next_flash_size: 'This is not a standard AI Solvenar. Connect one with 8 MB of flash.',
    next_image_chip: 'Update the library and try again; if it still fails, tell the app’s author.',
    try_again: 'Try again',
    stage_percent: (s, n) => `${s}, ${n}%`,
  },
});

// The dialog's state when it opens for `slug`.
export function freshFlash(slug) {
  return {
    mode: 'play',
    slug,
    path: '',
    label: '',
    agree: false,
    ports: null,
    port: '',
    scanning: false,
    scanTimer: null,
    fetchError: null,
    requesting: false,  // the fetch request is on its way
    listing: false,     // a port list request is on its way
    starting: false,    // the start request is on its way
    logOpen: false,
  };
}

// The device task as shown before the server has answered for a new dialog.
export function idleTask() {
  return {active: false, stage: 'idle', percent: 0, logs: null};
}

// The open dialog's state; a dialog opened again gets a new one.
export let dialog = freshFlash(null);

// ---------------------------------------------------------------------------
// The firmware fetch step

async function requestFetch(slug) {
  dialog.fetchError = null;
  dialog.requesting = true;
  updateModal();
  try {
    await api('firmware/fetch', {slug});
    dialog.requesting = false;
    await poll();
  } catch (e) {
    dialog.requesting = false;
    dialog.fetchError = e;
    updateModal();
  }
}

function stepMarker(n) {
  return (
      `<ol class="steps" aria-label="${esc(t('steps_label', Math.min(n, 3)))}">` +
      [1, 2, 3]
          .map(
              (i) => `<li class="${
                  i < n       ? 'is-done' :
                      i === n ? 'is-current' :
                                ''}"${i === n ? ' aria-current="step"' : ''}>${i}</li>`)
          .join('') +
      `</ol>`);
}

// The fetch step's failure: the refused request, else the fetch's own.
function fetchFailure(p) {
  const f = S.server.fetch || {};
  if (dialog.fetchError) return {code: dialog.fetchError.code, message: dialog.fetchError.message};
  if (!dialog.requesting && f.slug === p.slug && f.errorCode && !f.running)
    return {code: f.errorCode, message: f.error, until: f.throttledUntil};
  return null;
}

function fetchErrorText(err) {
  const wait = err.code === 'rate_limited' ? countdown(err.until) : '';
  return wait ? t('fetch_wait', wait) : errText(err.code, err.message);
}

function fetchBody(p) {
  const err = fetchFailure(p);
  let html = stepMarker(1) + `<h3 class="dialog-play">${esc(pick(p.title))}</h3>` +
      `<p class="muted">${esc(t('firmware'))} ${esc(fmtBytes(p.firmware && p.firmware.size))}</p>`;
  if (err) {
    html += `<div class="notice red" id="fetch-error">${esc(fetchErrorText(err))}</div><div class="actions">` +
        `<button class="btn ghost" data-action="close-modal">${esc(t('cancel'))}</button>` +
        `<button class="btn primary" data-action="fetch-retry">${esc(t('retry'))}</button></div>`;
  } else {
    const text = S.server.sync.running ? t('fetch_queue') : t('fetch_title');
    html += `<div class="fetching" id="fetching"><span class="spinner"></span><span>${esc(text)}</span></div>` +
        `<div class="actions"><button class="btn ghost" data-action="close-modal">${esc(t('cancel'))}</button></div>`;
  }
  return html;
}

// ---------------------------------------------------------------------------
// Ports, the start, and the running and finished install

// The port to use from a fresh list: the chosen one while it is listed, else
// the recommended one, else the only one, else none.
export function choosePort(ports, chosen) {
  const list = ports || [];
  if (chosen && list.some((p) => p.path === chosen)) return chosen;
  const rec = list.find((p) => p.recommended);
  if (rec) return rec.path;
  return list.length === 1 ? list[0].path : '';
}

// A local file must be named, picked or typed, before it can be written.
export function canStartFlash(f) {
  if (!f.port || !f.agree || f.starting) return false;
  if (f.mode === 'file' && !f.path.trim()) return false;
  return true;
}

// Whether the device task is this dialog's install (running or finished).
function taskIsMine(task, f) {
  if (!task || task.kind !== 'flash' || !task.stage || task.stage === 'idle') return false;
  return f.mode === 'play' ? task.slug === f.slug : !task.slug;
}

// Ports are listed while the dialog waits for a choice: the task is idle or
// busy with another play.
function portScanWanted(task, f) {
  task = task || {};
  if (taskIsMine(task, f)) return false;
  return !task.active || task.kind === 'flash';
}

// Which body the dialog shows: "fetch", "choose", "running", "done" or "failed".
export function flashCase(task, f, p) {
  const mine = taskIsMine(task || {}, f);
  if (!mine) return f.mode === 'play' && p && !p.ready ? 'fetch' : 'choose';
  if (task.stage === 'done') return 'done';
  if (task.stage === 'failed') return 'failed';
  return 'running';
}

async function scanPorts() {
  const f = dialog;
  if (f.listing) return;
  f.listing = true;
  let ports;
  try {
    const answer = await api('ports');
    ports = Array.isArray(answer) ? answer : [];
  } catch (e) {
    ports = [];
    if (e.code === 'worker') toast(t('err_worker'), true);
  } finally {
    f.listing = false;
  }
  // A dialog opened again meanwhile has its own list.
  if (dialog !== f) return;
  f.ports = ports;
  f.port = choosePort(ports, f.port);
  if (S.modal === 'flash') updateModal();
}

function startPortScan() {
  stopPortScan();
  const f = dialog;
  f.ports = null;
  f.scanning = true;
  scanPorts();
  f.scanTimer = setInterval(() => {
    if (S.modal !== 'flash' || !portScanWanted(S.server && S.server.flash, f)) {
      stopPortScan();
      return;
    }
    scanPorts();
  }, 2500);
  if (S.modal === 'flash') updateModal();
}

function stopPortScan() {
  clearInterval(dialog.scanTimer);
  dialog.scanTimer = null;
  dialog.scanning = false;
}

// Starts the install the dialog is set up for: a play, a local file or a backup.
export function startFlashTarget() {
  const f = dialog;
  if (f.mode === 'file') return api('flash/file', {path: f.path.trim(), port: f.port});
  if (f.mode === 'backup') return api('backups/restore', {path: f.path, port: f.port});
  return api('flash/start', {slug: f.slug, port: f.port});
}

// The head of the dialog for a local file or a backup: which file, and for a
// file how to choose it (the native picker, else its path typed in).
export function flashTargetHead() {
  const f = dialog;
  if (f.mode === 'backup') {
    return `<h3 class="dialog-play" id="flash-target">${esc(f.label)}</h3>` +
        `<p class="muted" id="flash-target-note">${esc(t('backups_lead'))}</p>`;
  }
  if (S.server.native) {
    const name = f.path ? f.label || f.path : t('file_none');
    return `<div class="file-row"><span class="path mono" id="flash-target">${esc(name)}</span>` +
        `<button class="btn ghost" data-action="file-pick" id="file-pick">${ICON.folder}<span>${
               esc(t(f.path ? 'file_change' : 'file_choose'))}</span></button></div>` +
        `<p class="muted" id="flash-target-note">${esc(t('file_hint'))}</p>`;
  }
  return `<label class="label" for="flash-file-path">${esc(t('file_label'))}</label>` +
      `<input class="field mono" id="flash-file-path" type="text" spellcheck="false" autocomplete="off" value="${
             esc(f.path)}" placeholder="${esc(t('file_path_ph'))}" aria-describedby="flash-target-note">` +
      `<p class="muted" id="flash-target-note">${esc(t('file_hint'))}</p>`;
}

// Opens the dialog to write a local file or a backup (`mode` "file" or
// "backup"); nothing opens while a device job runs, as the server says now.
export async function openFlashTarget(mode, path = '', label = '') {
  await poll();
  const task = S.server.flash || {};
  if (task.active) {
    toast(busyText(task.kind), true);
    return;
  }
  stopPortScan();
  dialog = {...freshFlash(null), mode, path, label};
  speech.reset();
  S.modal = 'flash';
  S.server.flash = idleTask();
  renderModal();
  const f = dialog;
  await api('flash/reset', {}).catch(() => {});
  if (S.modal !== 'flash' || dialog !== f) return;
  startPortScan();
  poll();
}

function hex4(n) {
  return ((Number(n) || 0) & 0xffff).toString(16).padStart(4, '0');
}

function portList(f) {
  if (f.ports === null) {
    return `<div class="fetching" id="flash-searching"><span class="spinner"></span><span>${
        esc(t('searching'))}</span></div>`;
  }
  if (!f.ports.length) return `<div class="notice amber" id="no-ports">${esc(t('no_ports'))}</div>`;
  let html = f.ports.some((p) => p.recommended) ?
      '' :
      `<div class="notice amber" id="no-solvenar">${esc(t('no_solvenar'))}</div>`;
  html += `<div class="ports" id="flash-ports" role="radiogroup" aria-label="${esc(t('ports_label'))}">` +
      f.ports
          .map((p) => {
            const on = p.path === f.port;
            return (
                `<label class="port${on ? ' is-chosen' : ''}${
                    p.recommended ? ' is-recommended' : ''}" data-action="pick-port" data-port="${esc(p.path)}">` +
                `<input type="radio" name="port" value="${esc(p.path)}"${on ? ' checked' : ''}>` +
                `<span class="port-main"><b class="port-label">${
                    esc(p.recommended ? t('port_recommended') : p.label || p.path)}</b>` +
                `<span class="port-meta mono">${esc(p.path)} · ${hex4(p.vid)}:${hex4(p.pid)}</span></span>` +
                (p.recommended ? `<span class="chip green">ESP32-C3</span>` : '') + `</label>`);
          })
          .join('') +
      `</div>`;
  return html;
}

function targetTitle(p) {
  if (p) return `<h3 class="dialog-play">${esc(pick(p.title))}</h3>`;
  const name = dialog.label || dialog.path.trim();
  return name ? `<h3 class="dialog-play">${esc(name)}</h3>` : '';
}

function chooseBody(p) {
  const f = dialog;
  const st = S.server;
  const fw = (p && p.firmware) || {};
  const head = p ? targetTitle(p) +
          `<p class="muted mono" id="flash-ready">${esc(t('firmware'))} ${esc(fmtBytes(fw.size))} · SHA-256 ` +
          `${esc(fw.sha256 ? String(fw.sha256).slice(0, 16) + '…' : '—')}</p>` :
                   flashTargetHead();
  const installer =
      p && st.installer && p.slug === st.installer ? `<div class="notice amber">${esc(t('installer_warn'))}</div>` : '';
  const agree = f.mode === 'backup' ? t('flash_agree_backup') : t('flash_agree');
  const canStart = canStartFlash(f);
  // Says what still holds the start back, next to the button it holds back.
  let hint = '';
  if (f.mode === 'file' && !f.path.trim())
    hint = t('start_hint_file');
  else if (!f.port)
    hint = t('start_hint_port');
  else if (!f.agree)
    hint = t('start_hint_agree');
  return (
      stepMarker(1) + head + installer + `<p class="step-text" id="step-connect">${esc(t('step_connect'))}</p>` +
      portList(f) + `<label class="agree"><input type="checkbox" id="flash-agree"${f.agree ? ' checked' : ''}>` +
      `<span>${esc(agree)}</span></label>` +
      `<div class="notice" id="flash-warn">${esc(t('flash_warn'))}</div>` +
      `<div class="actions"><button class="btn ghost" data-action="scan-ports" id="flash-refresh">${
          esc(t('refresh'))}</button>` +
      `<button class="btn ghost" data-action="close-modal">${esc(t('cancel'))}</button>` +
      `<button class="btn primary" data-action="start-flash" id="flash-start"${canStart ? '' : ' disabled'}${
          hint ? ' aria-describedby="flash-start-hint"' :
                 ''}>${ICON.usb}<span>${esc(t('start_flash'))}</span></button></div>` +
      (hint ? `<p class="start-hint" id="flash-start-hint">${esc(hint)}</p>` : ''));
}

function cardidNote(task) {
  if (!task.cardidOverwritten) return '';
  return (
      `<div class="notice amber" id="cardid-note"><span>${esc(t('cardid_overwritten'))}</span> ` +
      `<button class="link" data-action="reveal-backup">${esc(t('open_backup'))}</button></div>`);
}

function flashPercent(task) {
  if (task.stage === 'writing' || task.stage === 'verifying') return Math.max(0, Math.min(100, task.percent || 0));
  return task.stage === 'resetting' ? 100 : 0;
}

function runningBody(task, p) {
  const percent = flashPercent(task);
  return (
      stepMarker(2) + targetTitle(p) +
      `<p class="stage-text" id="flash-stage" data-stage="${esc(task.stage)}">${esc(t('stage_' + task.stage))}…</p>` +
      progressBar({id: 'flash-bar', label: t('flash_progress'), percent}) +
      `<div class="sync-line"><span class="mono" id="flash-port">${esc(task.port || dialog.port)}</span>` +
      `<span id="flash-percent">${percent}%</span></div>` + deviceInfo(task) +
      `<div class="notice" id="flash-warn">${esc(t('flash_warn'))}</div>` +
      logBlock(task.logs, dialog.logOpen, 'flash-log'));
}

function doneBody(task, p) {
  const replug = !task.restarted;
  return (
      stepMarker(4) + `<div class="result ok"><span class="result-mark" aria-hidden="true">✓</span>` +
      `<h3 id="flash-result">${esc(t('flash_done'))}</h3></div>` + targetTitle(p) +
      `<p class="muted" id="flash-done-sub">${
          esc(replug ? t('flash_done_replug') : t(p ? 'flash_done_sub' : 'flash_done_generic'))}</p>` +
      (replug ? `<div class="notice amber" id="flash-replug">${esc(t('flash_done_replug'))}</div>` : '') +
      deviceInfo(task) + cardidNote(task) + logBlock(task.logs, dialog.logOpen, 'flash-log') +
      `<div class="actions"><button class="btn primary" data-action="close-modal" id="flash-done">${
          esc(t('done'))}</button></div>`);
}

// Failures that another try on the same device cannot mend, with the next
// step for each; the rest are worth retrying as they are.
const DEAD_ENDS = ['wrong_chip', 'secure', 'flash_size', 'image_chip'];

export function failureAdvice(task) {
  const code = task.errorCode || 'other';
  const text = errText(code, task.error);
  const next = DEAD_ENDS.includes(code) ? t('next_' + code) : '';
  // The device's own words, when they say more than the advice.
  const details = task.error && task.error !== text ? task.error : '';
  return {text, next, details, retryFirst: !DEAD_ENDS.includes(code)};
}

function failedBody(task) {
  const a = failureAdvice(task);
  const close = `<button class="btn ${a.retryFirst ? 'ghost' : 'primary'}" data-action="close-modal" id="flash-close">${
      esc(t('close'))}</button>`;
  const retry = `<button class="btn ${a.retryFirst ? 'primary' : 'ghost'}" data-action="flash-retry" id="flash-retry">${
      esc(a.retryFirst ? t('retry') : t('try_again'))}</button>`;
  // The restore is offered once there is a page to do it on.
  const restore = serves('tools') ?
      `<p class="restore-link"><a href="#/tools/restore" data-action="go-restore" id="flash-restore-link">${
          esc(t('restore_link'))}</a></p>` :
      '';
  return (
      `<div class="result bad"><span class="result-mark" aria-hidden="true">!</span>` +
      `<h3 id="flash-result">${esc(t('flash_failed'))}</h3></div>` +
      `<div class="notice red" id="flash-error">${esc(a.text)}</div>` +
      (a.next ? `<p class="next-step" id="flash-next">${esc(a.next)}</p>` : '') +
      (a.details ? `<p class="muted mono" id="flash-details">${esc(t('fail_details', a.details))}</p>` : '') +
      deviceInfo(task) + cardidNote(task) + logBlock(task.logs, dialog.logOpen, 'flash-log') + restore +
      `<div class="actions">${a.retryFirst ? close + retry : retry + close}</div>`);
}

export function flashBody() {
  const f = dialog;
  const p = f.mode === 'play' ? S.bySlug.get(f.slug) : null;
  if (f.mode === 'play' && !p) return '';
  const task = S.server.flash || {};
  switch (flashCase(task, f, p)) {
    case 'fetch':
      return fetchBody(p);
    case 'choose':
      return chooseBody(p);
    case 'done':
      return doneBody(task, p);
    case 'failed':
      return failedBody(task);
  }
  return runningBody(task, p);
}

export async function openInstall(slug) {
  const task = S.server.flash || {};
  if (task.active && task.kind && task.kind !== 'flash') {
    toast(errText('busy'), true);
    return;
  }
  const p = S.bySlug.get(slug);
  if (!p) return;
  stopPortScan();
  dialog = freshFlash(slug);
  speech.reset();
  S.modal = 'flash';
  // A finished task of an earlier install is cleared first; a running one stays.
  if (!task.active) S.server.flash = idleTask();
  renderModal();
  await api('flash/reset', {}).catch(() => {});
  if (S.modal !== 'flash' || dialog.slug !== slug) return;
  if (!p.ready)
    requestFetch(slug);
  else if (portScanWanted(S.server.flash, dialog))
    startPortScan();
  poll();
}

async function retryFlash() {
  await api('flash/reset', {}).catch(() => {});
  const task = S.server.flash || {};
  if (!task.active) S.server.flash = idleTask();
  startPortScan();
  poll();
}

function dialogTitle() {
  if (dialog.mode === 'file') return t('local_title');
  if (dialog.mode === 'backup') return t('backup_write_title');
  return t('flash_title');
}

registerModal('flash', {
  title: dialogTitle,
  body: flashBody,
  // No way out while the device is being written.
  closable: () => !(S.server && S.server.flash && S.server.flash.active),
  closing() {
    stopPortScan();
    api('flash/reset', {}).catch(() => {});
  },
  // Polls redraw the dialog often; an unchanged body keeps its elements.
  keepUnchanged: true,
});

pollFastWhile('install', () => S.modal === 'flash');

const speech = createSpeaker();  // the open dialog's steps and result, said aloud

// Each poll: the fetched firmware makes the play ready, and the port list
// starts once the firmware is on disk and the device is free.
on('state', (st) => {
  if (S.modal !== 'flash') return;
  const p = dialog.mode === 'play' ? S.bySlug.get(dialog.slug) : null;
  const f = st.fetch || {};
  if (p && f.slug === p.slug && f.done && !p.ready && !dialog.requesting) markReady(p);
  const onDisk = dialog.mode === 'play' ? !!(p && p.ready) : true;
  if (onDisk && !dialog.scanning && portScanWanted(st.flash, dialog)) startPortScan();
  speech.say(taskSpeech(st, p));
});


// What the dialog shows, said once per step or result; the percentage while
// writing comes through the announcer's pace.
export function taskSpeech(st, p) {
  const task = st.flash || {};
  const c = flashCase(task, dialog, p);
  if (c === 'running') {
    const stage = t('stage_' + task.stage);
    const percent = flashPercent(task);
    return {
      key: 'stage:' + task.stage,
      status: stage + '…',
      progress: percent > 0 && percent < 100 ? t('stage_percent', stage, percent) : '',
    };
  }
  if (c === 'done') {
    return {
      key: 'done',
      status: `${t('flash_done')}. ${task.restarted ? t('flash_done_sub') : t('flash_done_replug')}`
    };
  }
  if (c === 'failed') return {key: 'failed', alert: `${t('flash_failed')}: ${failureAdvice(task).text}`};
  const err = c === 'fetch' && p ? fetchFailure(p) : null;
  if (err) return {key: 'fetch-failed:' + err.code, alert: fetchErrorText(err)};
  return {key: c};
}

registerActions({
  flash(el) {
    openInstall(el.dataset.slug);
  },
  'fetch-retry'() {
    if (dialog.slug) requestFetch(dialog.slug);
  },
  'pick-port'(el) {
    if (dialog.port === el.dataset.port) return;
    dialog.port = el.dataset.port;
    updateModal();
  },
  'scan-ports'() {
    startPortScan();
  },
  async 'start-flash'() {
    if (!canStartFlash(dialog)) return;
    dialog.starting = true;
    updateModal();
    try {
      await startFlashTarget();
      await poll();
    } finally {
      dialog.starting = false;
      updateModal();
    }
  },
  'flash-retry'() {
    return retryFlash();
  },
  'go-restore'() {
    const task = S.server.flash || {};
    if (task.active) return;
    closeModal();
    location.hash = '#/tools/restore';
  },
  async 'file-pick'() {
    const f = dialog;
    const r = await api('file/choose', {});
    if (dialog !== f || !r || !r.path) return;
    f.path = r.path;
    f.label = r.path.split(/[\\/]/).pop();
    updateModal();
  },
  'reveal-backup'() {
    return api('reveal', {target: 'backup'});
  },
});

registerFields('change', {
  'input[name="port"]'(el) {
    dialog.port = el.value;
    updateModal();
  },
  '#flash-agree'(el) {
    dialog.agree = el.checked;
    updateModal();
  },
});

registerFields('input', {
  '#flash-file-path'(el) {
    dialog.path = el.value;
    dialog.label = '';
    updateModal();
  },
});

registerFields('toggle', {
  '#dialog-flash details.log'(el) {
    dialog.logOpen = el.open;
    // Opening it shows the newest lines.
    const pre = el.open && $('pre', el);
    if (pre) pre.scrollTop = pre.scrollHeight;
  },
});
