// What several Bluetooth screens show: a nearby device as a row with its
// mode's pill, the "searching" line and the notice that Bluetooth is not
// available; and the Device tab's parts, the nearby panel and the rows of
// the devices met before, with the actions of their rows.

import {registerActions} from './actions.js';
import {BL, bleLibrary, bleProblem, bleReplace, bleRescan, bleShown, forgetSaved, openBleDevice, registerBleView} from './ble-session.js';
import {$, esc, toast} from './dom.js';
import {render} from './frame.js';
import {pick, registerTexts, t} from './i18n.js';
import {announce} from './live.js';
import {S} from './state.js';

registerTexts({
  zh: {
    ble_title: '蓝牙',
    ble_nearby: '附近的设备',
    ble_searching_short: '搜索中',
    ble_search_again: '重新搜索',
    ble_lead: '打开 AI Solvenar 并让它靠近电脑，点击设备即可连接。',
    ble_searching: '正在搜索附近的 AI Solvenar…',
    ble_none: '没有发现设备',
    ble_off: '蓝牙不可用',
    ble_off_sub:
        '请打开电脑的蓝牙后重试。macOS 第一次使用时会询问是否允许使用蓝牙，请选择允许（也可以在“系统设置 › 隐私与安全性 › 蓝牙”里打开）。Linux 需要 BlueZ 蓝牙服务。',
    ble_retry: '重试',
    ble_connect: '连接',
    ble_connected: '已连接',
    ble_not_nearby: '不在附近',
    ble_nearby_pill: '在附近',
    mode_installer: '安装模式',
    mode_blufi: '蓝牙配网',
    mode_workcard: '名片',
    ble_not_near_toast: (n) => `${n} 不在附近，请靠近电脑并开机。`,
    ble_not_near_inst: (n) => `${n} 不在附近。关机后同时按住开机键和上键，进入安装模式后再试。`,
    dev_wifi: (w) => `Wi-Fi：${w}`,
    ble_help: [
      '让设备靠近电脑，并确认没有被手机或其他电脑连接。',
      '安装模式：关机后同时按住开机键和上键，屏幕出现安装提示后松开。',
    ],
    ble_rssi: (n) => `${n} dBm`,
    ble_found: (n) => `附近有 ${n} 台设备`,
    ble_devices: '蓝牙设备',
    ble_connect_named: (n) => `连接 ${n}`,
  },
  en: {
    ble_title: 'Bluetooth',
    ble_nearby: 'Nearby devices',
    ble_searching_short: 'Searching',
    ble_search_again: 'Search again',
    ble_lead: 'Turn your AI Solvenar on and keep it close to the computer. Click a device to connect to it.',
    ble_searching: 'Searching for a nearby AI Solvenar…',
    ble_none: 'No devices found',
    ble_off: 'Bluetooth isn\'t available',
    ble_off_sub:
        'Turn on Bluetooth on this computer and try again. The first time on macOS you are asked whether the app may use Bluetooth; allow it (or turn it on in System Settings › Privacy & Security › Bluetooth). Linux needs the BlueZ Bluetooth service.',
    ble_retry: 'Try again',
    ble_connect: 'Connect',
    ble_connected: 'Connected',
    ble_not_nearby: 'Not nearby',
    ble_nearby_pill: 'Nearby',
    mode_installer: 'Install mode',
    mode_blufi: 'Wi-Fi setup',
    mode_workcard: 'Work card',
    ble_not_near_toast: (n) => `${n} isn't nearby. Bring it close to the computer and turn it on.`,
    ble_not_near_inst: (n) => `${n} isn't nearby. Turn it off, then hold the power and Up buttons together ` +
        'to enter install mode, and try again.',
    dev_wifi: (w) => `Wi-Fi: ${w}`,
    ble_help: [
      'Keep the device close to the computer and make sure no phone or other computer is connected to it.',
      'Install mode: turn the device off, then hold the power and Up buttons together. Let go when the install screen shows.',
    ],
    ble_rssi: (n) => `${n} dBm`,
    ble_found: (n) => (n === 1 ? '1 device nearby' : `${n} devices nearby`),
    ble_devices: 'Bluetooth devices',
    ble_connect_named: (n) => `Connect ${n}`,
  },
});

