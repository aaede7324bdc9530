// The factory restore and firmware backup pages: each one job panel that
// follows the device task from its start to its end, and the options the job
// starts with (the backup folder, and for a restore the full backup first).

import {registerActions, registerFields} from '../lib/actions.js';
import {api} from '../lib/api.js';
import {$, applyWidths, esc, progressBar, toast} from '../lib/dom.js';
import {keepFocus} from '../lib/focus.js';
import {timeSet} from '../lib/format.js';
import {errText, I18N, registerTexts, t} from '../lib/i18n.js';
import {ICON} from '../lib/icons.js';
import {createSpeaker} from '../lib/live.js';
import {poll} from '../lib/poll.js';
import {registerPage} from '../lib/router.js';
import {on, S} from '../lib/state.js';
import {busyText, deviceInfo, keepLogPlace, logBlock, logPlace} from '../lib/task.js';
import {usbCard} from '../lib/usb.js';

registerTexts({
  zh: {
    restore_title: '恢复出厂',
    restore_lead: '把 AI Solvenar 恢复成出厂时的默认玩法 Solvenar。设备的身份区（序列号和密钥）保持不变。',
    backup_title: '固件备份',
    backup_lead: '把设备的整个 Flash（8 MB）读出来，存到备份文件夹；以后可以写回同一台设备。',
    backup_start: '开始备份',
    backup_again: '再备份一次',
    b_idle_sub: '点"开始备份"，然后插入设备。备份只读取，不会改动设备上的任何内容。',
    b_backup: '正在读取 Flash',
    b_backup_sub: '正在把设备的整个 Flash 复制到电脑上。',
    b_verifying: '正在校验备份',
    b_verifying_sub: '正在核对读出的内容和设备上的一致。',
    b_done: '备份完成',
    b_done_sub: '设备的整个 Flash 已保存，可以随时写回这台设备。',
    b_failed: '备份失败',
    b_saved_to: '保存位置',
    b_warn: '备份过程中请勿拔出设备或关闭本程序。',
    b_progress: '备份进度',
    restore_step1: '只用 USB 数据线连接一台 AI Solvenar，先拔掉其他 ESP32 设备。',
    restore_step2: '点"开始恢复"。设备无法启动时，按住 BOOT 键再插入 USB，程序会自动找到它。',
    restore_start: '开始恢复',
    restore_confirm: '请确认电脑只连接了一台 AI Solvenar。开始后请勿拔线，也不要关闭本程序。',
    restore_go: '确认恢复',
    r_warn: '恢复过程中请勿拔出设备或关闭本程序。',
    r_progress: '恢复进度',
    restore_stop: '停止',
    restore_stopping: '正在停止…',
    restore_again: '再恢复一次',
    r_idle: '准备恢复',
    r_idle_sub: '恢复会先备份设备，再写入出厂固件并校验。',
    r_preparing: '正在准备',
    r_preparing_sub: '正在检查内置的出厂固件。',
    r_waiting: '正在等待设备',
    r_replug: '请插入 AI Solvenar；已经插着的话，拔掉再插一次。设备无法启动时，按住 BOOT 键再插入。',
    r_not_seen: '还没有看到任何设备。请换一根能传数据的 USB 线或换一个 USB 口，按住 BOOT 键再插入。',
    r_multiple: '连接了不止一台 ESP32 设备，请只保留这一台 AI Solvenar。',
    r_code43: (p) => `Windows 报告设备 USB 异常（${p}），请拔插一次设备。`,
    r_waited: (s, max) => `已等待 ${s} 秒（最多 ${max} 秒）`,
    r_connecting: '正在连接设备',
    r_connecting_sub: '已经找到设备，正在读取芯片信息。',
    r_backup: '正在备份',
    r_backup_sub: '正在把设备当前的 Flash 备份到电脑上。',
    r_writing: '正在写入出厂固件',
    r_writing_sub: '已开始写入，为保护设备不能再停止。',
    r_verifying: '正在校验',
    r_verifying_sub: '正在核对写入的固件和设备的身份区。',
    r_resetting: '正在重启设备',
    r_resetting_sub: '马上就好。',
    r_done: '恢复完成',
    r_done_sub: '设备已重启，正在运行默认玩法 Solvenar。',
    r_done_replug: '设备没有自动重启，请拔插一次 USB。',
    r_failed: '恢复失败',
    r_failed_sub: '设备的身份区没有被改动，可以直接再试一次。',
    r_cancelled: '已停止',
    r_cancelled_sub: '没有写入设备，可以随时重新开始。',
    r_blank_id:
        '设备的身份区（序列号和密钥）是空的。出厂固件已写入，但设备可能无法联网认证，请联系 Brenvik 并提供 MAC 地址。',
    r_unknown_id: '没有在设备的身份区找到完整的序列号和密钥。如果设备无法联网认证，请联系 Brenvik 并提供 MAC 地址。',
    r_percent: (s, n) => `${s}，${n}%`,
    r_options: '选项',
    r_backup_dir: '备份文件夹',
    r_dir_change: '更改文件夹',
    r_dir_use: '使用这个文件夹',
    r_full: '恢复前先备份整个 Flash（推荐）',
    r_safety: '恢复只写入出厂固件，从不改写设备的身份区；每次运行的报告和日志都保存在备份文件夹里。',
    r_fw: '出厂固件',
  },
  en: {
    restore_title: 'Factory restore',
    restore_lead:
        'Put your AI Solvenar back to the default app Solvenar, as it left the factory. The identity area (serial number and keys) stays as it is.',
    backup_title: 'Firmware backup',
    backup_lead:
        'Read the whole flash of the device (8 MB) into the backup folder. You can write it back to the same device later.',
    backup_start: 'Start backup',
    backup_again: 'Back up again',
    b_idle_sub: 'Press Start backup, then plug in the device. A backup only reads; nothing on the device changes.',
    b_backup: 'Reading the flash',
    b_backup_sub: 'Copying the whole flash of the device to this computer.',
    b_verifying: 'Checking the backup',
    b_verifying_sub: 'Making sure the copy matches what the device holds.',
    b_done: 'Backup finished',
    b_done_sub: 'The whole flash is saved. It can be written back to this device at any time.',
    b_failed: 'Backup failed',
    b_saved_to: 'Saved to',
    b_warn: 'Do not unplug the device or quit the app during the backup.',
    b_progress: 'Backup progress',
    restore_step1: 'Connect only one AI Solvenar by USB. Unplug any other ESP32 boards first.',
    restore_step2:
        'Press Start restore. If the device will not start, hold BOOT while plugging in USB; the app finds it by itself.',
    restore_start: 'Start restore',
    restore_confirm: 'Make sure only one AI Solvenar is connected. Do not unplug it or close the app once it starts.',
    restore_go: 'Restore now',
    r_warn: 'Do not unplug the device or quit the app during the restore.',
    r_progress: 'Restore progress',
    restore_stop: 'Stop',
    restore_stopping: 'Stopping…',
    restore_again: 'Restore again',
    r_idle: 'Ready to restore',
    r_idle_sub: 'The restore backs the device up first, then writes the factory firmware and checks it.',
    r_preparing: 'Preparing',
    r_preparing_sub: 'Checking the bundled factory firmware.',
    r_waiting: 'Waiting for the device',
    r_replug:
        'Plug in the AI Solvenar, or unplug it and plug it in again. If it will not start, hold BOOT while plugging it in.',
    r_not_seen:
        'No device has shown up yet. Try a cable that carries data or another USB port, and hold BOOT while plugging in.',
    r_multiple: 'More than one ESP32 device is connected. Keep only this AI Solvenar plugged in.',
    r_code43: (p) => `Windows reports a USB error on ${p}. Unplug and replug the device once.`,
    r_waited: (s, max) => `Waited ${s} s (up to ${max} s)`,
    r_connecting: 'Connecting to the device',
    r_connecting_sub: 'Device found; reading its chip.',
    r_backup: 'Backing up',
    r_backup_sub: 'Copying the device’s current flash to this computer.',
    r_writing: 'Writing the factory firmware',
    r_writing_sub: 'Writing has started; to protect the device it can no longer be stopped.',
    r_verifying: 'Verifying',
    r_verifying_sub: 'Checking the firmware written and the identity area.',
    r_resetting: 'Restarting the device',
    r_resetting_sub: 'Almost done.',
    r_done: 'Restore finished',
    r_done_sub: 'The device has restarted into the default app Solvenar.',
    r_done_replug: 'The device did not restart by itself. Unplug and replug USB once.',
    r_failed: 'Restore failed',
    r_failed_sub: 'The identity area was not touched. You can try again right away.',
    r_cancelled: 'Stopped',
    r_cancelled_sub: 'Nothing was written to the device. You can start again at any time.',
    r_blank_id:
        'The device identity area (serial number and keys) is empty. The factory firmware is installed, but the device may fail to sign in online. Contact Brenvik with the MAC address.',
    r_unknown_id:
        'No complete serial number and keys were found in the identity area. If the device cannot sign in online, contact Brenvik with the MAC address.',
    r_percent: (s, n) => `${s}, ${n}%`,
    r_options: 'Options',
    r_backup_dir: 'Backup folder',
    r_dir_change: 'Change folder',
    r_dir_use: 'Use this folder',
    r_full: 'Back up the whole flash first (recommended)',
    r_safety:
        'A restore writes only the factory firmware and never the identity area. Each run leaves its report and log in the backup folder.',
    r_fw: 'Factory firmware',
  },
});

