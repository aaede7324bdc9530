// The Device page: the USB status with the jobs a plugged-in device can get,
// the Bluetooth devices nearby, the devices this computer has installed to
// or met (kept in the browser's local storage), and a few tips for when a
// device does not show up; and the frame of one Bluetooth device's page
// under it (#/device/<kind>?id=).

import {registerActions} from '../lib/actions.js';
import {blePanel, bleSavedRows, bleUnavailable} from '../lib/ble-lists.js';
import {bleDevicePage, bleProblem, bleRefresh, bleReplace, bleShown, checkRadio, registerBleView} from '../lib/ble-session.js';
import {$, esc} from '../lib/dom.js';
import {keepFocus} from '../lib/focus.js';
import {pick, registerTexts, t} from '../lib/i18n.js';
import {ICON} from '../lib/icons.js';
import {libraryHash, registerPage} from '../lib/router.js';
import {on, S} from '../lib/state.js';
import {loadList, saveList} from '../lib/stored.js';
import {usbCard} from '../lib/usb.js';

registerTexts({
  zh: {
    nav_device: '设备',
    dev_title: '我的设备',
    dev_lead: '用 USB 数据线连接 AI Solvenar，就能刷入玩法、备份或恢复出厂。',
    dev_go_plays: '去玩法库挑选',
    dev_backup: '备份固件',
    dev_restore: '恢复出厂',
    dev_local: '刷入本地固件',
    my_devices: '用过的设备',
    my_devices_empty: '还没有在这台电脑上刷过设备。刷入完成后，设备会出现在这里。',
    dev_last_play: (title) => `上次刷入：${title}`,
    dev_seen: (date) => `最近连接：${date}`,
    dev_remove: '移除',
    dev_remove_named: (name) => `移除 ${name}`,
    dev_name: (mac) => `AI Solvenar · ${mac}`,
    help_title: '找不到设备？',
    help_items: [
      '换一根能传数据的 USB 线，有些线只能充电。',
      '直接插在电脑上，不要经过 USB 集线器，或换一个 USB 口。',
      '关闭其他可能占用串口的程序，例如串口调试工具。',
      '设备无法启动时，按住 BOOT 键再插入 USB，让它进入下载模式。',
      'Linux 上安装 .deb 安装包会设置好串口权限；之后请重新插拔一次设备。',
    ],
  },
  en: {
    nav_device: 'Device',
    dev_title: 'My device',
    dev_lead: 'Connect AI Solvenar with a USB data cable to install apps, back it up or restore it.',
    dev_go_plays: 'Pick an app in the library',
    dev_backup: 'Back up firmware',
    dev_restore: 'Factory restore',
    dev_local: 'Install a local file',
    my_devices: 'My devices',
    my_devices_empty: 'No device has been installed from this computer yet. A device shows here after an install.',
    dev_last_play: (title) => `Last app: ${title}`,
    dev_seen: (date) => `Last connected ${date}`,
    dev_remove: 'Remove',
    dev_remove_named: (name) => `Remove ${name}`,
    dev_name: (mac) => `AI Solvenar · ${mac}`,
    help_title: 'Device not found?',
    help_items: [
      'Try another USB cable that carries data: some only charge.',
      'Plug it into the computer itself rather than a hub, or try another USB port.',
      'Quit other programs that may hold the serial port, such as serial monitors.',
      'If the device does not start, hold BOOT while plugging in USB to enter download mode.',
      'On Linux the .deb package sets up access to the serial port; unplug and replug the device once after installing it.',
    ],
  },
});

// Where the devices are kept, and how many.
export const DEVICES_KEY = 'plays-devices';
export const DEVICES_MAX = 20;

// The kept list; anything unreadable counts as none.
export function loadDevices(store = globalThis.localStorage) {
  return loadList(DEVICES_KEY, (d) => typeof d.mac === 'string' && d.mac, store);
}

function saveDevices(list, store = globalThis.localStorage) {
  saveList(DEVICES_KEY, list, store);
}

// The list after a finished job on the device `task` describes: the device
// goes first with what is known now, keeping what the older entry knew and
// this job did not say; `title` is the installed play's ({zh, en}) or null.
export function withDevice(list, task, title, at) {
  if (!task || !task.mac) return list;
  const old = list.find((d) => d.mac === task.mac) || {};
  const entry = {mac: task.mac, flash: task.flash || old.flash || '', last: title || old.last || null, at};
  return [entry, ...list.filter((d) => d.mac !== task.mac)].slice(0, DEVICES_MAX);
}

// Called when a device job has just finished.
export function rememberDevice(task, store = globalThis.localStorage, now = new Date()) {
  if (!task || !task.mac) return;
  const p = task.kind === 'flash' && task.slug ? S.bySlug.get(task.slug) : null;
  const title = p && p.title ? {zh: p.title.zh || '', en: p.title.en || ''} : null;
  saveDevices(withDevice(loadDevices(store), task, title, now.toISOString()), store);
}

function forgetDevice(mac) {
  saveDevices(loadDevices().filter((d) => d.mac !== mac));
}

function fmtDate(iso) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleDateString(S.lang === 'en' ? 'en-US' : 'zh-CN', {year: 'numeric', month: 'short', day: 'numeric'});
}

