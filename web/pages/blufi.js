// Wi-Fi setup over Bluetooth (#/tools/blufi): the devices ready for it
// nearby, the encrypted channel to the chosen one, its Wi-Fi network and
// password, and the device's word that it is online.

import {registerActions} from '../lib/actions.js';
import {bleUnavailable, modeList, searching} from '../lib/ble-lists.js';
import {BL, bleConnect, bleDisconnect, bleLibrary, bleProblem, bleRefresh, bleReplace, bleShown, bleSyncScan, nearbyLabel, onBleDrop, onBleLost, registerBleDevicePage, registerBleView, release, rememberDevice} from '../lib/ble-session.js';
import {$, esc} from '../lib/dom.js';
import {registerTexts, t} from '../lib/i18n.js';
import {ICON} from '../lib/icons.js';
import {announce} from '../lib/live.js';
import {registerPage} from '../lib/router.js';
import {on, S} from '../lib/state.js';
import {canJoin, chosenSsid, registerWifiTarget, wifiPicker, wifiScan} from '../lib/wifi-picker.js';

registerTexts({
  zh: {
    bf_title: '蓝牙配网',
    bf_before: '开始之前',
    bf_before_list: ['在设备菜单中打开「BLUFI Setup」', '打开电脑的蓝牙', '准备好 2.4 GHz Wi-Fi 名称和密码'],
    bf_searching: '正在查找可以配网的设备…',
    bf_none: '没有找到可以配网的设备',
    bf_step_connect: '连接蓝牙',
    bf_step_secure: '建立加密通道（DH + AES）',
    bf_secure_ok: '加密通道已就绪',
    bf_step_mode: '设为 Wi-Fi 客户端',
    bf_step_ssid: '发送网络名称',
    bf_step_pw: '发送密码（加密）',
    bf_step_ip: '等待设备获取 IP 地址',
    bf_ok: (w) => `设备已连上 ${w}。`,
    bf_done: '完成',
    bf_again: '重新输入密码',
    bf_other: '选择其他设备',
    bf_failed: 'Wi-Fi 设置没有完成',
    bf_steps: '配网步骤',
  },
  en: {
    bf_title: 'Wi-Fi setup over Bluetooth',
    bf_before: 'Before you start',
    bf_before_list: [
      'Open "BLUFI Setup" in the device menu',
      'Turn on Bluetooth on this computer',
      'Have your 2.4 GHz Wi-Fi name and password ready',
    ],
    bf_searching: 'Looking for devices ready for Wi-Fi setup…',
    bf_none: 'No devices ready for Wi-Fi setup found',
    bf_step_connect: 'Connect Bluetooth',
    bf_step_secure: 'Set up encrypted channel (DH + AES)',
    bf_secure_ok: 'Encrypted channel ready',
    bf_step_mode: 'Set as Wi-Fi client',
    bf_step_ssid: 'Send network name',
    bf_step_pw: 'Send password (encrypted)',
    bf_step_ip: 'Wait for the device to get an IP address',
    bf_ok: (w) => `The device is connected to ${w}.`,
    bf_done: 'Done',
    bf_again: 'Re-enter password',
    bf_other: 'Choose another device',
    bf_failed: 'Wi-Fi setup didn\'t finish',
    bf_steps: 'Wi-Fi setup steps',
  },
});

function freshBlufi() {
  return {stage: 'pick', id: null, name: '', step: 0, error: '', ssid: '', client: null, conn: null};
}

BL.blufi = freshBlufi();

const BF_CONNECT_STEPS = ['bf_step_connect', 'bf_step_secure'];
const BF_PROVISION_STEPS = ['bf_step_mode', 'bf_step_ssid', 'bf_step_pw', 'bf_step_ip'];