// The stages of a restore in their order; where no percentage is measured,
// the stage's place in it drives the progress bar.
export const RESTORE_STAGES = Object.freeze(
    ['preparing', 'waiting', 'connecting', 'checking', 'backup', 'writing', 'verifying', 'cardid', 'resetting']);

// How long the job waits for a device to appear, in seconds.
export const WAIT_SECONDS = 150;

// The stages whose percentage the job measures (a backup's check is not).
const MEASURED = ['backup', 'writing', 'verifying'];

// From these on a restore writes the device and can no longer be stopped.
const UNSTOPPABLE = ['writing', 'verifying', 'cardid', 'resetting'];

// The panels' own state: the full backup before a restore, the restore's
// confirmation step, the log section left open, a start on its way.
export const panelState = {
  full: true,
  confirm: false,
  logOpen: false,
  starting: false
};

const IDLE = Object.freeze({active: false, stage: 'idle', percent: 0, logs: null});

// The device task when it is a job of `kind`, else an idle one.
export function taskOf(st, kind) {
  const task = (st && st.flash) || {};
  return task.kind === kind ? task : IDLE;
}

export function restoreState(st = S.server) {
  return taskOf(st, 'restore');
}

// Another kind of device job is running.
function otherActive(st, kind) {
  const task = (st && st.flash) || {};
  return !!task.active && task.kind !== kind;
}