function modePill(mode) {
  const colour = {installer: 'green', blufi: 'amber', workcard: 'purple'}[mode] || '';
  return `<span class="status-pill ${colour}">${esc(t('mode_' + mode))}</span>`;
}

export function isOpen(id) {
  return !!(BL.conn && BL.conn.id === id && BL.conn.connected);
}

// A nearby device as a button that runs `action` on it.
function nearbyRow(d, action = 'ble-open') {
  return `<li><button class="tool-row ble-row" data-action="${action}" data-key="${esc(d.id)}">` +
      `<span class="ble-row-main"><b>${esc(d.label)}</b><span class="ble-row-facts muted">` +
      (d.sn ? `<span class="mono">SN ${esc(d.sn.toUpperCase())}</span>` : '') +
      `<span>${esc(t('ble_rssi', d.rssi))}</span></span></span>` +
      (isOpen(d.id) ? `<span class="status-pill green">${esc(t('ble_connected'))}</span>` : '') + modePill(d.mode) +
      `</button></li>`;
}

// The nearby devices in `mode` as a list whose rows run `action`.
export function modeList(mode, action, label) {
  const devices = BL.nearby.filter((d) => d.mode === mode);
  if (!devices.length) return '';
  return `<ul class="ble-list" aria-label="${esc(label)}">${devices.map((d) => nearbyRow(d, action)).join('')}</ul>`;
}

export function searching(text) {
  return `<div class="fetching"><span class="spinner" aria-hidden="true"></span><span>${esc(text)}</span></div>`;
}

// The notice that Bluetooth cannot be used, with the radio's own words for
// why (else the last failed scan's), and a button to try again.
export function bleUnavailable(withRetry) {
  const why = (BL.state && BL.state.error) || BL.error;
  return `<div class="notice red" id="ble-off"><b>${esc(t('ble_off'))}</b>` +
      (why ? `<p class="ble-error">${esc(why)}</p>` : '') + `<p>${esc(t('ble_off_sub'))}</p>` +
      (withRetry ?
           `<div class="actions start"><button class="btn ghost small" data-action="ble-rescan" id="ble-retry">${
               esc(t('ble_retry'))}</button></div>` :
           '') +
      `</div>`;
}

// The nearby panel's contents, by the first case that holds.
function blePanelBody() {
  const st = S.server || {};
  if (!st.ble) {
    return `<h2 class="panel-title" id="ble-panel-title">${esc(t('ble_title'))}</h2><p class="muted" id="ble-none">${
        esc(t('ble_off'))}</p>`;
  }
  if (!bleLibrary()) {
    return `<h2 class="panel-title" id="ble-panel-title">${esc(t('ble_title'))}</h2>${searching(t('ble_loading'))}`;
  }
  if ((BL.error || bleProblem()) && !BL.nearby.length) {
    return `<h2 class="panel-title" id="ble-panel-title">${esc(t('ble_title'))}</h2>${bleUnavailable(true)}`;
  }
  let list;
  if (BL.nearby.length)
    list = `<ul class="ble-list" id="ble-nearby" aria-label="${esc(t('ble_nearby'))}">${
        BL.nearby.map((d) => nearbyRow(d)).join('')}</ul>`;
  else if (BL.scanning)
    list = searching(t('ble_searching'));
  else
    list = `<p class="muted" id="ble-empty">${esc(t('ble_none'))}</p>`;
  return `<div class="ble-head"><h2 class="panel-title" id="ble-panel-title">${esc(t('ble_nearby'))}` +
      (BL.scanning ? ` <span class="muted ble-searching">${esc(t('ble_searching_short'))}</span>` : '') +
      `</h2><button class="btn ghost small" data-action="ble-rescan" id="ble-rescan">${
             esc(t('ble_search_again'))}</button></div>` +
      `<p class="muted ble-lead">${esc(t('ble_lead'))}</p>${list}`;
}

