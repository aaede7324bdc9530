// The Bluetooth screens: the nearby devices and the remembered ones on the
// Device tab, the page of a device in install mode with its Wi-Fi picker,
// the wireless install of a play, and Wi-Fi setup under Tools. One record,
// BL, holds them all, with the one open connection; the card editor shares
// it through the exports below.
//
// The radio belongs to the program; the protocols come from the Bluetooth
// library, which a module of its own puts on the page as
// globalThis.SolvenarBle and announces with "solvenar-ble-ready".

import {registerActions, registerFields} from '../lib/actions.js';
import {api, pageToken, TOKEN_HEADER} from '../lib/api.js';
import {$, applyWidths, esc, patchMarkup, progressBar, toast} from '../lib/dom.js';
import {keepFocus} from '../lib/focus.js';
import {countdown} from '../lib/format.js';
import {render} from '../lib/frame.js';
import {errText, pick, registerTexts, t} from '../lib/i18n.js';
import {ICON} from '../lib/icons.js';
import {openInstall} from '../lib/install.js';
import {announce, createSpeaker} from '../lib/live.js';
import {closeModal, openModal, registerModal, updateModal} from '../lib/modal.js';
import {markReady} from '../lib/plays.js';
import {poll} from '../lib/poll.js';
import {libraryHash, registerPage} from '../lib/router.js';
import {emit, on, S} from '../lib/state.js';
import {loadList, saveList} from '../lib/stored.js';