async function bfConnect(id) {
  const B = bleLibrary();
  if (!B) return;
  const rec = {...freshBlufi(), stage: 'connecting', id, name: nearbyLabel(id)};
  BL.blufi = rec;
  bleSyncScan();
  bleRefresh();
  try {
    rec.conn = await bleConnect(id, 'blufi');
    if (BL.blufi !== rec) {
      release(rec.conn);
      return;
    }
    rec.step = 1;
    bleRefresh();
    rec.client = new B.blufi.BlufiClient(rec.conn);
    await rec.client.connect();
    if (BL.blufi !== rec) return;
    rec.stage = 'wifi';
    rememberDevice({id, name: rec.name, mode: 'blufi'});
    announce.status(t('bf_secure_ok'));
    bleRefresh();
    wifiScan('bf');
    return;
  } catch (e) {
    if (BL.blufi !== rec) return;
    const conn = rec.conn;
    rec.conn = null;
    release(conn);
    rec.stage = 'failure';
    rec.error = (e && e.message) || String(e);
    announce.alert(`${t('bf_failed')}: ${rec.error}`);
  }
  bleRefresh();
}

async function bfProvision() {
  const rec = BL.blufi;
  const w = BL.wifi;
  if (!rec.client || !canJoin('bf')) return;
  const B = bleLibrary();
  const ssid = chosenSsid();
  rec.stage = 'provisioning';
  rec.step = 0;
  rec.ssid = ssid;
  rec.error = '';
  const order = [B.blufi.Step.MODE, B.blufi.Step.SSID, B.blufi.Step.PASSWORD, B.blufi.Step.CONNECTING];
  bleRefresh();
  try {
    await rec.client.provision(ssid, w.pw, (step) => {
      rec.step = Math.max(0, order.indexOf(step));
      bleRefresh();
    });
    if (BL.blufi !== rec) return;
    rec.stage = 'success';
    w.pw = '';
    rememberDevice({id: rec.id, name: rec.name, mode: 'blufi', wifi: ssid});
    announce.status(t('bf_ok', ssid));
  } catch (e) {
    if (BL.blufi !== rec) return;
    rec.stage = 'failure';
    rec.error = rec.error || (e && e.message) || String(e);
    announce.alert(`${t('bf_failed')}: ${rec.error}`);
  }
  bleRefresh();
}

registerWifiTarget('bf', {
  client: () => BL.blufi.client,
  canJoin: () => BL.blufi.stage === 'wifi',
  join: bfProvision,
});

// A device chosen in a list (nearby or saved) is set up here; one whose
// setup is open already is not connected again.
registerBleDevicePage('tools/blufi', {
  open(id) {
    const bf = BL.blufi;
    const open = bf.id === id && bf.conn && bf.conn.connected && bf.stage !== 'pick';
    if (!open) bfConnect(id);
    location.hash = '#/tools/blufi';
  },
});

// The record ends with a connection closed on purpose; a lost link fails a
// setup under way.
onBleDrop((conn) => {
  if (BL.blufi.conn === conn) BL.blufi = freshBlufi();
});

onBleLost((conn) => {
  const bf = BL.blufi;
  if (bf.conn === conn && !['pick', 'success', 'failure'].includes(bf.stage)) {
    bf.stage = 'failure';
    bf.error = t('err_ble_disconnected');
    announce.alert(t('bf_failed'));
  }
});

// ---------------------------------------------------------------------------
// The page

function stepList(keys, current, label) {
  return `<ol class="wi-steps" aria-label="${esc(label)}">` +
      keys.map(
              (k, i) => `<li class="${
                  i < current       ? 'is-done' :
                      i === current ? 'is-current' :
                                      ''}"${i === current ? ' aria-current="step"' : ''}>${esc(t(k))}</li>`)
          .join('') +
      `</ol>`;
}

function blufiPick() {
  let list = modeList('blufi', 'bf-connect', t('ble_nearby'));
  if (!list && BL.error)
    list = bleUnavailable(false);
  else if (!list && (!bleLibrary() || BL.scanning || BL.scanTimer !== null))
    list = searching(t('bf_searching'));
  else if (!list)
    list = `<p class="muted" id="bf-none">${esc(t('bf_none'))}</p>`;
  const before = t('bf_before_list');
  return `<div class="bf-grid"><section class="panel" aria-labelledby="bf-before"><h2 class="panel-title" id="bf-before">${
             esc(t('bf_before'))}</h2><ol class="tool-steps">${
             (Array.isArray(before) ? before : []).map((i) => `<li>${esc(i)}</li>`).join('')}</ol></section>` +
      `<section class="panel" aria-labelledby="bf-devices"><div class="ble-head"><h2 class="panel-title" id="bf-devices" ` +
      `tabindex="-1" data-focus-here>${
             esc(t('ble_nearby'))}</h2><button class="btn ghost small" data-action="ble-rescan" ` +
      `id="bf-rescan">${esc(t('ble_search_again'))}</button></div>${list}</section></div>`;
}

