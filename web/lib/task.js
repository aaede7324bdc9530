// Pieces of every display that follows a device job (the install dialog,
// the restore and backup panels): what was learnt about the device, and the
// job's log with its place kept across redraws.

import {$, esc} from './dom.js';
import {registerTexts, t} from './i18n.js';

registerTexts({
  zh: {
    log: '日志',
    chip: '芯片',
    mac: 'MAC 地址',
    flash_size: 'Flash 容量',
    retry: '重试',
    open_backup: '打开备份文件夹',
  },
  en: {
    log: 'Log',
    chip: 'Chip',
    mac: 'MAC address',
    flash_size: 'Flash size',
    retry: 'Retry',
    open_backup: 'Open backup folder',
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
