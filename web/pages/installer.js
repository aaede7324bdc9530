// The page of a device in install mode (#/device/installer?id=): which
// device and installer it is, its state and Wi-Fi, the way to the community
// once it is online, and restarting or leaving it.

import {registerActions} from '../lib/actions.js';
import {connPill, instConnect, instOnlineNotice, online} from '../lib/ble-installer.js';
import {searching} from '../lib/ble-lists.js';
import {BL, bleDisconnect, bleLibrary, instInstalling, nearbyLabel, registerBleDevicePage} from '../lib/ble-session.js';
import {esc, toast} from '../lib/dom.js';
import {errText, registerTexts, t} from '../lib/i18n.js';
import {closeModal, openModal, registerModal} from '../lib/modal.js';
import {libraryHash} from '../lib/router.js';
import {S} from '../lib/state.js';
import {wifiPicker} from '../lib/wifi-picker.js';

registerTexts({
  zh: {
    inst_title: '玩法安装器',
    inst_info: (sn, v, p, mb) => `SN ${sn} · 安装器 v${v} · 协议 ${p} · ${mb} MB`,
    inst_state: '状态：',
    inst_go: '去社区',
    inst_reboot: '重启设备（退出安装模式）',
    inst_reboot_q: '重启后设备会退出安装模式，运行已安装的玩法。确定吗？',
    inst_reboot_yes: '重启',
    inst_disconnect: '断开连接',
    inst_reconnect: '重新连接',
    inst_pick: '为设备选择 Wi-Fi',
  },
  en: {
    inst_title: 'Play Installer',
    inst_info: (sn, v, p, mb) => `SN ${sn} · Installer v${v} · Protocol ${p} · ${mb} MB`,
    inst_state: 'Status: ',
    inst_go: 'Go to community',
    inst_reboot: 'Restart device (exit install mode)',
    inst_reboot_q: 'The device leaves install mode and runs the installed play. Restart it?',
    inst_reboot_yes: 'Restart',
    inst_disconnect: 'Disconnect',
    inst_reconnect: 'Reconnect',
    inst_pick: 'Choose the device\'s Wi-Fi',
  },
});

function statusText(rec) {
  const B = bleLibrary();
  if (!rec.status || !B) return '';
  const s = rec.status;
  const label = B.recovery.stateLabel(s.state);
  return s.state === B.recovery.State.DOWNLOADING ? `${label} ${s.percent}%` : label;
}

function instInfoLine(rec) {
  const B = bleLibrary();
  const i = rec.info;
  if (!i || !B) return '';
  return t(
      'inst_info', String(i.sn).toUpperCase(), B.recovery.versionLabel(i.recoveryVersion), i.protocol,
      Math.floor(i.flashSize / (1024 * 1024)));
}

function installerBody(id) {
  const rec = BL.inst && BL.inst.id === id ? BL.inst : null;
  const name = rec ? rec.name : nearbyLabel(id);
  let html = `<h1 class="tool-title">${esc(t('inst_title'))}</h1>`;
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

registerBleDevicePage('device/installer', {
  body: installerBody,
  // Opening the page connects, unless this device is connected already or
  // a wireless install holds the link.
  mounted(id) {
    if (!(BL.inst && BL.inst.id === id) && !instInstalling()) instConnect(id);
  },
});

// ---------------------------------------------------------------------------
// Restarting and leaving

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
    openModal('inst-reboot');
  },
  async 'inst-reboot-yes'() {
    const rec = BL.inst;
    closeModal();
    if (!rec || instInstalling()) return;
    if (rec.client) await rec.client.reboot();
    bleDisconnect();
    leaveToDevice();
  },
});
