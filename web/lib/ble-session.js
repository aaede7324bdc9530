// The Bluetooth session the screens share: the library and the transport it
// drives, what the radio says of itself, the devices met before, the devices
// heard now (scanning) and the one open connection. BL is its record; each
// Bluetooth screen keeps its own part there, beside the connection it is
// bound to, and registers with the session what it draws (registerBleView)
// and which devices it opens (registerBleDevicePage).
//
// The radio belongs to the program; the protocols come from the Bluetooth
// library, which a module of its own puts on the page as
// globalThis.SolvenarBle and announces with "solvenar-ble-ready".

import {api, pageToken, TOKEN_HEADER} from './api.js';
import {applyWidths, patchMarkup} from './dom.js';
import {keepFocus} from './focus.js';
import {render} from './frame.js';
import {errText, registerTexts, t} from './i18n.js';
import {on, S} from './state.js';
import {loadList, saveList} from './stored.js';

registerTexts({
  zh: {
    ble_loading: '正在准备蓝牙…',
    needs_ble: '需要蓝牙',
  },
  en: {
    ble_loading: 'Getting Bluetooth ready…',
    needs_ble: 'Needs Bluetooth',
  },
});

// The Bluetooth library once its module has run; null before.
export function bleLibrary() {
  return globalThis.SolvenarBle || null;
}

// ---------------------------------------------------------------------------
// The transport and the radio
//
// The one place that says what carries the screens' Bluetooth: the program's
// bridge (ble-bridge.js over "/api/ble/"), whose radio the program describes
// at "/api/ble/state" as {supported, ready, scanning, error}.

function transport() {
  return bleLibrary().bridge;
}

function askRadio() {
  return api('ble/state');
}

// Why the screens cannot offer Bluetooth now, or '' when they can: a program
// without the bridge (the state document's "ble"), a build without a radio,
// or the radio's own error (no adapter, no system bus, no BlueZ). A radio not
// asked yet (`radio` null) is offered: the bridge is there.
export function bleProblem(st = S.server, radio = BL.state) {
  if (!(st && st.ble) || (radio && !radio.supported)) return t('needs_ble');
  return (radio && radio.error) || '';
}

// Takes the radio's answer; what the screens offer is drawn anew when it changes.
function takeRadio(answer) {
  const before = bleProblem();
  BL.state = answer;
  if (bleProblem() !== before) render();
}

// Asks the program about its radio: when the shell starts, and again when a
// page that offers Bluetooth opens. A failed question leaves the last answer.
export async function checkRadio() {
  if (!(S.server && S.server.ble)) return;
  let answer;
  try {
    answer = await askRadio();
  } catch {
    return;
  }
  takeRadio(answer);
}

on('state', (st, prev) => {
  if (!prev) checkRadio();
});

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
// The record