const has = (key) => Object.prototype.hasOwnProperty.call(I18N.zh, key);

// The texts' key for `name`: a backup's own wording where it has one.
function textKey(name, kind) {
  return kind === 'backup' && has('b_' + name) ? 'b_' + name : 'r_' + name;
}

// The stage as the panel names it: checking the chip belongs to connecting,
// checking the identity area to verifying, and a stage without texts of its
// own shows as preparing.
export function stageName(stage) {
  const name = stage === 'checking' ? 'connecting' : stage === 'cardid' ? 'verifying' : stage;
  return has('r_' + name) ? name : 'preparing';
}

export function stageTitle(task, kind) {
  return t(textKey(stageName(task.stage), kind));
}

// The bar's percentage, or null while it moves without end (waiting for the
// device, checking a backup).
export function runningPercent(task, kind) {
  if (task.stage === 'waiting' || (kind === 'backup' && task.stage === 'verifying')) return null;
  if (MEASURED.includes(task.stage)) return Math.max(0, Math.min(100, Number(task.percent) || 0));
  const at = RESTORE_STAGES.indexOf(task.stage);
  return at < 0 ? 0 : Math.round(((at + 1) / RESTORE_STAGES.length) * 100);
}

// Whole seconds since the job started; none before a start time is known.
function waitedSeconds(task, now) {
  const at = timeSet(task.startedAt) ? Date.parse(task.startedAt) : NaN;
  return Number.isNaN(at) ? 0 : Math.max(0, Math.floor((now - at) / 1000));
}

// The advice while waiting for the device, by the job's hint.
function waitingAdvice(task, kind) {
  const id = `${kind}-sub`;
  switch (task.hint) {
    case 'multiple':
      return `<p class="notice amber" id="${id}">${esc(t('r_multiple'))}</p>`;
    case 'code43':
      return `<p class="notice amber" id="${id}">${esc(t('r_code43', task.port || 'COM'))}</p>`;
    case 'not_seen':
      return `<p class="notice red" id="${id}">${esc(t('r_not_seen'))}</p>`;
  }
  return `<p class="muted" id="${id}">${esc(t('r_replug'))}</p>`;
}