function deviceRow(d) {
  const name = t('dev_name', d.mac);
  const facts = [d.flash, d.last ? t('dev_last_play', pick(d.last)) : '', d.at ? t('dev_seen', fmtDate(d.at)) : '']
                    .filter(Boolean)
                    .map((f) => `<span>${esc(f)}</span>`)
                    .join('');
  return `<li class="device-row" data-mac="${esc(d.mac)}"><div class="device-main"><b class="mono">${
             esc(name)}</b><span class="device-facts muted">${facts}</span></div>` +
      `<button class="btn ghost small" data-action="forget-device" data-mac="${esc(d.mac)}" aria-label="${
             esc(t('dev_remove_named', name))}">${esc(t('dev_remove'))}</button></li>`;
}

// The devices met over Bluetooth come first, then those installed over USB.
function myDevices() {
  const list = loadDevices();
  const rows = bleSavedRows() + (list.length ? `<ul class="device-list">${list.map(deviceRow).join('')}</ul>` : '');
  const body = rows || `<p class="muted" id="my-devices-empty">${esc(t('my_devices_empty'))}</p>`;
  return `<section class="panel" id="my-devices" aria-labelledby="my-devices-title"><h2 class="panel-title" ` +
      `id="my-devices-title">${esc(t('my_devices'))}</h2>${body}</section>`;
}

function help() {
  const list = (key) => {
    const items = t(key);
    return Array.isArray(items) ? items : [];
  };
  const items = [...list('help_items'), ...(S.server && S.server.ble ? list('ble_help') : [])];
  return `<details class="panel help" id="device-help"><summary>${esc(t('help_title'))}</summary><ol>${
      items.map((i) => `<li>${esc(i)}</li>`).join('')}</ol></details>`;
}

function renderDevice() {
  const link = (href, icon, key, primary) =>
      `<a class="btn ${primary ? 'primary' : 'ghost'}" href="${esc(href)}">${icon}<span>${esc(t(key))}</span></a>`;
  const actions = link(libraryHash(S.view), ICON.download, 'dev_go_plays', true) +
      link('#/tools/backup', ICON.folder, 'dev_backup') + link('#/tools/restore', ICON.usb, 'dev_restore') +
      `<button class="btn ghost" data-action="tool-local" id="dev-local">${ICON.right}<span>${
                      esc(t('dev_local'))}</span></button>`;
  return `<div class="tool-page" id="device-page"><h1 class="tool-title">${esc(t('dev_title'))}</h1>` +
      `<p class="lead">${esc(t('dev_lead'))}</p>${usbCard(actions)}${blePanel()}${myDevices()}${help()}</div>`;
}

registerPage('device', {
  paths: {device: (id) => ({name: 'device', id: id || null})},
  // One Bluetooth device's page lives under the same route.
  shows: (route) => !route.id,
  render: renderDevice,
  nav: {text: 'nav_device', order: 10, href: () => '#/device'},
});

on('task-done', (task) => rememberDevice(task));

// The radio is asked anew whenever the Device tab or a device's page opens.
on('route', (route) => {
  if (route.name === 'device') checkRadio();
});

// ---------------------------------------------------------------------------
// One Bluetooth device's page: the back link, then the page registered for
// its address (registerBleDevicePage), or why Bluetooth cannot be used.

function routeId(route) {
  return new URLSearchParams((route && route.query) || '').get('id') || '';
}

function subpage(route) {
  return bleDevicePage('device/' + route.id);
}

function subpageBody(route) {
  const back = `<a class="back-link" href="#/device" id="ble-back">${ICON.left}<span>${esc(t('dev_title'))}</span></a>`;
  if (bleProblem()) return back + bleUnavailable(!!(S.server && S.server.ble));
  const page = subpage(route);
  const id = routeId(route);
  return back + (page && id ? page.body(id) : '');
}

function renderSubpage(route) {
  return `<div class="tool-page ble-page" id="ble-page" data-kind="${esc(route.id || '')}">${subpageBody(route)}</div>`;
}

function mountSubpage() {
  const page = subpage(S.route);
  const id = routeId(S.route);
  if (!bleProblem() && page && id && page.mounted) page.mounted(id);
}

registerPage('ble-device', {
  routes: ['device'],
  shows: (route) => !!route.id,
  render: renderSubpage,
  mounted: mountSubpage,
  update: bleRefresh,
});

function shownSubpage() {
  return S.route.name === 'device' && S.route.id ? $('#ble-page') : null;
}

registerBleView({
  refresh() {
    const el = shownSubpage();
    if (!el) return;
    const page = subpage(S.route);
    if (page && page.refresh)
      page.refresh(routeId(S.route));
    else
      bleReplace(el, subpageBody(S.route));
  },
  drawn() {
    const el = shownSubpage();
    const page = el && subpage(S.route);
    if (el && !(page && page.refresh)) bleShown(el, subpageBody(S.route));
  },
  // The page of a device drawn before the library came starts now.
  ready() {
    if (shownSubpage()) mountSubpage();
  },
});

registerActions({
  'forget-device'(el) {
    const mac = el.dataset.mac;
    forgetDevice(mac);
    const section = $('#my-devices');
    if (!section) return;
    // Focus goes to the next device's button, else the list's heading.
    const next = el.closest('li') && el.closest('li').nextElementSibling;
    const nextMac = next ? next.dataset.mac : null;
    keepFocus(() => {
      section.outerHTML = myDevices();
    });
    const to = (nextMac && $(`#my-devices [data-mac="${CSS.escape(nextMac)}"] button`)) || $('#my-devices-title');
    if (to) {
      if (!to.matches('button')) to.tabIndex = -1;
      to.focus();
    }
  },
});