function blufiBody() {
  const rec = BL.blufi;
  let html = `<a class="back-link" href="#/tools" id="ble-back">${ICON.left}<span>${esc(t('tools_title'))}</span></a>` +
      `<h1 class="tool-title">${esc(t('bf_title'))}</h1>`;
  if (bleProblem()) return html + bleUnavailable(!!(S.server && S.server.ble));
  if (rec.stage === 'pick') return html + blufiPick();
  const head =
      `<div class="inst-head"><h2 class="panel-title" id="bf-name" tabindex="-1" data-focus-here>${esc(rec.name)}</h2>`;
  html += `<section class="panel bf-panel" aria-labelledby="bf-name">`;
  switch (rec.stage) {
    case 'connecting':
      html += `${head}</div>${stepList(BF_CONNECT_STEPS, rec.step, t('bf_steps'))}${
          searching(t(BF_CONNECT_STEPS[rec.step]))}`;
      break;
    case 'wifi':
      html += `${head}<span class="status-pill green" id="bf-secure">${esc(t('bf_secure_ok'))}</span></div>` +
          wifiPicker('bf', t('wifi_choose'));
      break;
    case 'provisioning':
      html += `${head}</div>${stepList(BF_PROVISION_STEPS, rec.step, t('bf_steps'))}${
          searching(t(BF_PROVISION_STEPS[rec.step]))}`;
      break;
    case 'success':
      html += `${head}</div><div class="notice green" id="bf-ok">${esc(t('bf_ok', rec.ssid))}</div>` +
          `<div class="actions start"><button class="btn primary" data-action="bf-done" id="bf-done">${
                  esc(t('bf_done'))}</button></div>`;
      break;
    default: {
      const again = rec.client && rec.conn && rec.conn.connected && BL.conn === rec.conn;
      html += `${head}</div><h3 class="bf-failed">${esc(t('bf_failed'))}</h3>` +
          `<div class="notice red" id="bf-error" role="alert">${esc(rec.error)}</div><div class="actions start">` +
          (again ? `<button class="btn primary" data-action="bf-again" id="bf-again">${esc(t('bf_again'))}</button>` :
                   '') +
          `<button class="btn ghost" data-action="bf-other" id="bf-other">${esc(t('bf_other'))}</button></div>`;
    }
  }
  return html + `</section>`;
}

// The BluFi page under Tools.
export function renderBlufi() {
  return `<div class="tool-page ble-page" id="ble-page" data-kind="blufi">${blufiBody()}</div>`;
}

registerPage('blufi', {
  routes: ['tools'],
  shows: (route) => route.tool === 'blufi',
  render: renderBlufi,
  update: bleRefresh,
});

function shown() {
  return S.route.name === 'tools' && S.route.tool === 'blufi' ? $('#ble-page') : null;
}

registerBleView({
  refresh() {
    const page = shown();
    if (page) bleReplace(page, blufiBody());
  },
  drawn() {
    const page = shown();
    if (page) bleShown(page, blufiBody());
  },
});

on('route', () => {
  // Each visit of the BluFi page after a finished setup starts at the choice.
  if (S.route.name === 'tools' && S.route.tool === 'blufi' && ['success', 'failure'].includes(BL.blufi.stage) &&
      !(BL.blufi.conn && BL.blufi.conn === BL.conn)) {
    BL.blufi = freshBlufi();
  }
});

registerActions({
  'bf-connect'(el) {
    bfConnect(el.dataset.key);
  },
  'bf-again'() {
    const rec = BL.blufi;
    if (rec.stage !== 'failure' || !rec.client) return;
    rec.stage = 'wifi';
    rec.error = '';
    BL.wifi.pw = '';
    BL.wifi.error = '';
    bleRefresh();
    const field = $('#wifi-pw');
    if (field) field.focus();
  },
  'bf-other'() {
    bleDisconnect();
    BL.blufi = freshBlufi();
    bleSyncScan();
    bleRefresh();
  },
  'bf-done'() {
    bleDisconnect();
    BL.blufi = freshBlufi();
    location.hash = '#/tools';
  },
});
