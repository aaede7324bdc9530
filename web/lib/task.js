// Pieces of every display that follows a device job (the install dialog,
// the restore and backup panels): what was learnt about the device, and the
// job's log with its place kept across redraws.

import {$, esc} from './dom.js';
import {timeSet} from './format.js';
import {errText, registerTexts, t} from './i18n.js';

registerTexts({
  zh: {
    log: '日志',
    chip: '芯片',
    mac: 'MAC 地址',
    flash_size: 'Flash 容量',
    retry: '重试',
    open_backup: '打开备份文件夹',
    r_busy_backup: '正在备份设备，请等备份结束后再试。',
    r_busy_restore: '正在恢复出厂，请等恢复结束后再试。',
    r_busy_flash: '正在刷入玩法，请等刷入结束后再试。',
  },
  en: {
    log: 'Log',
    chip: 'Chip',
    mac: 'MAC address',
    flash_size: 'Flash size',
    retry: 'Retry',
    open_backup: 'Open backup folder',
    r_busy_backup: 'A backup is running. Try again when it has ended.',
    r_busy_restore: 'A factory restore is running. Try again when it has ended.',
    r_busy_flash: 'An app is being installed. Try again when it has ended.',
  },
});

// Chip, MAC and flash size, each when known.
export function deviceInfo(task) {
  const rows = [
    ['chip', task.chip],
    ['mac', task.mac],
    ['flash_size', task.flash],
  ].filter(([, v]) => v);
  if (!rows.length) return '';
  return `<dl class="device-info" id="device-info">` +
      rows.map(([k, v]) => `<div data-key="${k}"><dt>${esc(t(k))}</dt><dd class="mono">${esc(v)}</dd></div>`).join('') +
      `</dl>`;
}

// The job's log lines in a collapsible section; nothing without lines.
export function logBlock(lines, open, id) {
  const list = lines || [];
  if (!list.length) return '';
  return (
      `<details class="log"${id ? ` id="${esc(id)}"` : ''}${open ? ' open' : ''}>` +
      `<summary>${esc(t('log'))} <span class="muted">${list.length}</span></summary>` +
      `<pre class="mono">${esc(list.join('\n'))}</pre></details>`);
}

// Where the reader is in the log under `root` before a redraw: whether it is
// open, and its scroll position, or "at the end" to follow new lines.
export function logPlace(root) {
  const log = root && $('details.log', root);
  if (!log) return null;
  const pre = $('pre', log);
  const atEnd = !pre || pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  return {open: log.open, atEnd, top: pre ? pre.scrollTop : 0};
}

// Puts the redrawn log back where logPlace found it.
export function keepLogPlace(root, place) {
  const log = root && $('details.log', root);
  if (!log || !place || !place.open) return;
  log.open = true;
  const pre = $('pre', log);
  if (pre) pre.scrollTop = place.atEnd ? pre.scrollHeight : place.top;
}

// Why a device job cannot start now: the one of `kind` that runs.
export function busyText(kind) {
  const key = {backup: 'r_busy_backup', restore: 'r_busy_restore', flash: 'r_busy_flash'}[kind];
  return key ? t(key) : errText('busy');
}

// Whether the device task `task` has ended since the state document that
// held `prev`, whatever its outcome (done, failed or stopped): it is idle
// with an end time that is new.
export function taskEnded(task, prev) {
  return !!task && !task.active && timeSet(task.endedAt) && task.endedAt !== (prev && prev.endedAt);
}