function stopButton(task, kind) {
  if (kind === 'restore' && UNSTOPPABLE.includes(task.stage)) return '';
  const stopping = !!task.cancelling;
  return (
      `<div class="actions start"><button class="btn ghost" data-action="restore-cancel" id="${kind}-stop" ` +
      `aria-describedby="${kind}-title"${stopping ? ' disabled' : ''}>${
          esc(t(stopping ? 'restore_stopping' : 'restore_stop'))}</button></div>`);
}

// The panel of a running restore or backup.
export function runningBody(task, kind, now = Date.now()) {
  const name = stageName(task.stage);
  let sub;
  if (task.stage === 'waiting') {
    sub = waitingAdvice(task, kind) +
        `<p class="muted waited" id="${kind}-waited">${esc(t('r_waited', waitedSeconds(task, now), WAIT_SECONDS))}</p>`;
  } else {
    const key = textKey(name + '_sub', kind);
    sub = has(key) ? `<p class="muted" id="${kind}-sub">${esc(t(key))}</p>` : '';
  }
  const percent = runningPercent(task, kind);
  return (
      `<h3 class="stage-text" id="${kind}-title" data-stage="${esc(task.stage)}">${esc(stageTitle(task, kind))}…</h3>` +
      sub + progressBar({id: `${kind}-bar`, label: t(kind === 'backup' ? 'b_progress' : 'r_progress'), percent}) +
      stopButton(task, kind) + deviceInfo(task) +
      `<div class="notice" id="${kind}-warn">${esc(t(kind === 'backup' ? 'b_warn' : 'r_warn'))}</div>` +
      logBlock(task.logs, panelState.logOpen, `${kind}-log`));
}

function restoreSteps() {
  return `<ol class="tool-steps" id="restore-steps"><li>${esc(t('restore_step1'))}</li><li>${
      esc(t('restore_step2'))}</li></ol>`;
}

function busyNotice(st, kind) {
  return `<div class="notice amber" id="${kind}-busy">${esc(busyText(st.flash.kind))}</div>`;
}

function workerNotice(st, kind) {
  return st.worker === false ? `<div class="notice red" id="${kind}-worker">${esc(t('err_worker'))}</div>` : '';
}

function heading(kind, stage, text) {
  return `<h3 class="stage-text" id="${kind}-title" data-stage="${esc(stage)}">${esc(text)}</h3>`;
}

function result(kind, ok, stage, text) {
  return `<div class="result ${ok ? 'ok' : 'bad'}"><span class="result-mark" aria-hidden="true">${
             ok ? '✓' : '!'}</span>` +
      `<h3 id="${kind}-title" data-stage="${esc(stage)}">${esc(text)}</h3></div>`;
}

// The finished job's subtitle; a device that did not restart by itself is
// also told as a notice.
function doneSub(task, kind, sub, replug) {
  return `<p class="muted" id="${kind}-sub">${esc(t(task.restarted ? sub : replug))}</p>` +
      (task.restarted ? '' : `<div class="notice amber" id="${kind}-replug">${esc(t(replug))}</div>`);
}

// What the restore found in the identity area: blank, unknown, or nothing to say.
export function identityNotice(cardid) {
  if (!cardid || cardid === 'keys') return '';
  const key = cardid === 'blank_ff' || cardid === 'blank_00' ? 'r_blank_id' : 'r_unknown_id';
  return `<div class="notice amber" id="restore-identity">${esc(t(key))}</div>`;
}

function button(action, id, text, primary, disabled = false) {
  return `<button class="btn ${primary ? 'primary' : 'ghost'}" data-action="${action}" id="${id}"${
      disabled ? ' disabled' : ''}>${esc(text)}</button>`;
}

function restoreIdle(st, task) {
  const ui = panelState;
  const cancelled = task.stage === 'cancelled';
  const blocked = st.worker === false || ui.starting;
  const start = ui.confirm ?
      `<div class="notice amber confirm" id="restore-confirm" tabindex="-1">${esc(t('restore_confirm'))}</div>` +
          `<div class="actions">${button('restore-unconfirm', 'restore-unconfirm', t('cancel'), false)}${
              button('restore-go', 'restore-go', t('restore_go'), true, blocked)}</div>` :
      `<button class="btn primary large wide" data-action="restore-confirm" id="restore-start"${
          blocked ? ' disabled' : ''}>${ICON.usb}<span>${esc(t('restore_start'))}</span></button>`;
  return restoreSteps() + heading('restore', task.stage, t(cancelled ? 'r_cancelled' : 'r_idle')) +
      `<p class="muted" id="restore-sub">${esc(t(cancelled ? 'r_cancelled_sub' : 'r_idle_sub'))}</p>` +
      workerNotice(st, 'restore') + start + logBlock(task.logs, ui.logOpen, 'restore-log');
}

