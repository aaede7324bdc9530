// The Wi-Fi picker of the Bluetooth screens: the networks a device hears, a
// hidden network's name, the password and the join button. Its state
// (BL.wifi) starts afresh with every connection. What it scans with and
// joins is the screen's that shows it, registered under a kind: "inst" the
// installer (lib/ble-installer.js), "bf" a device in Wi-Fi setup
// (pages/blufi.js).

import {registerActions, registerFields} from './actions.js';
import {searching} from './ble-lists.js';
import {BL, bleRefresh, onBleOpen} from './ble-session.js';
import {$, esc} from './dom.js';
import {registerTexts, t} from './i18n.js';
import {announce} from './live.js';

registerTexts({
  zh: {
    wifi_choose: '选择 Wi-Fi 网络',
    wifi_scan: '扫描',
    wifi_refresh: '刷新',
    wifi_scanning: '设备正在扫描 Wi-Fi…',
    wifi_none: '没有找到 Wi-Fi 网络',
    wifi_open: '开放网络',
    wifi_hidden: '输入隐藏网络',
    wifi_name: 'Wi-Fi 名称',
    wifi_pw: '密码',
    wifi_join: '连接',
    wifi_joining: '正在连接…',
    wifi_note: '只支持 2.4 GHz 网络。密码只发给设备，App 不保存、不上传。',
    wifi_selected: (s) => `已选择：${s}`,
    wifi_list: 'Wi-Fi 网络',
  },
  en: {
    wifi_choose: 'Choose a Wi-Fi network',
    wifi_scan: 'Scan',
    wifi_refresh: 'Refresh',
    wifi_scanning: 'The device is scanning for Wi-Fi…',
    wifi_none: 'No Wi-Fi networks found',
    wifi_open: 'Open network',
    wifi_hidden: 'Enter a hidden network',
    wifi_name: 'Wi-Fi name',
    wifi_pw: 'Password',
    wifi_join: 'Connect',
    wifi_joining: 'Connecting…',
    wifi_note: 'Only 2.4 GHz networks work. The password goes only to the device. The app doesn\'t save or upload it.',
    wifi_selected: (s) => `Selected: ${s}`,
    wifi_list: 'Wi-Fi networks',
  },
});

function freshWifi() {
  return {list: null, busy: false, joining: false, sel: '', hidden: false, ssid: '', pw: '', error: ''};
}

BL.wifi = freshWifi();

// Each connection starts with a fresh picker.
onBleOpen(() => {
  BL.wifi = freshWifi();
});

const targets = new Map();

// What the picker of `kind` works with: client() the protocol client that
// scans (scanWifi), canJoin() whether its device can join now, join() joins
// the chosen network.
export function registerWifiTarget(kind, target) {
  if (targets.has(kind)) throw new Error(`Wi-Fi picker "${kind}" is registered twice`);
  targets.set(kind, target);
}

export function chosenSsid() {
  const w = BL.wifi;
  return (w.hidden ? w.ssid : w.sel).trim();
}

export function canJoin(kind) {
  const w = BL.wifi;
  if (!chosenSsid() || w.busy || w.joining) return false;
  const target = targets.get(kind);
  return !!target && target.canJoin();
}

function wifiRow(n) {
  const on = BL.wifi.sel === n.ssid && !BL.wifi.hidden;
  return `<li><button class="tool-row wifi-row${on ? ' is-chosen' : ''}" data-action="wifi-pick" data-key="${
             esc(n.ssid)}" aria-pressed="${on}">` +
      `<span class="wifi-ssid">${esc(n.ssid)}</span><span class="muted">${esc(t('ble_rssi', n.rssi))}</span>` +
      (n.open ? `<span class="muted">${esc(t('wifi_open'))}</span>` : '') + `</button></li>`;
}