registerTexts({
  zh: {
    ble_title: '蓝牙',
    ble_nearby: '附近的设备',
    ble_searching_short: '搜索中',
    ble_search_again: '重新搜索',
    ble_lead: '打开 AI Solvenar 并让它靠近电脑，点击设备即可连接。',
    ble_searching: '正在搜索附近的 AI Solvenar…',
    ble_none: '没有发现设备',
    ble_loading: '正在准备蓝牙…',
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
    inst_title: '玩法安装器',
    inst_connecting: '连接中',
    inst_off: '未连接',
    inst_info: (sn, v, p, mb) => `SN ${sn} · 安装器 v${v} · 协议 ${p} · ${mb} MB`,
    inst_state: '状态：',
    inst_wifi_ok: (w) => `Wi-Fi 已连接：${w}`,
    inst_wifi_ok_n: 'Wi-Fi 已连接',
    inst_ready_go: 'Wi-Fi 已连接，可以去社区安装玩法',
    inst_wifi_none: '安装模式 · 尚未联网',
    inst_go: '去社区',
    inst_reboot: '重启设备（退出安装模式）',
    inst_reboot_q: '重启后设备会退出安装模式，运行已安装的玩法。确定吗？',
    inst_reboot_yes: '重启',
    inst_disconnect: '断开连接',
    inst_reconnect: '重新连接',
    inst_joined: (w) => `设备已连上 ${w}`,
    inst_pick: '为设备选择 Wi-Fi',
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
    wi_btn: '无线安装',
    wi_btn_named: (n) => `无线安装：${n}`,
    wi_title: '无线安装',
    wi_steps: '安装步骤',
    wi_step1: '安装小程序玩法安装器',
    wi_step1_sub: '只需用数据线安装一次，装过可以跳过。',
    wi_step2: '让设备进入安装模式',
    wi_step2_sub: '关机状态下同时按住开机键和上键，屏幕出现安装提示后松开。',
    wi_step3: '在下面选择设备并连接',
    wi_step3_sub: '设备进入安装模式后会出现在这里，点击即可连接。',
    wi_devices: '安装模式的设备',
    wi_searching: '正在搜索安装模式的设备…',
    wi_none: '还没有发现安装模式的设备',
    wi_installer_usb: '用数据线安装小程序玩法安装器',
    wi_change: '更换设备',
    wi_connect_wifi: '让设备连接 Wi-Fi',
    wi_checking: '正在检查这个玩法能否无线安装…',
    wi_fetching: '正在下载固件…',
    wi_ready:
        '设备已联网。电脑会先下载并核对固件，再让设备通过 Wi-Fi 下载同一份文件安装。设备上原有的玩法和数据会被替换，Wi-Fi 设置保留。',
    wi_keep: '保持设备开机、靠近电脑。下载开始后，设备会自行完成写入并重启。',
    wi_start: '开始安装',
    wi_phase_fetch: '电脑下载并核对固件',
    wi_phase_sending: '发送安装指令',
    wi_phase_installing: '设备下载并安装',
    wi_done: '安装完成，设备正在重启。以后想换玩法，关机后同时按住开机键和上键进入安装模式。',
    wi_failed: '无线安装没有完成',
    wi_usb: '改用数据线安装',
    wi_progress: (n) => `${n} 的安装进度`,
    wi_percent: (s, n) => `${s}，${n}%`,
    err_wireless_app_big: '这个玩法的程序超过 6 MB，小程序玩法安装器装不下，请用数据线安装。',
    err_wireless_space: '这个玩法占用的空间太大，小程序玩法安装器装不下，请用数据线安装。',
    err_wireless_image: '这个玩法不能用小程序玩法安装器安装，请用数据线安装。',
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
    ble_title: 'Bluetooth',
    ble_nearby: 'Nearby devices',
    ble_searching_short: 'Searching',
    ble_search_again: 'Search again',
    ble_lead: 'Turn your AI Solvenar on and keep it close to the computer. Click a device to connect to it.',
    ble_searching: 'Searching for a nearby AI Solvenar…',
    ble_none: 'No devices found',
    ble_loading: 'Getting Bluetooth ready…',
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
    inst_title: 'Play Installer',
    inst_connecting: 'Connecting',
    inst_off: 'Not connected',
    inst_info: (sn, v, p, mb) => `SN ${sn} · Installer v${v} · Protocol ${p} · ${mb} MB`,
    inst_state: 'Status: ',
    inst_wifi_ok: (w) => `Wi-Fi connected: ${w}`,
    inst_wifi_ok_n: 'Wi-Fi connected',
    inst_ready_go: 'Wi-Fi connected. You can install from the community',
    inst_wifi_none: 'Install mode · Not online yet',
    inst_go: 'Go to community',
    inst_reboot: 'Restart device (exit install mode)',
    inst_reboot_q: 'The device leaves install mode and runs the installed play. Restart it?',
    inst_reboot_yes: 'Restart',
    inst_disconnect: 'Disconnect',
    inst_reconnect: 'Reconnect',
    inst_joined: (w) => `Device connected to ${w}`,
    inst_pick: 'Choose the device\'s Wi-Fi',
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
    wi_btn: 'Install wirelessly',
    wi_btn_named: (n) => `Install wirelessly: ${n}`,
    wi_title: 'Wireless install',
    wi_steps: 'Steps',
    wi_step1: 'Install Play Installer',
    wi_step1_sub: 'Only needed once with a USB cable. Skip if already done.',
    wi_step2: 'Put the device in install mode',
    wi_step2_sub:
        'With the device off, hold the power and Up buttons together. Let go when the install prompt shows on screen.',
    wi_step3: 'Choose your device below and connect',
    wi_step3_sub: 'Your device shows up here once it\'s in install mode. Click it to connect.',
    wi_devices: 'Devices in install mode',
    wi_searching: 'Looking for devices in install mode…',
    wi_none: 'No device in install mode found yet',
    wi_installer_usb: 'Install Play Installer with a USB cable',
    wi_change: 'Change device',
    wi_connect_wifi: 'Connect the device to Wi-Fi',
    wi_checking: 'Checking if this play can be installed wirelessly…',
    wi_fetching: 'Downloading the firmware…',
    wi_ready:
        'The device is online. This computer downloads and checks the firmware first, then the device downloads the same file over Wi-Fi and installs it. The current play and its data will be replaced. Wi-Fi settings are kept.',
    wi_keep:
        'Keep the device on and near the computer. Once the download starts, the device will finish installing and restart on its own.',
    wi_start: 'Start install',
    wi_phase_fetch: 'Computer downloads and checks the firmware',
    wi_phase_sending: 'Sending install command',
    wi_phase_installing: 'Device downloads and installs',
    wi_done:
        'Installed. The device is restarting. To switch plays later, turn it off and hold the power and Up buttons together to enter install mode.',
    wi_failed: 'The wireless install didn\'t finish',
    wi_usb: 'Install with a USB cable instead',
    wi_progress: (n) => `Install progress on ${n}`,
    wi_percent: (s, n) => `${s}, ${n}%`,
    err_wireless_app_big:
        'This play\'s program is over 6 MB, too big for Play Installer. Please install with a USB cable.',
    err_wireless_space: 'This play takes up too much space for Play Installer. Please install with a USB cable.',
    err_wireless_image: 'This play can\'t be installed with Play Installer. Please install with a USB cable.',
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

// The Bluetooth library once its module has run; null before.
function lib() {
  return globalThis.SolvenarBle || null;
}

// ---------------------------------------------------------------------------
// Saved devices

// Where the devices met over Bluetooth are kept, and how many.
export const SAVED_KEY = 'plays-ble-devices';
export const SAVED_MAX = 16;

// The kept list, most recently used first; anything unreadable counts as none.
export function loadSaved(store = globalThis.localStorage) {
  return loadList(SAVED_KEY, (d) => typeof d.id === 'string' && d.id, store);
}

function saveSaved(list, store = globalThis.localStorage) {
  saveList(SAVED_KEY, list, store);
}

// The list with the device `info` ({id, name, sn, mode, wifi, play}) first:
// what this meeting says over what the older entry knew, "at" now.
export function withSaved(list, info, at) {
  const old = list.find((d) => d.id === info.id) || {};
  const entry = {
    id: info.id,
    name: info.name || old.name || 'AI Solvenar',
    sn: info.sn || old.sn || '',
    mode: info.mode || old.mode || '',
    at,
  };
  const wifi = info.wifi || old.wifi;
  const play = info.play || old.play;
  if (wifi) entry.wifi = wifi;
  if (play) entry.play = play;
  return [entry, ...list.filter((d) => d.id !== info.id)].slice(0, SAVED_MAX);
}

// Called on a connection to a device, a Wi-Fi join, a provisioning and a
// finished wireless install.
export function rememberDevice(info, store = globalThis.localStorage, now = Date.now()) {
  if (!info || !info.id) return;
  saveSaved(withSaved(loadSaved(store), info, now), store);
}

export function forgetSaved(id, store = globalThis.localStorage) {
  saveSaved(loadSaved(store).filter((d) => d.id !== id), store);
}

// ---------------------------------------------------------------------------
// The page-state record

function freshWifi() {
  return {list: null, busy: false, joining: false, sel: '', hidden: false, ssid: '', pw: '', error: ''};
}

function freshBlufi() {
  return {stage: 'pick', id: null, name: '', step: 0, error: '', ssid: '', client: null, conn: null};
}

export const BL = {
  state: null,  // the bridge's last "state" answer
  error: '',    // a failed "state" or "scan"
  nearby: [],   // {id, name, rssi, mode, sn, label}
  scanning: false,
  scanTimer: null,  // both timers present exactly while scanning is wanted
  listTimer: null,
  scanGen: 0,  // answers of an earlier scanning round are dropped
  conn: null,  // the one open connection
  inst: null,  // the installer record
  card: null,  // the card editor's record
  blufi: freshBlufi(),
  wifi: freshWifi(),
  wi: null,  // the wireless install
  crop: null,
  charset: null,
  saved: () => loadSaved(),
  savedEntry: (id) => loadSaved().find((d) => d.id === id) || null,
};

// The name a device advertises: from the nearby list, else the saved one.
export function advertisedName(id) {
  const near = BL.nearby.find((d) => d.id === id);
  if (near) return near.name;
  const saved = BL.savedEntry(id);
  return saved ? saved.name : '';
}

function nearbyLabel(id) {
  const near = BL.nearby.find((d) => d.id === id);
  if (near) return near.label;
  const saved = BL.savedEntry(id);
  return (saved && saved.name) || 'AI Solvenar';
}

// The bridge's device list as the screens show it; devices that speak none
// of the three protocols are left out.
export function nearbyFrom(devices, B) {
  const out = [];
  for (const d of devices || []) {
    const mode = B.classify(d.name, d.services || []);
    if (!mode) continue;
    const sn = B.snOf(mode, d.name) || '';
    out.push(
        {id: d.id, name: d.name || '', rssi: d.rssi, mode, sn, label: B.displayName(d.name, mode, sn.toUpperCase())});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Redrawing

const shownHtml = new WeakMap();

// Brings the container's markup up to `html` in place (patchMarkup: rows the
// lists poll keep their elements), keeping the focused field with its caret;
// the same markup again leaves the elements alone. When the focused element
// is gone, `fallback` (an element or a function finding one) takes focus.
export function bleReplace(container, html, fallback) {
  if (!container) return;
  if (shownHtml.get(container) === html && container.innerHTML !== '') return;
  keepFocus(() => {
    patchMarkup(container, html);
  }, fallback || (() => container.querySelector('[data-focus-here]')));
  shownHtml.set(container, html);
  applyWidths(container);
}

// The current route drawn anew through the shell.
export function bleRender() {
  render();
}

const devicePages = new Map();  // mode -> {render(id, container), afterRender()}

// A page for a device sub-route: "workcard" serves "#/device/solvenar?id=".
// render(id, container) fills the container (or returns its markup);
// afterRender() runs after every render of the interface.
export function registerBleDevicePage(mode, page) {
  if (devicePages.has(mode)) throw new Error(`Bluetooth device page "${mode}" is registered twice`);
  devicePages.set(mode, page);
}

// Brings every Bluetooth part on screen up to the record.
function bleRefresh() {
  if (typeof document === 'undefined') return;
  const panel = $('#ble-panel');
  if (panel) {
    bleReplace(panel, blePanelBody());
    speakCount();
  }
  const saved = $('#ble-saved');
  if (saved) bleReplace(saved, savedRows());
  const page = $('#ble-page');
  if (page) {
    if (page.dataset.kind === 'solvenar')
      drawCardPage();
    else
      bleReplace(page, pageBody(S.route));
  }
  if (S.modal === 'wireless') {
    wiMaybeCheck();
    updateModal();
  }
}

// ---------------------------------------------------------------------------
// Scanning

export const SCAN_SECONDS = 30;
export const SCAN_RENEW_MS = 20000;
export const LIST_MS = 1200;

// Whether the screen shown wants scanning: `at` is {libReady, ble, route,
// modal, blufiStage, inst}.
export function scanWanted(at) {
  if (!at.libReady || !at.ble) return false;
  if (at.modal === 'wireless') return !(at.inst && (at.inst.connected || at.inst.connecting));
  const r = at.route || {};
  if (r.name === 'device') return !r.id;
  return r.name === 'tools' && r.tool === 'blufi' && at.blufiStage === 'pick';
}

// Starts or stops scanning on the record `bl`: a scan request at once and
// every SCAN_RENEW_MS (so the bridge's scan never runs out), a list request
// at once and every LIST_MS; stopping clears both and asks the bridge to
// stop once. `nearby(devices)` makes the list shown of the bridge's list;
// `changed()` follows every answer.
export function syncScanning(bl, wanted, {bridge, nearby, timers = globalThis, changed = () => {}}) {
  if (wanted && bl.scanTimer === null) {
    const gen = ++bl.scanGen;
    const live = () => bl.scanGen === gen && bl.scanTimer !== null;
    const scan = async () => {
      try {
        await bridge.scan(SCAN_SECONDS);
        if (!live()) return;
        bl.error = '';
      } catch (e) {
        if (!live()) return;
        bl.error = (e && e.message) || String(e);
        bl.scanning = false;
      }
      changed();
    };
    const list = async () => {
      let answer;
      try {
        answer = await bridge.devices();
      } catch {
        return;  // the last list stays
      }
      if (!live()) return;
      bl.nearby = nearby(answer && answer.devices);
      bl.scanning = !!(answer && answer.scanning);
      changed();
    };
    bl.scanTimer = timers.setInterval(scan, SCAN_RENEW_MS);
    bl.listTimer = timers.setInterval(list, LIST_MS);
    scan();
    list();
  } else if (!wanted && bl.scanTimer !== null) {
    timers.clearInterval(bl.scanTimer);
    timers.clearInterval(bl.listTimer);
    bl.scanTimer = null;
    bl.listTimer = null;
    bl.scanning = false;
    bridge.stopScan().catch(() => {});
  }
}

function scanContext() {
  return {
    libReady: !!lib(),
    ble: !!(S.server && S.server.ble),
    route: S.route,
    modal: S.modal,
    blufiStage: BL.blufi.stage,
    inst: BL.inst,
  };
}

function scanDeps() {
  const B = lib();
  return {bridge: B.bridge, nearby: (devices) => nearbyFrom(devices, B), changed: bleRefresh};
}

let spokenCount = -1;

// Brings scanning in line with the screen.
export function bleSyncScan() {
  const wanted = scanWanted(scanContext());
  if (!wanted && BL.scanTimer === null) return;
  syncScanning(BL, wanted, scanDeps());
  if (!wanted) spokenCount = -1;
}

// Drops the list and scans again from the start.
function restartScan() {
  if (BL.scanTimer !== null) {
    clearInterval(BL.scanTimer);
    clearInterval(BL.listTimer);
    BL.scanTimer = null;
    BL.listTimer = null;
  }
  BL.nearby = [];
  BL.scanning = false;
  bleSyncScan();
  bleRefresh();
}

// ---------------------------------------------------------------------------
// One connection at a time

const dropHandlers = [];
const lostHandlers = [];

// fn(conn) runs when the connection is closed on purpose (another device
// opened, a disconnect), before it is gone.
export function onBleDrop(fn) {
  dropHandlers.push(fn);
}

// fn(conn) runs when the link to the device is lost.
export function onBleLost(fn) {
  lostHandlers.push(fn);
}

function callAll(handlers, conn) {
  for (const fn of handlers) {
    try {
      fn(conn);
    } catch {
      // One screen's fault does not keep the others from hearing it.
    }
  }
}

// The records bound to a connection closed on purpose end with it.
onBleDrop((conn) => {
  if (BL.inst && BL.inst.conn === conn) BL.inst = null;
  if (BL.blufi.conn === conn) BL.blufi = freshBlufi();
});

// A lost link: each record bound to it shows it.
function lostLink(conn) {
  if (BL.conn === conn) BL.conn = null;
  const rec = BL.inst;
  if (rec && rec.conn === conn) {
    rec.connected = false;
    rec.connecting = false;
  }
  const bf = BL.blufi;
  if (bf.conn === conn && !['pick', 'success', 'failure'].includes(bf.stage)) {
    bf.stage = 'failure';
    bf.error = t('err_ble_disconnected');
    announce.alert(t('bf_failed'));
  }
  callAll(lostHandlers, conn);
  bleRefresh();
}

// Closes the open connection, ending the records bound to it.
export function bleDisconnect() {
  const conn = BL.conn;
  if (!conn) return;
  BL.conn = null;
  callAll(dropHandlers, conn);
  conn.onDisconnect = null;
  conn.close();
}

export function instInstalling() {
  return !!(BL.wi && (BL.wi.phase === 'sending' || BL.wi.phase === 'installing'));
}

let connecting = Promise.resolve();

// Opens a connection to the device `id`, listed in `mode`, after closing the
// open one. Connections are made one after another, so two calls never race
// for the radio. Refused while a wireless install runs: the device would be
// cut off in the middle of it.
export function bleConnect(id, mode) {
  const run = connecting.then(() => connectNow(id, mode));
  connecting = run.catch(() => {});
  return run;
}

async function connectNow(id, mode) {
  const B = lib();
  if (!B) throw new Error(t('ble_loading'));
  if (instInstalling()) throw new Error(errText('busy'));
  bleDisconnect();
  const conn = await B.bridge.connect(id);
  conn.mode = B.classifyConnected(conn) || mode;
  if (conn.mode === B.Mode.BLUFI) conn.mtu = Math.min(conn.mtu || B.MTU[B.Mode.BLUFI], B.MTU[B.Mode.BLUFI]);
  conn.onDisconnect = () => lostLink(conn);
  BL.conn = conn;
  BL.wifi = freshWifi();
  return conn;
}

// Closes `conn` if it is still the open one; else it is closed already.
function release(conn) {
  if (!conn) return;
  if (BL.conn === conn)
    bleDisconnect();
  else
    conn.close();
}

// ---------------------------------------------------------------------------
// Opening a device

function deviceHash(kind, id) {
  return `#/device/${kind}?id=${encodeURIComponent(id)}`;
}

function openDevice(id, mode) {
  if (mode === 'installer') {
    location.hash = deviceHash('installer', id);
  } else if (mode === 'workcard') {
    location.hash = deviceHash('solvenar', id);
  } else if (mode === 'blufi') {
    const bf = BL.blufi;
    const open = bf.id === id && bf.conn && bf.conn.connected && bf.stage !== 'pick';
    if (!open) bfConnect(id);
    location.hash = '#/tools/blufi';
  }
}

// ---------------------------------------------------------------------------
// Device tab

function modePill(mode) {
  const colour = {installer: 'green', blufi: 'amber', workcard: 'purple'}[mode] || '';
  return `<span class="status-pill ${colour}">${esc(t('mode_' + mode))}</span>`;
}

function isOpen(id) {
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
function modeList(mode, action, label) {
  const devices = BL.nearby.filter((d) => d.mode === mode);
  if (!devices.length) return '';
  return `<ul class="ble-list" aria-label="${esc(label)}">${devices.map((d) => nearbyRow(d, action)).join('')}</ul>`;
}

function searching(text) {
  return `<div class="fetching"><span class="spinner" aria-hidden="true"></span><span>${esc(text)}</span></div>`;
}

function bleUnavailable(withRetry) {
  return `<div class="notice red" id="ble-off"><b>${esc(t('ble_off'))}</b>` +
      (BL.error ? `<p class="ble-error">${esc(BL.error)}</p>` : '') + `<p>${esc(t('ble_off_sub'))}</p>` +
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
  if (!lib()) {
    return `<h2 class="panel-title" id="ble-panel-title">${esc(t('ble_title'))}</h2>${searching(t('ble_loading'))}`;
  }
  if (BL.error && !BL.nearby.length) {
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

// ---------------------------------------------------------------------------
// The installer page

// The device is on Wi-Fi by its status: joined, downloading or done.
function online(rec) {
  const B = lib();
  const s = rec && rec.connected && rec.status;
  if (!s || !B) return false;
  const st = B.recovery.State;
  return [st.WIFI_READY, st.DOWNLOADING, st.READY].includes(s.state);
}

async function instConnect(id) {
  const B = lib();
  if (!B || instInstalling()) return;
  const saved = BL.savedEntry(id);
  const rec = {
    id,
    name: nearbyLabel(id),
    connecting: true,
    connected: false,
    info: null,
    status: null,
    error: '',
    message: '',
    client: null,
    conn: null,
    wifiName: (saved && saved.wifi) || '',
  };
  BL.inst = rec;
  bleSyncScan();
  bleRefresh();
  try {
    rec.conn = await bleConnect(id, 'installer');
    if (BL.inst !== rec) {
      release(rec.conn);
      return;
    }
    rec.client = new B.recovery.RecoveryClient(rec.conn);
    rec.client.onStatus((s) => {
      rec.status = s;
      if (BL.inst === rec) bleRefresh();
    });
    rec.info = await rec.client.connect();
    rec.connecting = false;
    rec.connected = rec.conn.connected;
    rememberDevice({id, name: rec.name, sn: rec.info.sn, mode: 'installer'});
    announce.status(`${rec.name}: ${t('ble_connected')}`);
  } catch (e) {
    // The record stays to show the failure; only the connection goes.
    const conn = rec.conn;
    rec.conn = null;
    release(conn);
    rec.connecting = false;
    rec.connected = false;
    rec.error = (e && e.message) || String(e);
    announce.alert(rec.error);
  }
  bleSyncScan();
  bleRefresh();
}

function connPill(rec) {
  if (rec.connected) return `<span class="status-pill green">${esc(t('ble_connected'))}</span>`;
  if (rec.connecting) return `<span class="status-pill amber">${esc(t('inst_connecting'))}</span>`;
  return `<span class="status-pill">${esc(t('inst_off'))}</span>`;
}

function statusText(rec) {
  const B = lib();
  if (!rec.status || !B) return '';
  const s = rec.status;
  const label = B.recovery.stateLabel(s.state);
  return s.state === B.recovery.State.DOWNLOADING ? `${label} ${s.percent}%` : label;
}

function instInfoLine(rec) {
  const B = lib();
  const i = rec.info;
  if (!i || !B) return '';
  return t(
      'inst_info', String(i.sn).toUpperCase(), B.recovery.versionLabel(i.recoveryVersion), i.protocol,
      Math.floor(i.flashSize / (1024 * 1024)));
}

function instOnlineNotice(rec) {
  if (!rec.connected) return '';
  if (online(rec)) {
    return `<div class="notice green" id="inst-online"><b>${
               esc(rec.wifiName ? t('inst_wifi_ok', rec.wifiName) : t('inst_wifi_ok_n'))}</b>` +
        `<p>${esc(t('inst_ready_go'))}</p></div>`;
  }
  return `<div class="notice amber" id="inst-offline">${esc(t('inst_wifi_none'))}</div>`;
}

function installerBody(id) {
  const rec = BL.inst && BL.inst.id === id ? BL.inst : null;
  const name = rec ? rec.name : nearbyLabel(id);
  let html = `<a class="back-link" href="#/device" id="ble-back">${ICON.left}<span>${esc(t('dev_title'))}</span></a>` +
      `<h1 class="tool-title">${esc(t('inst_title'))}</h1>`;
  if (!rec) return html + `<section class="panel">${searching(t('inst_connecting'))}</section>`;
  const status = statusText(rec);
  html +=
      `<section class="panel inst-panel" aria-labelledby="inst-name"><div class="inst-head"><h2 class="panel-title" ` +
      `id="inst-name" tabindex="-1" data-focus-here>${esc(name)}</h2>${connPill(rec)}</div>` +
      (rec.info ? `<p class="mono muted" id="inst-info">${esc(instInfoLine(rec))}</p>` : '') +
      (status ? `<p id="inst-status">${esc(t('inst_state'))}${esc(status)}</p>` : '') +
      (rec.connecting ? searching(t('inst_connecting')) : '') +
      (rec.error ? `<div class="notice red" id="inst-error" role="alert">${esc(rec.error)}</div>` : '') +
      (rec.message ? `<div class="notice green" id="inst-message">${esc(rec.message)}</div>` : '') +
      instOnlineNotice(rec) + `<div class="actions start">` +
      (online(rec) ? `<a class="btn primary" href="${esc(libraryHash(S.view))}" id="inst-go">${esc(t('inst_go'))}</a>` :
                     '') +
      (rec.connected ?
           `<button class="btn ghost" data-action="inst-reboot" id="inst-reboot">${esc(t('inst_reboot'))}</button>` +
               `<button class="btn ghost" data-action="inst-disconnect" id="inst-disconnect">${
                   esc(t('inst_disconnect'))}</button>` :
           '') +
      (!rec.connected && !rec.connecting ?
           `<button class="btn primary" data-action="inst-reconnect" id="inst-reconnect">${
               esc(t('inst_reconnect'))}</button>` :
           '') +
      `</div></section>`;
  if (rec.connected) {
    html += `<section class="panel" aria-labelledby="wifi-title">${wifiPicker('inst', t('inst_pick'))}</section>`;
  }
  return html;
}

// ---------------------------------------------------------------------------
// Wi-Fi picker

function wifiClient(kind) {
  if (kind === 'bf') return BL.blufi.client;
  return BL.inst && BL.inst.client;
}

function chosenSsid() {
  const w = BL.wifi;
  return (w.hidden ? w.ssid : w.sel).trim();
}

function canJoin(kind) {
  const w = BL.wifi;
  if (!chosenSsid() || w.busy || w.joining) return false;
  if (kind === 'bf') return BL.blufi.stage === 'wifi';
  return !!(BL.inst && BL.inst.connected);
}

function wifiRow(n) {
  const on = BL.wifi.sel === n.ssid && !BL.wifi.hidden;
  return `<li><button class="tool-row wifi-row${on ? ' is-chosen' : ''}" data-action="wifi-pick" data-key="${
             esc(n.ssid)}" aria-pressed="${on}">` +
      `<span class="wifi-ssid">${esc(n.ssid)}</span><span class="muted">${esc(t('ble_rssi', n.rssi))}</span>` +
      (n.open ? `<span class="muted">${esc(t('wifi_open'))}</span>` : '') + `</button></li>`;
}

// The picker for the installer ('inst') or a BluFi device ('bf').
function wifiPicker(kind, heading) {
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

async function wifiScan(kind) {
  const w = BL.wifi;
  const client = wifiClient(kind);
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

async function instJoin() {
  const rec = BL.inst;
  const w = BL.wifi;
  if (!rec || !rec.client || !canJoin('inst')) return;
  const ssid = chosenSsid();
  w.busy = true;
  w.joining = true;
  w.error = '';
  rec.message = '';
  bleRefresh();
  try {
    await rec.client.joinWifi(ssid, w.pw);
    rec.wifiName = ssid;
    rec.message = t('inst_joined', ssid);
    w.pw = '';
    rememberDevice({id: rec.id, name: rec.name, sn: rec.info && rec.info.sn, mode: 'installer', wifi: ssid});
    announce.status(rec.message);
  } catch (e) {
    w.error = (e && e.message) || String(e);
    announce.alert(w.error);
  } finally {
    w.busy = false;
    w.joining = false;
  }
  bleRefresh();
}

// ---------------------------------------------------------------------------
// Wireless install

function freshWi(slug) {
  return {
    slug,
    phase: 'idle',
    percent: 0,
    error: '',
    failedAt: null,
    plan: null,
    planError: '',
    checking: false,
    fetching: false,
  };
}

const WI_PHASES = ['fetch', 'sending', 'installing'];

// The step list: steps before the current phase are done, the current one
// is active, or failed after a failure.
export function wiSteps(phase, failedAt) {
  const at = phase === 'failed' ? failedAt : phase;
  const current = at === 'done' ? WI_PHASES.length : Math.max(0, WI_PHASES.indexOf(at));
  const stateOf = (i) => {
    if (i < current) return 'done';
    if (i > current) return 'todo';
    return phase === 'failed' ? 'failed' : 'active';
  };
  return WI_PHASES.map((key, i) => ({key, state: stateOf(i)}));
}

// A play gets the button when the program has Bluetooth, the play is
// offered and is not the installer itself.
export function wirelessButton(p) {
  const st = S.server || {};
  if (!st.ble || !p || p.removed || !(p.ready || p.downloadable) || p.slug === st.installer) return '';
  const title = pick(p.title) || p.slug;
  return `<button class="btn ghost" data-action="wireless-open" data-slug="${esc(p.slug)}" id="wireless-open" ` +
      `aria-label="${esc(t('wi_btn_named', title))}">${esc(t('wi_btn'))}</button>`;
}

function playTitle(slug) {
  const p = S.bySlug.get(slug);
  return p ? pick(p.title) || slug : slug;
}

function wiStepList(wi) {
  const steps = wiSteps(wi.phase, wi.failedAt);
  return `<ol class="wi-steps" aria-label="${esc(t('wi_steps'))}">` +
      steps
          .map((s) => {
            const cls = {done: 'is-done', active: 'is-current', failed: 'is-failed'}[s.state] || '';
            const text = t('wi_phase_' + s.key) + (s.key === 'installing' && wi.percent > 0 ? ` ${wi.percent}%` : '');
            return `<li class="${cls}"${s.state === 'active' || s.state === 'failed' ? ' aria-current="step"' : ''}>${
                esc(text)}</li>`;
          })
          .join('') +
      `</ol>`;
}

function instLine(rec) {
  return `<div class="wi-device"><b id="wi-device">${esc(rec.name)}</b>${connPill(rec)}` +
      `<button class="btn ghost small" data-action="wi-change" id="wi-change">${esc(t('wi_change'))}</button></div>`;
}

function wiChoose(wi) {
  const rec = BL.inst;
  let list = modeList('installer', 'wi-connect', t('wi_devices'));
  if (!list && (!lib() || BL.scanning || (BL.scanTimer !== null && !BL.error)))
    list = searching(t('wi_searching'));
  else if (!list)
    list = `<p class="muted" id="wi-none">${esc(t(BL.error ? 'ble_off' : 'wi_none'))}</p>`;
  const step = (n, sub, extra = '') =>
      `<li><b>${esc(t('wi_step' + n))}</b><span class="muted">${esc(t(sub))}</span>${extra}</li>`;
  return `<h3 class="dialog-play" id="wi-play">${esc(playTitle(wi.slug))}</h3>` +
      `<ol class="wi-how" aria-label="${esc(t('wi_steps'))}">` +
      step(1, 'wi_step1_sub',
           `<button class="link" data-action="wi-installer" id="wi-installer">${esc(t('wi_installer_usb'))}</button>`) +
      step(2, 'wi_step2_sub') + step(3, 'wi_step3_sub') + `</ol>` +
      (rec && rec.error ? `<div class="notice red" id="wi-error" role="alert">${esc(rec.error)}</div>` : '') +
      `<h4 class="wi-sub">${esc(t('wi_devices'))}</h4>${list}` +
      `<div class="actions"><button class="btn ghost" data-action="ble-rescan" id="wi-rescan">${
             esc(t('ble_search_again'))}</button>` +
      `<button class="btn ghost" data-action="close-modal" id="wi-close">${esc(t('close'))}</button></div>`;
}

function wiRunning(wi) {
  const name = (BL.inst && BL.inst.name) || 'AI Solvenar';
  const known = wi.phase === 'installing';
  return `<h3 class="dialog-play" id="wi-play">${esc(playTitle(wi.slug))}</h3>${wiStepList(wi)}` +
      progressBar({id: 'wi-bar', label: t('wi_progress', name), percent: known ? wi.percent : null}) +
      `<div class="sync-line"><span>${esc(name)}</span><span>${known ? esc(wi.percent + '%') : ''}</span></div>` +
      `<p class="muted">${esc(t('wi_keep'))}</p>`;
}

function wiDone(wi) {
  return `<h3 class="dialog-play" id="wi-play">${esc(playTitle(wi.slug))}</h3>${wiStepList(wi)}` +
      `<div class="result ok"><span class="result-mark" aria-hidden="true">✓</span><p id="wi-done" tabindex="-1" ` +
      `data-focus-here>${esc(t('wi_done'))}</p></div>` +
      `<div class="actions"><button class="btn primary" data-action="close-modal" id="wi-close">${
             esc(t('close'))}</button></div>`;
}

function wiFailed(wi) {
  return `<h3 class="dialog-play" id="wi-play">${esc(playTitle(wi.slug))}</h3>${wiStepList(wi)}` +
      `<div class="result bad"><span class="result-mark" aria-hidden="true">!</span><h4 id="wi-failed" tabindex="-1" ` +
      `data-focus-here>${esc(t('wi_failed'))}</h4></div>` +
      `<div class="notice red" id="wi-error" role="alert">${esc(wi.error)}</div>` +
      `<div class="actions"><button class="btn ghost" data-action="close-modal" id="wi-close">${
             esc(t('close'))}</button>` +
      `<button class="btn ghost" data-action="wi-usb" id="wi-usb">${esc(t('wi_usb'))}</button>` +
      `<button class="btn primary" data-action="wi-retry" id="wi-retry">${esc(t('try_again'))}</button></div>`;
}

function wiOnline(wi, rec) {
  let body;
  if (wi.planError) {
    body = `<div class="notice red" id="wi-error" role="alert">${esc(wi.planError)}</div>` +
        `<div class="actions"><button class="btn ghost" data-action="close-modal" id="wi-close">${
               esc(t('close'))}</button>` +
        `<button class="btn primary" data-action="wi-usb" id="wi-usb">${esc(t('wi_usb'))}</button></div>`;
  } else if (wi.plan) {
    body = `<p id="wi-ready">${esc(t('wi_ready'))}</p><p class="muted">${esc(t('wi_keep'))}</p>` +
        `<div class="actions"><button class="btn primary" data-action="wi-start" id="wi-start">${
               esc(t('wi_start'))}</button></div>`;
  } else {
    body = searching(t(wi.fetching ? 'wi_fetching' : 'wi_checking'));
  }
  return `<h3 class="dialog-play" id="wi-play">${esc(playTitle(wi.slug))}</h3>${instLine(rec)}${
             instOnlineNotice(rec)}` +
      body;
}

// The wireless dialog's body.
export function wirelessBody() {
  const wi = BL.wi;
  if (!wi) return '';
  if (wi.phase === 'sending' || wi.phase === 'installing') return wiRunning(wi);
  if (wi.phase === 'done') return wiDone(wi);
  if (wi.phase === 'failed') return wiFailed(wi);
  const rec = BL.inst;
  if (!rec || (!rec.connected && !rec.connecting)) return wiChoose(wi);
  if (rec.connecting) {
    return `<h3 class="dialog-play" id="wi-play">${esc(playTitle(wi.slug))}</h3>${instLine(rec)}${
        searching(t('inst_connecting'))}`;
  }
  if (!online(rec)) {
    return `<h3 class="dialog-play" id="wi-play">${esc(playTitle(wi.slug))}</h3>${instLine(rec)}` +
        `<div class="wi-wifi">${wifiPicker('inst', t('wi_connect_wifi'))}</div>`;
  }
  return wiOnline(wi, rec);
}

// The check runs once the installer is online, while no plan, plan error or
// check is there.
function wiMaybeCheck() {
  const wi = BL.wi;
  if (S.modal !== 'wireless' || !wi || wi.phase !== 'idle') return;
  if (wi.plan || wi.planError || wi.checking || !online(BL.inst)) return;
  wiCheck(wi);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export const FETCH_POLL_MS = 800;

function planErrorText(e) {
  const code = e && e.code;
  const message = (e && e.message) || '';
  const text = errText(code, message);
  if (code !== 'wireless_image' || !message) return text;
  return S.lang === 'en' ? `${text} (${message})` : `${text}（${message}）`;
}

// Downloads the play's firmware when it is not on disk, then asks for the plan.
async function wiCheck(wi) {
  wi.checking = true;
  updateModal();
  try {
    const p = S.bySlug.get(wi.slug);
    if (p && !p.ready) {
      wi.fetching = true;
      updateModal();
      await api('firmware/fetch', {slug: wi.slug});
      for (;;) {
        await sleep(FETCH_POLL_MS);
        if (BL.wi !== wi) return;
        const f = (await api('state')).fetch || {};
        if (f.slug !== wi.slug) continue;
        if (f.done) break;
        if (!f.running && (f.errorCode || f.error)) {
          const wait = f.errorCode === 'rate_limited' ? countdown(f.throttledUntil) : '';
          throw new Error(wait ? t('fetch_wait', wait) : errText(f.errorCode, f.error));
        }
      }
      wi.fetching = false;
      markReady(p);
      poll();
    }
    const plan = await api('wireless/plan', {slug: wi.slug});
    if (BL.wi === wi) wi.plan = plan;
  } catch (e) {
    if (BL.wi === wi) {
      wi.planError = e && e.code !== undefined ? planErrorText(e) : (e && e.message) || t('err_other');
      announce.alert(wi.planError);
    }
  } finally {
    wi.checking = false;
    wi.fetching = false;
  }
  if (S.modal === 'wireless') updateModal();
}

const wiSpeaker = createSpeaker();

function wiSay() {
  const wi = BL.wi;
  if (!wi) return;
  if (wi.phase === 'done')
    wiSpeaker.say({key: 'done', status: t('wi_done')});
  else if (wi.phase === 'failed')
    wiSpeaker.say({key: 'failed', alert: `${t('wi_failed')}: ${wi.error}`});
  else if (wi.phase === 'installing')
    wiSpeaker.say({
      key: 'installing',
      status: t('wi_phase_installing'),
      progress: t('wi_percent', t('wi_phase_installing'), wi.percent),
    });
  else if (wi.phase === 'sending')
    wiSpeaker.say({key: 'sending', status: t('wi_phase_sending')});
}

async function wiStart() {
  const wi = BL.wi;
  const rec = BL.inst;
  if (!wi || !wi.plan || !rec || !rec.client || instInstalling()) return;
  wi.phase = 'sending';
  wi.percent = 0;
  wi.error = '';
  wiSay();
  updateModal();
  const {url, size, sha256, appOffset} = wi.plan;
  try {
    await rec.client.install(url, size, sha256, appOffset, (percent) => {
      wi.phase = 'installing';
      wi.percent = percent;
      wiSay();
      if (S.modal === 'wireless') updateModal();
    });
    wi.phase = 'done';
    wi.percent = 100;
    const p = S.bySlug.get(wi.slug);
    const title = p && p.title ? {zh: p.title.zh || '', en: p.title.en || ''} : null;
    rememberDevice({id: rec.id, name: rec.name, sn: rec.info && rec.info.sn, mode: 'installer', play: title});
    emit('wireless-installed', wi.slug);
    // The device restarts into the play.
    if (BL.inst === rec) {
      release(rec.conn);
      BL.inst = null;
    }
  } catch (e) {
    wi.failedAt = wi.phase;
    wi.phase = 'failed';
    wi.error = (e && e.message) || String(e);
  }
  wiSay();
  if (S.modal === 'wireless')
    updateModal();
  else
    bleRefresh();
  bleSyncScan();
}

registerModal('wireless', {
  title: () => t('wi_title'),
  body: wirelessBody,
  closable: () => !instInstalling(),
  keepUnchanged: true,
});

function openWireless(slug) {
  const task = (S.server && S.server.flash) || {};
  if (task.active) {
    toast(errText('busy'), true);
    return;
  }
  if (!instInstalling()) BL.wi = freshWi(slug);
  wiSpeaker.reset();
  openModal('wireless');
  bleSyncScan();
  wiMaybeCheck();
}

// ---------------------------------------------------------------------------
// BluFi

const BF_CONNECT_STEPS = ['bf_step_connect', 'bf_step_secure'];
const BF_PROVISION_STEPS = ['bf_step_mode', 'bf_step_ssid', 'bf_step_pw', 'bf_step_ip'];

async function bfConnect(id) {
  const B = lib();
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
  const B = lib();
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
  else if (!list && (!lib() || BL.scanning || BL.scanTimer !== null))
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
  if (!(S.server && S.server.ble)) return html + bleUnavailable(false);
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

// ---------------------------------------------------------------------------
// Device sub-pages

function routeId(route) {
  return new URLSearchParams((route && route.query) || '').get('id') || '';
}

function cardFrame(id) {
  return `<a class="back-link" href="#/device" id="ble-back">${ICON.left}<span>${esc(t('dev_title'))}</span></a>` +
      `<h1 class="tool-title">${esc(nearbyLabel(id))}</h1><div id="ble-card-body"></div>`;
}

function drawCardPage() {
  const page = devicePages.get('workcard');
  const box = $('#ble-card-body');
  if (!page || !box) return;
  const html = page.render(routeId(S.route), box);
  if (typeof html === 'string') bleReplace(box, html);
}

function pageBody(route) {
  if (route.name === 'tools') return blufiBody();
  const id = routeId(route);
  if (!(S.server && S.server.ble)) {
    return `<a class="back-link" href="#/device" id="ble-back">${ICON.left}<span>${esc(t('dev_title'))}</span></a>` +
        bleUnavailable(false);
  }
  if (route.id === 'installer' && id) return installerBody(id);
  if (route.id === 'solvenar' && id) return cardFrame(id);
  return `<a class="back-link" href="#/device" id="ble-back">${ICON.left}<span>${esc(t('dev_title'))}</span></a>`;
}

// The installer or card page of a device sub-route.
export function renderBleDevice(route) {
  return `<div class="tool-page ble-page" id="ble-page" data-kind="${esc(route.id || '')}">${pageBody(route)}</div>`;
}

registerPage('ble-device', {
  routes: ['device'],
  shows: (route) => !!route.id,
  render: renderBleDevice,
  mounted() {
    const id = routeId(S.route);
    if (!(S.server && S.server.ble) || !id) return;
    if (S.route.id === 'installer' && !(BL.inst && BL.inst.id === id) && !instInstalling()) instConnect(id);
    if (S.route.id === 'solvenar') drawCardPage();
  },
  update: bleRefresh,
});

registerPage('blufi', {
  routes: ['tools'],
  shows: (route) => route.tool === 'blufi',
  render: renderBlufi,
  update: bleRefresh,
});

// After every render: the library speaks the interface's language, the
// device pages draw what they keep apart (the crop dialog), and scanning
// follows the screen.
export function bleAfterRender() {
  const B = lib();
  if (B) B.setLanguage(S.lang);
  for (const page of devicePages.values()) {
    if (page.afterRender) page.afterRender();
  }
  // What the frame drew is what the record says now: the next refresh that
  // changes nothing leaves it alone.
  if (typeof document !== 'undefined') {
    const parts = [['#ble-panel', blePanelBody], ['#ble-saved', savedRows]];
    if (S.route.name !== 'device' || S.route.id !== 'solvenar') parts.push(['#ble-page', () => pageBody(S.route)]);
    for (const [selector, body] of parts) {
      const el = $(selector);
      if (el) shownHtml.set(el, body());
    }
  }
  bleSyncScan();
}

on('after-render', bleAfterRender);
on('modal-closed', bleSyncScan);
on('route', () => {
  // Each visit of the BluFi page after a finished setup starts at the choice.
  if (S.route.name === 'tools' && S.route.tool === 'blufi' && ['success', 'failure'].includes(BL.blufi.stage) &&
      !(BL.blufi.conn && BL.blufi.conn === BL.conn)) {
    BL.blufi = freshBlufi();
  }
});

// A page that goes away (a reload) lets go of its device: the program would
// otherwise keep the link, and the device, busy with it, would stop
// advertising. A keepalive request is one that may outlive the page.
function letGo() {
  const conn = BL.conn;
  if (!conn || !conn.connected) return;
  BL.conn = null;
  fetch('/api/ble/close', {
    method: 'POST',
    keepalive: true,
    headers: {[TOKEN_HEADER]: pageToken(), 'Content-Type': 'application/json'},
    body: JSON.stringify({conn: conn.conn}),
  }).catch(() => {});
}

if (typeof globalThis.addEventListener === 'function') {
  globalThis.addEventListener('pagehide', letGo);
  globalThis.addEventListener('solvenar-ble-ready', () => {
    if (!S.server) return;
    bleAfterRender();
    bleRefresh();
    const page = $('#ble-page');
    if (page && S.route.name === 'device' && S.route.id === 'installer') {
      const id = routeId(S.route);
      if (S.server.ble && id && !(BL.inst && BL.inst.id === id)) instConnect(id);
    }
  });
}

// Says how many devices are nearby when that changes, at the announcer's pace.
function speakCount() {
  if (BL.scanTimer === null || !$('#ble-panel')) return;
  if (BL.nearby.length !== spokenCount && BL.nearby.length > 0) {
    spokenCount = BL.nearby.length;
    announce.progress(t('ble_found', spokenCount));
  }
}

// ---------------------------------------------------------------------------
// Actions and fields

function confirmReboot() {
  openModal('inst-reboot');
}

registerModal('inst-reboot', {
  title: () => t('inst_reboot'),
  body: () => `<p id="inst-reboot-q">${esc(t('inst_reboot_q'))}</p>` +
      `<div class="actions"><button class="btn ghost" data-action="close-modal" id="inst-reboot-no">${
                  esc(t('cancel'))}</button>` +
      `<button class="btn primary" data-action="inst-reboot-yes" id="inst-reboot-yes">${
                  esc(t('inst_reboot_yes'))}</button></div>`,
});

function leaveToDevice() {
  BL.inst = null;
  location.hash = '#/device';
}

registerActions({
  async 'ble-rescan'() {
    const B = lib();
    if (!B) return;
    try {
      BL.state = await B.bridge.state();
    } catch (e) {
      BL.error = (e && e.message) || String(e);
    }
    restartScan();
  },
  'ble-open'(el) {
    const d = BL.nearby.find((n) => n.id === el.dataset.key);
    if (d) openDevice(d.id, d.mode);
  },
  'ble-open-saved'(el) {
    const saved = BL.savedEntry(el.dataset.key);
    if (!saved) return;
    const near = BL.nearby.find((n) => n.id === saved.id);
    if (!near && !isOpen(saved.id)) {
      toast(t(saved.mode === 'installer' ? 'ble_not_near_inst' : 'ble_not_near_toast', saved.name), true);
      return;
    }
    openDevice(saved.id, near ? near.mode : saved.mode);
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
  'inst-reconnect'() {
    if (BL.inst) instConnect(BL.inst.id);
  },
  'inst-disconnect'() {
    if (instInstalling()) {
      toast(errText('busy'), true);
      return;
    }
    bleDisconnect();
    leaveToDevice();
  },
  'inst-reboot'() {
    if (instInstalling()) {
      toast(errText('busy'), true);
      return;
    }
    confirmReboot();
  },
  async 'inst-reboot-yes'() {
    const rec = BL.inst;
    closeModal();
    if (!rec || instInstalling()) return;
    if (rec.client) await rec.client.reboot();
    bleDisconnect();
    leaveToDevice();
  },
  'wifi-scan'(el) {
    wifiScan(el.dataset.kind);
  },
  'wifi-join'(el) {
    if (el.dataset.kind === 'bf')
      bfProvision();
    else
      instJoin();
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
  'wireless-open'(el) {
    openWireless(el.dataset.slug);
  },
  'wi-connect'(el) {
    instConnect(el.dataset.key);
  },
  'wi-change'() {
    if (instInstalling()) return;
    bleDisconnect();
    BL.inst = null;
    if (BL.wi) BL.wi = {...freshWi(BL.wi.slug)};
    bleSyncScan();
    updateModal();
  },
  'wi-start'() {
    wiStart();
  },
  'wi-retry'() {
    if (!BL.wi || instInstalling()) return;
    BL.wi = freshWi(BL.wi.slug);
    wiSpeaker.reset();
    bleSyncScan();
    wiMaybeCheck();
    updateModal();
  },
  'wi-usb'() {
    const slug = BL.wi && BL.wi.slug;
    closeModal();
    if (slug && !S.modal) openInstall(slug);
  },
  'wi-installer'() {
    const slug = S.server.installer;
    closeModal();
    if (S.modal) return;
    if (!slug || !S.bySlug.get(slug)) {
      toast(t('installer_missing'), true);
      return;
    }
    openInstall(slug);
  },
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