function restoreDone(task) {
  return result('restore', true, 'done', t('r_done')) + doneSub(task, 'restore', 'r_done_sub', 'r_done_replug') +
      deviceInfo(task) + identityNotice(task.cardid) +
      `<div class="actions start">${button('reveal-session', 'restore-open', t('open_backup'), false)}${
             button('restore-reset', 'restore-again', t('restore_again'), true)}</div>` +
      logBlock(task.logs, panelState.logOpen, 'restore-log');
}

function restoreFailed(task) {
  const code = task.errorCode || 'other';
  const changed = code === 'cardid_changed';
  const open = task.session || changed ? button('reveal-backup', 'restore-open', t('open_backup'), false) : '';
  const retry = changed ? '' : button('restore-retry', 'restore-retry', t('retry'), true);
  return result('restore', false, 'failed', t('r_failed')) +
      `<div class="notice red" id="restore-error">${esc(errText(code, task.error))}</div>` + deviceInfo(task) +
      (changed ? '' : `<p class="muted" id="restore-failed-sub">${esc(t('r_failed_sub'))}</p>`) +
      (open || retry ? `<div class="actions start">${open}${retry}</div>` : '') +
      logBlock(task.logs, panelState.logOpen, 'restore-log');
}

// The restore panel's body for the state document `st`.
export function restoreMain(st = S.server, now = Date.now()) {
  if (otherActive(st, 'restore')) return restoreSteps() + busyNotice(st, 'restore');
  const task = restoreState(st);
  switch (task.stage) {
    case 'idle':
    case 'cancelled':
      return restoreIdle(st, task);
    case 'done':
      return restoreDone(task);
    case 'failed':
      return restoreFailed(task);
  }
  return runningBody(task, 'restore', now);
}

// The backup panel's body for the state document `st`.
export function backupMain(st = S.server, now = Date.now()) {
  if (otherActive(st, 'backup')) return busyNotice(st, 'backup');
  const task = taskOf(st, 'backup');
  const ui = panelState;
  const log = logBlock(task.logs, ui.logOpen, 'backup-log');
  switch (task.stage) {
    case 'idle':
    case 'cancelled': {
      const cancelled = task.stage === 'cancelled';
      return (cancelled ? heading('backup', 'cancelled', t('r_cancelled')) : '') +
          `<p class="muted" id="backup-sub">${esc(t(cancelled ? 'r_cancelled_sub' : 'b_idle_sub'))}</p>` +
          workerNotice(st, 'backup') +
          `<button class="btn primary large wide" data-action="backup-go" id="backup-start"${
                 st.worker === false || ui.starting ? ' disabled' :
                                                      ''}>${ICON.usb}<span>${esc(t('backup_start'))}</span></button>` +
          log;
    }
    case 'done':
      return result('backup', true, 'done', t('b_done')) + doneSub(task, 'backup', 'b_done_sub', 'r_done_replug') +
          deviceInfo(task) + `<p class="saved-to"><span class="muted">${esc(t('b_saved_to'))}</span> ` +
          `<span class="mono" id="backup-saved">${esc(task.file || task.session || '')}</span></p>` +
          `<div class="actions start">${button('reveal-session', 'backup-open', t('open_backup'), false)}${
                 button('backup-again', 'backup-again', t('backup_again'), true)}</div>` +
          log;
    case 'failed':
      return result('backup', false, 'failed', t('b_failed')) +
          `<div class="notice red" id="backup-error">${esc(errText(task.errorCode || 'other', task.error))}</div>` +
          deviceInfo(task) +
          `<div class="actions start">${button('backup-go', 'backup-retry', t('retry'), true)}</div>` + log;
  }
  return runningBody(task, 'backup', now);
}