// The picker for the installer ('inst') or a BluFi device ('bf').
export function wifiPicker(kind, heading) {
  const w = BL.wifi;
  const scanLabel = t(w.list === null ? 'wifi_scan' : 'wifi_refresh');
  let list = '';
  if (w.busy && !w.joining)
    list = searching(t('wifi_scanning'));
  else if (w.list && w.list.length)
    list = `<ul class="wifi-list" aria-label="${esc(t('wifi_list'))}">${w.list.map(wifiRow).join('')}</ul>`;
  else if (w.list)
    list = `<p class="muted" id="wifi-none">${esc(t('wifi_none'))}</p>`;
  const ssidField = w.hidden ? `<label class="label" for="wifi-ssid">${esc(t('wifi_name'))}</label>` +
          `<input class="field" id="wifi-ssid" type="text" maxlength="32" autocomplete="off" spellcheck="false" value="${
                                   esc(w.ssid)}">` :
                               '';
  return `<div class="wifi-head"><h2 class="panel-title" id="wifi-title">${esc(heading)}</h2>` +
      `<button class="btn ghost small" data-action="wifi-scan" data-kind="${kind}" id="wifi-scan"${
             w.busy ? ' disabled' : ''}>${esc(scanLabel)}</button></div>` +
      list + (w.error ? `<div class="notice red" id="wifi-error" role="alert">${esc(w.error)}</div>` : '') +
      `<button class="wifi-switch" role="switch" aria-checked="${w.hidden}" data-action="wifi-hidden" data-kind="${
             kind}" id="wifi-hidden"><span class="switch-knob" aria-hidden="true"></span>${
             esc(t('wifi_hidden'))}</button>` +
      `<div class="wifi-fields">${ssidField}` +
      `<label class="label" for="wifi-pw">${esc(t('wifi_pw'))}</label>` +
      `<input class="field" id="wifi-pw" type="password" maxlength="64" autocomplete="off" value="${esc(w.pw)}" ` +
      `aria-describedby="wifi-note"></div>` +
      `<p class="muted wifi-note" id="wifi-note">${esc(t('wifi_note'))}</p>` +
      `<div class="actions">` +
      (!w.hidden && w.sel ? `<span class="muted wifi-sel">${esc(t('wifi_selected', w.sel))}</span>` : '') +
      `<button class="btn primary" data-action="wifi-join" data-kind="${kind}" id="wifi-join"${
             canJoin(kind) ? '' : ' disabled'}>${esc(t(w.joining ? 'wifi_joining' : 'wifi_join'))}</button></div>`;
}

export async function wifiScan(kind) {
  const w = BL.wifi;
  const target = targets.get(kind);
  const client = target && target.client();
  if (!client || w.busy) return;
  w.busy = true;
  w.error = '';
  bleRefresh();
  try {
    const list = await client.scanWifi();
    if (BL.wifi !== w) return;
    w.list = list;
    if (!w.sel && list.length) w.sel = list[0].ssid;
  } catch (e) {
    if (BL.wifi !== w) return;
    w.error = (e && e.message) || String(e);
    if (w.list === null) w.list = [];
    announce.alert(w.error);
  } finally {
    w.busy = false;
  }
  bleRefresh();
}

registerActions({
  'wifi-scan'(el) {
    wifiScan(el.dataset.kind);
  },
  'wifi-join'(el) {
    const target = targets.get(el.dataset.kind);
    if (target) target.join();
  },
  'wifi-pick'(el) {
    BL.wifi.sel = el.dataset.key;
    BL.wifi.hidden = false;
    bleRefresh();
  },
  'wifi-hidden'() {
    BL.wifi.hidden = !BL.wifi.hidden;
    bleRefresh();
    if (BL.wifi.hidden) {
      const field = $('#wifi-ssid');
      if (field) field.focus();
    }
  },
});

// Typing changes the picker's state without a redraw; the join button
// follows what is typed.
registerFields('input', {
  '#wifi-ssid'(el) {
    BL.wifi.ssid = el.value;
    const join = $('#wifi-join');
    if (join) join.disabled = !canJoin(join.dataset.kind);
  },
  '#wifi-pw'(el) {
    BL.wifi.pw = el.value;
  },
});