// The nearby panel of the Device tab.
export function blePanel() {
  return `<section class="panel ble-panel" id="ble-panel" aria-labelledby="ble-panel-title">${
      blePanelBody()}</section>`;
}

function savedRow(d) {
  const near = BL.nearby.some((n) => n.id === d.id) || isOpen(d.id);
  const facts = [
    d.mode ? t('mode_' + d.mode) : '',
    d.sn ? 'SN ' + String(d.sn).toUpperCase() : '',
    d.wifi ? t('dev_wifi', d.wifi) : '',
    d.play ? t('dev_last_play', pick(d.play)) : '',
  ].filter(Boolean);
  return `<li class="device-row" data-key="${esc(d.id)}"><div class="device-main"><b>${esc(d.name)}</b>` +
      `<span class="status-pill ${near ? 'green' : ''}">${esc(t(near ? 'ble_nearby_pill' : 'ble_not_nearby'))}</span>` +
      `<span class="device-facts muted">${facts.map((f) => `<span>${esc(f)}</span>`).join('')}</span></div>` +
      `<button class="btn ghost small" data-action="ble-open-saved" data-key="${esc(d.id)}" aria-label="${
             esc(t('ble_connect_named', d.name))}">${esc(t('ble_connect'))}</button>` +
      `<button class="btn ghost small" data-action="ble-forget" data-key="${esc(d.id)}" aria-label="${
             esc(t('dev_remove_named', d.name))}">${esc(t('dev_remove'))}</button></li>`;
}

function savedRows() {
  return BL.saved().map(savedRow).join('');
}

// The "My devices" rows of the devices met over Bluetooth: a list of its
// own, or nothing while there are none (or no Bluetooth).
export function bleSavedRows() {
  if (!(S.server && S.server.ble)) return '';
  const rows = savedRows();
  return rows ? `<ul class="device-list" id="ble-saved" aria-label="${esc(t('ble_devices'))}">${rows}</ul>` : '';
}

let spokenCount = -1;

// Says how many devices are nearby when that changes, at the announcer's
// pace; a scan that starts again says it anew.
function speakCount() {
  if (BL.scanTimer === null) {
    spokenCount = -1;
    return;
  }
  if (!$('#ble-panel')) return;
  if (BL.nearby.length !== spokenCount && BL.nearby.length > 0) {
    spokenCount = BL.nearby.length;
    announce.progress(t('ble_found', spokenCount));
  }
}

registerBleView({
  refresh() {
    const panel = $('#ble-panel');
    if (panel) {
      bleReplace(panel, blePanelBody());
      speakCount();
    }
    const saved = $('#ble-saved');
    if (saved) bleReplace(saved, savedRows());
  },
  drawn() {
    bleShown($('#ble-panel'), blePanelBody());
    bleShown($('#ble-saved'), savedRows());
  },
});

registerActions({
  'ble-rescan'() {
    return bleRescan();
  },
  'ble-open'(el) {
    const d = BL.nearby.find((n) => n.id === el.dataset.key);
    if (d) openBleDevice(d.id, d.mode);
  },
  'ble-open-saved'(el) {
    const saved = BL.savedEntry(el.dataset.key);
    if (!saved) return;
    const near = BL.nearby.find((n) => n.id === saved.id);
    if (!near && !isOpen(saved.id)) {
      toast(t(saved.mode === 'installer' ? 'ble_not_near_inst' : 'ble_not_near_toast', saved.name), true);
      return;
    }
    openBleDevice(saved.id, near ? near.mode : saved.mode);
  },
  'ble-forget'(el) {
    const id = el.dataset.key;
    const row = el.closest('li');
    const next = row && row.nextElementSibling ? row.nextElementSibling.dataset.key : null;
    forgetSaved(id);
    render();
    // Focus goes to the next saved device's Remove button, else the list's heading.
    const to = (next && $(`#ble-saved [data-action="ble-forget"][data-key="${CSS.escape(next)}"]`)) ||
        $('#ble-saved [data-action="ble-forget"]') || $('#my-devices-title');
    if (to) {
      if (!to.matches('button')) to.tabIndex = -1;
      to.focus();
    }
  },
});