// What the panel says aloud: each stage, hint and result once; the measured
// percentage at the announcer's pace.
export function panelSpeech(st, kind) {
  if (otherActive(st, kind)) return {key: 'busy:' + st.flash.kind, status: busyText(st.flash.kind)};
  const task = taskOf(st, kind);
  switch (task.stage) {
    case 'idle':
      return {key: 'idle'};
    case 'cancelled':
      return {key: 'cancelled', status: t('r_cancelled')};
    case 'done':
      return {
        key: 'done',
        status: `${t(kind === 'backup' ? 'b_done' : 'r_done')}. ${
            t(task.restarted ? textKey('done_sub', kind) : 'r_done_replug')}`,
      };
    case 'failed':
      return {
        key: 'failed',
        alert: `${t(kind === 'backup' ? 'b_failed' : 'r_failed')}: ${errText(task.errorCode || 'other', task.error)}`,
      };
  }
  const title = stageTitle(task, kind);
  const hint = task.stage === 'waiting' ? task.hint || '' : '';
  const advice = {multiple: t('r_multiple'), code43: t('r_code43', task.port || 'COM'), not_seen: t('r_not_seen')};
  const percent = runningPercent(task, kind);
  return {
    key: `${stageName(task.stage)}:${hint}${task.cancelling ? ':stopping' : ''}`,
    status: task.cancelling  ? t('restore_stopping') :
        hint && advice[hint] ? `${title}. ${advice[hint]}` :
                               title,
    progress: percent !== null && percent > 0 && percent < 100 && MEASURED.includes(task.stage) ?
        t('r_percent', title, percent) :
        '',
  };
}

// ---------------------------------------------------------------------------
// The page and its per-poll update

const speech = createSpeaker();
let entered = true;  // the page has just been opened: its first state is not said

function pageKind(route) {
  return route && route.tool === 'backup' ? 'backup' : 'restore';
}

function mainBody(kind) {
  return kind === 'backup' ? backupMain() : restoreMain();
}

function optionRow([key, id, value]) {
  return `<div><dt>${esc(t(key))}</dt><dd class="mono" id="${id}">${esc(value || '')}</dd></div>`;
}

// Without the native picker the folder is typed.
function folderField(st, off) {
  if (st.native) return '';
  const dir = (st.restore || {}).backupDir || '';
  return `<label class="label" for="backup-dir-field">${esc(t('r_backup_dir'))}</label>` +
      `<input class="field mono" id="backup-dir-field" spellcheck="false" autocomplete="off" value="${esc(dir)}"${
             off}>`;
}

function optionsPanel(kind) {
  const st = S.server;
  const r = st.restore || {};
  const off = st.flash && st.flash.active ? ' disabled' : '';
  const rows = [];
  if (st.native) rows.push(['r_backup_dir', 'backup-dir', r.backupDir]);
  if (kind === 'restore') rows.push(['r_fw', 'restore-fw', r.firmware]);
  let html = `<h2 class="options-title" id="options-title">${esc(t('r_options'))}</h2>` + folderField(st, off);
  if (rows.length) html += `<dl class="options-list">${rows.map(optionRow).join('')}</dl>`;
  if (kind === 'restore') {
    html += `<label class="agree"><input type="checkbox" id="restore-full"${panelState.full ? ' checked' : ''}${
        off}><span>${esc(t('r_full'))}</span></label>`;
  }
  html += `<div class="actions start"><button class="btn ghost" data-action="choose-backup" id="backup-dir-change"${
      off}>${ICON.folder}<span>${esc(t(st.native ? 'r_dir_change' : 'r_dir_use'))}</span></button>`;
  if (st.native) html += button('reveal-backup', 'backup-dir-open', t('open_backup'), false);
  html += `<a class="btn ghost" href="#/tools/backups" id="my-backups">${esc(t('t_backups'))}</a></div>`;
  if (kind === 'restore') html += `<p class="muted small-print" id="restore-safety">${esc(t('r_safety'))}</p>`;
  return html;
}

function renderTool(route) {
  const kind = pageKind(route);
  const title = t(kind === 'backup' ? 'backup_title' : 'restore_title');
  return (
      `<div class="tool-page" id="${kind}-page">` +
      `<a class="back-link" href="#/tools" id="tools-back">${ICON.left}<span>${esc(t('tools_title'))}</span></a>` +
      `<h1 class="tool-title">${esc(title)}</h1>` +
      `<p class="lead">${esc(t(kind === 'backup' ? 'backup_lead' : 'restore_lead'))}</p>` + usbCard() +
      `<div class="tool-grid"><section class="panel job-panel" id="${kind}-main" tabindex="-1" aria-label="${
          esc(title)}">${mainBody(kind)}</section>` +
      `<section class="panel options" aria-labelledby="options-title">${optionsPanel(kind)}</section></div></div>`);
}

