// A device in install mode over Bluetooth: the connection to it and its
// record (BL.inst), whether it is online, and joining it to a Wi-Fi network.
// The installer's page and the wireless install both drive it.

import {BL, bleConnect, bleLibrary, bleRefresh, bleSyncScan, instInstalling, nearbyLabel, onBleDrop, onBleLost, release, rememberDevice} from './ble-session.js';
import {esc} from './dom.js';
import {registerTexts, t} from './i18n.js';
import {announce} from './live.js';
import {canJoin, chosenSsid, registerWifiTarget} from './wifi-picker.js';

registerTexts({
  zh: {
    inst_connecting: '连接中',
    inst_off: '未连接',
    inst_wifi_ok: (w) => `Wi-Fi 已连接：${w}`,
    inst_wifi_ok_n: 'Wi-Fi 已连接',
    inst_ready_go: 'Wi-Fi 已连接，可以去社区安装玩法',
    inst_wifi_none: '安装模式 · 尚未联网',
    inst_joined: (w) => `设备已连上 ${w}`,
  },
  en: {
    inst_connecting: 'Connecting',
    inst_off: 'Not connected',
    inst_wifi_ok: (w) => `Wi-Fi connected: ${w}`,
    inst_wifi_ok_n: 'Wi-Fi connected',
    inst_ready_go: 'Wi-Fi connected. You can install from the community',
    inst_wifi_none: 'Install mode · Not online yet',
    inst_joined: (w) => `Device connected to ${w}`,
  },
});

// The device is on Wi-Fi by its status: joined, downloading or done.
export function online(rec) {
  const B = bleLibrary();
  const s = rec && rec.connected && rec.status;
  if (!s || !B) return false;
  const st = B.recovery.State;
  return [st.WIFI_READY, st.DOWNLOADING, st.READY].includes(s.state);
}

// Connects to the installer `id`, making BL.inst its record; a failure stays
// in the record to be shown.
export async function instConnect(id) {
  const B = bleLibrary();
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

export function connPill(rec) {
  if (rec.connected) return `<span class="status-pill green">${esc(t('ble_connected'))}</span>`;
  if (rec.connecting) return `<span class="status-pill amber">${esc(t('inst_connecting'))}</span>`;
  return `<span class="status-pill">${esc(t('inst_off'))}</span>`;
}

export function instOnlineNotice(rec) {
  if (!rec.connected) return '';
  if (online(rec)) {
    return `<div class="notice green" id="inst-online"><b>${
               esc(rec.wifiName ? t('inst_wifi_ok', rec.wifiName) : t('inst_wifi_ok_n'))}</b>` +
        `<p>${esc(t('inst_ready_go'))}</p></div>`;
  }
  return `<div class="notice amber" id="inst-offline">${esc(t('inst_wifi_none'))}</div>`;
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

registerWifiTarget('inst', {
  client: () => BL.inst && BL.inst.client,
  canJoin: () => !!(BL.inst && BL.inst.connected),
  join: instJoin,
});

// The record ends with a connection closed on purpose; a lost link shows.
onBleDrop((conn) => {
  if (BL.inst && BL.inst.conn === conn) BL.inst = null;
});

onBleLost((conn) => {
  const rec = BL.inst;
  if (rec && rec.conn === conn) {
    rec.connected = false;
    rec.connecting = false;
  }
});