export const BL = {
  state: null,  // the radio's last "state" answer
  error: '',    // a failed "state" or "scan"
  nearby: [],   // {id, name, rssi, mode, sn, label}
  scanning: false,
  scanTimer: null,  // both timers present exactly while scanning is wanted
  listTimer: null,
  scanGen: 0,  // answers of an earlier scanning round are dropped
  conn: null,  // the one open connection
  // Each screen's record, set up by the module that keeps it:
  inst: null,   // the installer (lib/ble-installer.js)
  blufi: null,  // Wi-Fi setup (pages/blufi.js)
  wifi: null,   // the Wi-Fi picker (lib/wifi-picker.js)
  wi: null,     // the wireless install (pages/wireless.js)
  card: null,   // the card editor (pages/card.js), with its crop dialog and charset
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

export function nearbyLabel(id) {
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

// What the frame drew into `container` is `html`, what the record says now:
// the next refresh that changes nothing leaves it alone.
export function bleShown(container, html) {
  if (container) shownHtml.set(container, html);
}

// The current route drawn anew through the shell.
export function bleRender() {
  render();
}

const views = [];

// A part of the screen that shows the record:
//   refresh()   brings it up to the record when it is on screen
//   drawn()     the frame has just drawn it (see bleShown)
//   ready()     the library has just arrived
export function registerBleView(view) {
  views.push(view);
}

// Brings every Bluetooth part on screen up to the record.
export function bleRefresh() {
  if (typeof document === 'undefined') return;
  for (const view of views) {
    if (view.refresh) view.refresh();
  }
}

// ---------------------------------------------------------------------------
// The pages that open a device

const devicePages = new Map();  // the page's address after "#/" -> page

// Registers the page at `address` (after "#/"), which a protocol's
// description names as the page that opens its devices ("device/installer"):
//   open(id)          shows the device (default: goes to "#/<address>?id=")
// A page under the Device tab ("device/<kind>") is drawn in its frame:
//   body(id)          its markup under the back link
//   mounted(id)       after it was drawn whole
//   refresh(id)       draws itself anew (default: the frame redraws the body)
export function registerBleDevicePage(address, page) {
  if (devicePages.has(address)) throw new Error(`Bluetooth device page "${address}" is registered twice`);
  devicePages.set(address, page);
}

export function bleDevicePage(address) {
  return devicePages.get(address) || null;
}

// Shows the device `id`, heard or saved in `mode`, on its protocol's page.
export function openBleDevice(id, mode) {
  const B = bleLibrary();
  const protocol = B && B.protocolOf(mode);
  const page = protocol && devicePages.get(protocol.page);
  if (!page) return;
  if (page.open)
    page.open(id);
  else
    location.hash = `#/${protocol.page}?id=${encodeURIComponent(id)}`;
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
    libReady: !!bleLibrary(),
    ble: !bleProblem(),
    route: S.route,
    modal: S.modal,
    blufiStage: BL.blufi && BL.blufi.stage,
    inst: BL.inst,
  };
}

function scanDeps() {
  const B = bleLibrary();
  return {bridge: transport(), nearby: (devices) => nearbyFrom(devices, B), changed: bleRefresh};
}

// Brings scanning in line with the screen.
export function bleSyncScan() {
  const wanted = scanWanted(scanContext());
  if (!wanted && BL.scanTimer === null) return;
  syncScanning(BL, wanted, scanDeps());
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

// Asks the radio again and scans anew from the start: "Search again", "Try again".
export async function bleRescan() {
  if (!bleLibrary()) return;
  try {
    takeRadio(await transport().state());
  } catch (e) {
    BL.error = (e && e.message) || String(e);
  }
  restartScan();
}

// ---------------------------------------------------------------------------
// One connection at a time

const openHandlers = [];
const dropHandlers = [];
const lostHandlers = [];

// fn(conn) runs when a connection has just opened, before it is handed over.
export function onBleOpen(fn) {
  openHandlers.push(fn);
}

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

// A lost link: each record bound to it shows it.
function lostLink(conn) {
  if (BL.conn === conn) BL.conn = null;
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

// Whether a wireless install is sending or installing: the link to the
// device must last until it ends.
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
  const B = bleLibrary();
  if (!B) throw new Error(t('ble_loading'));
  if (instInstalling()) throw new Error(errText('busy'));
  bleDisconnect();
  const conn = await transport().connect(id);
  conn.mode = B.classifyConnected(conn) || mode;
  if (conn.mode === B.Mode.BLUFI) conn.mtu = Math.min(conn.mtu || B.MTU[B.Mode.BLUFI], B.MTU[B.Mode.BLUFI]);
  conn.onDisconnect = () => lostLink(conn);
  BL.conn = conn;
  callAll(openHandlers, conn);
  return conn;
}

// Closes `conn` if it is still the open one; else it is closed already.
export function release(conn) {
  if (!conn) return;
  if (BL.conn === conn)
    bleDisconnect();
  else
    conn.close();
}

// ---------------------------------------------------------------------------
// The page around the screens

// After every render: the library speaks the interface's language, the
// screens take note of what the frame drew, and scanning follows the screen.
export function bleAfterRender() {
  const B = bleLibrary();
  if (B) B.setLanguage(S.lang);
  if (typeof document !== 'undefined') {
    for (const view of views) {
      if (view.drawn) view.drawn();
    }
  }
  bleSyncScan();
}

on('after-render', bleAfterRender);
on('modal-closed', bleSyncScan);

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
    for (const view of views) {
      if (view.ready) view.ready();
    }
  });
}