// Settings that cannot change while a device job runs are locked meanwhile.
function lockOptions(active) {
  for (const sel of ['#restore-full', '#backup-dir-change', '#backup-dir-field']) {
    const el = $(sel);
    if (el) el.disabled = active;
  }
}

function say(kind) {
  const what = panelSpeech(S.server, kind);
  if (entered) {
    speech.say({key: what.key});
    entered = false;
    return;
  }
  speech.say(what);
}

let shownBody = '';

// Redraws the job panel on every poll: focus stays on the control it was on
// (else on the panel), and the log stays open where the reader left it,
// following new lines when it was at the end.
export function updateRestore() {
  if (!S.server || S.route.name !== 'tools') return;
  const kind = pageKind(S.route);
  const el = $(`#${kind}-main`);
  if (!el) return;
  const html = mainBody(kind);
  if (html !== shownBody) {
    const place = logPlace(el);
    keepFocus(() => {
      el.innerHTML = html;
    }, el);
    shownBody = html;
    keepLogPlace(el, place);
    applyWidths(el);
  }
  lockOptions(!!(S.server.flash && S.server.flash.active));
  say(kind);
}

function mounted() {
  const kind = pageKind(S.route);
  const el = $(`#${kind}-main`);
  shownBody = el ? mainBody(kind) : '';
  keepLogPlace(el, {open: panelState.logOpen, atEnd: true});
  say(kind);
}

registerPage('restore', {
  routes: ['tools'],
  // The factory restore's own short address.
  paths: {restore: () => ({name: 'tools', tool: 'restore'})},
  shows: (route) => route.tool === 'restore' || route.tool === 'backup',
  render: renderTool,
  mounted,
  update: updateRestore,
  key: () => 'tool:' + pageKind(S.route),
});

on('route', (route) => {
  if (route.name !== 'tools') return;
  entered = true;
  panelState.confirm = false;
});

// ---------------------------------------------------------------------------
// Actions

// After a start or a stop the pressed button is gone; focus goes to the panel.
function focusPanel(kind) {
  const el = $(`#${kind}-main`);
  const a = document.activeElement;
  if (el && (!a || a === document.body || !a.isConnected)) el.focus({preventScroll: true});
}

async function act(kind, fn) {
  try {
    await fn();
  } finally {
    await poll(true);
    focusPanel(kind);
  }
}

export async function startRestore() {
  const box = $('#restore-full');
  if (box) panelState.full = box.checked;
  panelState.confirm = false;
  panelState.starting = true;
  try {
    await act('restore', () => api('restore/start', {fullBackup: panelState.full}));
  } finally {
    panelState.starting = false;
  }
}

async function startBackup() {
  panelState.starting = true;
  try {
    await act('backup', async () => {
      await api('flash/reset', {});
      await api('firmware-backup/start', {});
    });
  } finally {
    panelState.starting = false;
  }
}

registerActions({
  'restore-confirm'() {
    panelState.confirm = true;
    updateRestore();
    const note = $('#restore-confirm');
    if (note) note.focus();
  },
  'restore-unconfirm'() {
    panelState.confirm = false;
    updateRestore();
    const start = $('#restore-start');
    if (start) start.focus();
  },
  'restore-go'() {
    return startRestore();
  },
  async 'restore-retry'() {
    await api('flash/reset', {});
    await startRestore();
  },
  'restore-reset'() {
    return act('restore', () => api('flash/reset', {}));
  },
  'restore-cancel'() {
    return act(pageKind(S.route), () => api('restore/cancel', {}));
  },
  'backup-go'() {
    return startBackup();
  },
  'backup-again'() {
    return act('backup', () => api('flash/reset', {}));
  },
  'reveal-session'() {
    return api('reveal', {target: 'restore-session'});
  },
  async 'choose-backup'() {
    if (S.server.native) {
      await api('backup/choose', {});
    } else {
      const field = $('#backup-dir-field');
      await api('backup/set', {dir: field ? field.value.trim() : ''});
    }
    toast(t('saved'));
    await poll(true);
  },
});

registerFields('change', {
  '#restore-full'(el) {
    panelState.full = el.checked;
  },
});

registerFields('toggle', {
  '.job-panel details.log'(el) {
    panelState.logOpen = el.open;
  },
});
