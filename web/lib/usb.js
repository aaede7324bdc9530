// The USB status card of the device pages: the serial ports the computer
// offers, asked for every few seconds while a card is shown. Listing ports
// never opens one, so it is safe while a device job runs.

import {api} from './api.js';
import {$, esc} from './dom.js';
import {keepFocus} from './focus.js';
import {registerTexts, t} from './i18n.js';
import {on} from './state.js';

registerTexts({
  zh: {
    usb_title: 'USB 连接',
    usb_connected: '已连接',
    usb_unknown: '未识别的设备',
    usb_none: '未连接',
    usb_checking: '正在检查…',
    usb_none_sub: '用能传数据的 USB 线连接 AI Solvenar。',
    usb_unknown_sub: '找到了串口，但看起来不是 AI Solvenar。',
    usb_many: (n) => `连接了 ${n} 台 ESP32-C3 设备，刷入或恢复时请只保留一台。`,
  },
  en: {
    usb_title: 'USB connection',
    usb_connected: 'Connected',
    usb_unknown: 'Unknown device',
    usb_none: 'Not connected',
    usb_checking: 'Checking…',
    usb_none_sub: 'Connect AI Solvenar with a USB cable that carries data.',
    usb_unknown_sub: 'A serial port was found, but it doesn\'t look like an AI Solvenar.',
    usb_many: (n) => `${n} ESP32-C3 devices are connected. Keep only one plugged in to install or restore.`,
  },
});

// How often the list is asked for while a card is shown.
export const USB_POLL_MS = 3000;

// The last answer of "/api/ports": null until the first, [] after a failure.
let ports = null;
let timer = null;

// What the card says for a port list: 'checking' before the first answer,
// then 'many', 'connected' (with the one port), 'unknown' or 'none'.
export function usbStatus(list) {
  if (list === null || list === undefined) return {kind: 'checking'};
  const found = list.filter((p) => p.recommended);
  if (found.length > 1) return {kind: 'many', count: found.length};
  if (found.length === 1) return {kind: 'connected', port: found[0]};
  return {kind: list.length ? 'unknown' : 'none'};
}

const PILLS = {
  checking: ['grey', 'usb_checking'],
  many: ['amber', 'usb_connected'],
  connected: ['green', 'usb_connected'],
  unknown: ['amber', 'usb_unknown'],
  none: ['grey', 'usb_none'],
};

// The card's status line: a pill and the sentence under it.
export function usbStatusMarkup(list) {
  const s = usbStatus(list);
  const [colour, key] = PILLS[s.kind];
  let sub = '';
  if (s.kind === 'many')
    sub = t('usb_many', s.count);
  else if (s.kind === 'connected')
    sub = [s.port.label, s.port.path].filter(Boolean).join(' · ');
  else if (s.kind === 'unknown')
    sub = t('usb_unknown_sub');
  else if (s.kind === 'none')
    sub = t('usb_none_sub');
  return `<span class="status-pill ${colour}" data-usb="${s.kind}"><i aria-hidden="true"></i>${esc(t(key))}</span>` +
      (sub ? `<span class="usb-sub${s.kind === 'connected' ? ' mono' : ''}">${esc(sub)}</span>` : '');
}

// The card; `actions` is markup of the buttons under the status. The status
// is a live region: plugging a device in is heard where it is seen.
export function usbCard(actions = '') {
  return `<section class="panel usb-card" aria-labelledby="usb-title"><h2 class="usb-title" id="usb-title">${
             esc(t('usb_title'))}</h2>` +
      `<p class="usb-status" id="usb-status" role="status">${usbStatusMarkup(ports)}</p>` +
      (actions ? `<div class="actions start usb-actions">${actions}</div>` : '') + `</section>`;
}

function redraw() {
  const el = $('#usb-status');
  if (!el) return;
  const html = usbStatusMarkup(ports);
  if (el.innerHTML !== html) keepFocus(() => (el.innerHTML = html));
}

async function ask() {
  try {
    const answer = await api('ports');
    ports = Array.isArray(answer) ? answer : [];
  } catch {
    ports = [];
  }
  if (timer !== null) redraw();
}

// Starts or stops asking; a page with a card calls it with true, every other
// page with false.
export function watchUsb(on) {
  if (!on) {
    clearInterval(timer);
    timer = null;
    return;
  }
  if (timer !== null) return;
  timer = setInterval(ask, USB_POLL_MS);
  ask();
}

// Asked for exactly while a drawn page shows a card.
on('after-render', () => watchUsb(typeof document !== 'undefined' && !!$('#usb-status')));
