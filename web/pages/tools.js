// The Tools page and "My backups": every job for a device outside the play
// library (a local firmware file, a backup, the factory restore, the play
// installer, the Bluetooth tools), and the list of full-flash backups with
// write-back, showing and deleting.

import {registerActions} from '../lib/actions.js';
import {api} from '../lib/api.js';
import {BL, bleProblem, checkRadio} from '../lib/ble-session.js';
import {$, esc, toast} from '../lib/dom.js';
import {keepFocus} from '../lib/focus.js';
import {fmtBytes, fmtTime} from '../lib/format.js';
import {registerTexts, t} from '../lib/i18n.js';
import {ICON} from '../lib/icons.js';
import {openFlashTarget, openInstall} from '../lib/install.js';
import {closeModal, openModal, registerModal} from '../lib/modal.js';
import {registerPage} from '../lib/router.js';
import {on, S} from '../lib/state.js';
import {taskEnded} from '../lib/task.js';
import {usbCard} from '../lib/usb.js';

registerTexts({
  zh: {
    nav_tools: '工具',
    tools_title: '设备工具',
    tools_lead: '用 USB 数据线或蓝牙连接 AI Solvenar，安装本地固件、备份整个 Flash、恢复出厂或设置 Wi-Fi。',
    sec_default: '默认玩法 Solvenar',
    pill_default: '出厂自带',
    sec_default_info: 'Solvenar 是设备出厂时的默认玩法，也就是设备上的电子名片。',
    t_edit_solvenar: '编辑名片',
    t_edit_solvenar_sub: '通过蓝牙修改名片上的资料、图片和开机提示音。',
    t_solvenar_back: '找回默认玩法',
    t_solvenar_back_sub: '刷过其他玩法后，恢复出厂就能回到 Solvenar。',
    sec_usb: '用 USB 数据线',
    t_local: '刷入本地固件',
    t_local_sub: '把电脑上的固件文件（合并好的镜像）写入设备。',
    t_backup: '备份固件',
    t_backup_sub: '把设备的整个 Flash 保存到电脑上，以后可以写回。',
    t_backups: '我的备份',
    t_backups_sub: '查看备份，写回原来的设备，或者删除。',
    t_restore: '恢复出厂',
    t_restore_sub: '重新安装默认玩法 Solvenar，设备的身份区保持不变。',
    sec_installer: '玩法安装器',
    t_installer: '刷入玩法安装器',
    t_installer_sub: '安装器让设备以后可以通过 Wi-Fi 无线安装玩法，不再需要数据线。',
    t_installer_wifi: '设置安装器的 Wi-Fi',
    t_installer_wifi_sub: '通过蓝牙告诉安装器要连接的 Wi-Fi。',
    sec_blufi: '蓝牙配网',
    t_blufi: '蓝牙配置 Wi-Fi',
    t_blufi_sub: '为支持蓝牙配网的设备设置 Wi-Fi 名称和密码。',
    installer_missing: '玩法库里还没有玩法安装器，请先更新玩法库。',
    backups_title: '我的备份',
    backups_new: '新建备份',
    backups_loading: '正在读取备份…',
    backups_empty: '还没有备份。先备份一次设备，备份会出现在这里。',
    backups_kind_backup: '固件备份',
    backups_kind_restore: '恢复前备份',
    backups_list: '备份列表',
    b_write: '写回设备',
    b_show: '在文件夹中显示',
    b_delete: '删除',
    b_delete_q: '要删除这个备份文件吗？同一次备份的报告和身份区副本会保留。',
    b_deleted: '备份已删除',
    b_named: (what, kind, time) => `${what}：${kind}，${time}`,
  },
  en: {
    nav_tools: 'Tools',
    tools_title: 'Device tools',
    tools_lead:
        'Connect AI Solvenar by USB or Bluetooth to install a local firmware file, back up its whole flash, restore it or set up Wi-Fi.',
    sec_default: 'The default app Solvenar',
    pill_default: 'Comes with the device',
    sec_default_info: 'Solvenar is the app every device starts with: its electronic business card.',
    t_edit_solvenar: 'Edit the card',
    t_edit_solvenar_sub: 'Change the profile, pictures and start-up sound over Bluetooth.',
    t_solvenar_back: 'Get Solvenar back',
    t_solvenar_back_sub: 'After installing other apps, a factory restore brings Solvenar back.',
    sec_usb: 'With a USB cable',
    t_local: 'Install a local file',
    t_local_sub: 'Write a firmware file (a merged image) from this computer to the device.',
    t_backup: 'Back up firmware',
    t_backup_sub: 'Save the device\'s whole flash on this computer to write it back later.',
    t_backups: 'My backups',
    t_backups_sub: 'See your backups, write one back to its device, or delete it.',
    t_restore: 'Factory restore',
    t_restore_sub: 'Reinstall the default play Solvenar. The device\'s identity stays as it is.',
    sec_installer: 'The app installer',
    t_installer: 'Install the app installer',
    t_installer_sub: 'With the installer a device takes new apps over Wi-Fi, without a cable.',
    t_installer_wifi: 'Set up the installer\'s Wi-Fi',
    t_installer_wifi_sub: 'Tell the installer over Bluetooth which Wi-Fi to join.',
    sec_blufi: 'Wi-Fi over Bluetooth',
    t_blufi: 'Set up Wi-Fi over Bluetooth',
    t_blufi_sub: 'Give a device that supports it the name and password of a Wi-Fi network.',
    installer_missing: 'The library has no app installer yet. Update the library first.',
    backups_title: 'My backups',
    backups_new: 'New backup',
    backups_loading: 'Loading backups…',
    backups_empty: 'No backups yet. Back up a device once and the backup shows here.',
    backups_kind_backup: 'Firmware backup',
    backups_kind_restore: 'Backup before a restore',
    backups_list: 'Backups',
    b_write: 'Write back',
    b_show: 'Show in folder',
    b_delete: 'Delete',
    b_delete_q: 'Delete this backup file? The report and identity copies from the same session are kept.',
    b_deleted: 'Backup deleted',
    b_named: (what, kind, time) => `${what}: ${kind}, ${time}`,
  },
});

// ---------------------------------------------------------------------------
// The Tools page

// A row of a tool section: a link or an action; rows that need Bluetooth do
// nothing while it cannot be used, and say why (`bleWhy`, '' when it can).
function toolRow({key, href, action, ble}, bleWhy) {
  const text = `<span class="tool-row-text"><b class="tool-row-title">${esc(t(key))}</b>` +
      `<span class="tool-row-sub">${esc(t(key + '_sub'))}</span></span>`;
  if (ble && bleWhy) {
    return `<li><button class="tool-row" id="tool-${key}" disabled>${text}<span class="status-pill grey why">${
        esc(bleWhy)}</span></button></li>`;
  }
  const arrow = `<span class="tool-row-go" aria-hidden="true">${ICON.right}</span>`;
  if (href) return `<li><a class="tool-row" id="tool-${key}" href="${esc(href)}">${text}${arrow}</a></li>`;
  return `<li><button class="tool-row" id="tool-${key}" data-action="${action}">${text}${arrow}</button></li>`;
}

const SECTIONS = [
  {
    key: 'sec_default',
    pill: 'pill_default',
    info: 'sec_default_info',
    rows: [
      {key: 't_edit_solvenar', href: '#/device', ble: true},
      {key: 't_solvenar_back', href: '#/tools/restore'},
    ],
  },
  {
    key: 'sec_usb',
    rows: [
      {key: 't_local', action: 'tool-local'},
      {key: 't_backup', href: '#/tools/backup'},
      {key: 't_backups', href: '#/tools/backups'},
      {key: 't_restore', href: '#/tools/restore'},
    ],
  },
  {
    key: 'sec_installer',
    rows: [
      {key: 't_installer', action: 'tool-installer'},
      {key: 't_installer_wifi', href: '#/device', ble: true},
    ],
  },
  {key: 'sec_blufi', rows: [{key: 't_blufi', href: '#/tools/blufi', ble: true}]},
];

// The sections; `radio` is the radio's last answer (lib/ble-session.js).
export function toolSections(st, radio = BL.state) {
  const bleWhy = bleProblem(st, radio);
  return SECTIONS
      .map(
          (sec) => `<section class="panel tool-section" aria-labelledby="${sec.key}"><h2 class="panel-title" id="${
                       sec.key}">${esc(t(sec.key))}${
                       sec.pill ? ` <span class="status-pill green">${esc(t(sec.pill))}</span>` : ''}</h2>` +
              (sec.info ? `<p class="muted">${esc(t(sec.info))}</p>` : '') +
              `<ul class="tool-rows">${sec.rows.map((r) => toolRow(r, bleWhy)).join('')}</ul></section>`)
      .join('');
}

function renderToolsHome() {
  return `<div class="tool-page" id="tools-page"><h1 class="tool-title">${esc(t('tools_title'))}</h1>` +
      `<p class="lead">${esc(t('tools_lead'))}</p>${usbCard()}<div class="tool-sections">${
             toolSections(S.server)}</div></div>`;
}

// ---------------------------------------------------------------------------
// My backups

// The list as last fetched: null until it has been, and again after a
// change, so that showing the page fetches it anew.
const backups = {
  list: null,
  loading: false,
  error: ''
};

// "58cf791a2b3c" as "58:CF:79:1A:2B:3C".
export function macText(mac) {
  return (String(mac || '').toUpperCase().match(/.{1,2}/g) || []).join(':');
}

function kindText(b) {
  return t(b.kind === 'restore' ? 'backups_kind_restore' : 'backups_kind_backup');
}

// The label of a backup in the write-back dialog: its kind and its device.
export function backupLabel(b) {
  return `${kindText(b)} · ${t('backup_mac', macText(b.mac))}`;
}

function backupRow(b, i, st) {
  const busy = !!(st.flash && st.flash.active);
  const time = fmtTime(b.time);
  const named = (what) => esc(t('b_named', what, kindText(b), time));
  const show = st.native ? `<button class="btn ghost small" data-action="backup-show" data-i="${i}" aria-label="${
                               named(t('b_show'))}">${esc(t('b_show'))}</button>` :
                           '';
  return `<li class="backup-row" data-path="${esc(b.path)}"><div class="backup-main">` +
      `<b class="backup-time">${esc(time)}</b> <span class="status-pill ${b.kind === 'restore' ? 'amber' : 'green'}">${
             esc(kindText(b))}</span>` +
      `<span class="backup-facts"><span class="mono">${esc(macText(b.mac))}</span><span>${
             esc(fmtBytes(b.size))}</span></span>` +
      `<span class="backup-file mono muted">${esc(b.session)} / ${esc(b.name)}</span></div>` +
      `<div class="backup-actions"><button class="btn ghost small" data-action="backup-write" data-i="${i}"${
             busy ? ' disabled' : ''} aria-label="${named(t('b_write'))}">${esc(t('b_write'))}</button>${show}` +
      `<button class="btn ghost small danger" data-action="backup-delete" data-i="${i}" aria-label="${
             named(t('b_delete'))}">${esc(t('b_delete'))}</button></div></li>`;
}

export function backupsBody(st = S.server) {
  if (backups.error) return `<div class="notice red" id="backups-error">${esc(backups.error)}</div>`;
  if (!backups.list) {
    return `<div class="fetching" id="backups-loading"><span class="spinner"></span><span>${
        esc(t('backups_loading'))}</span></div>`;
  }
  if (!backups.list.length) return `<p class="muted" id="backups-empty">${esc(t('backups_empty'))}</p>`;
  return `<ul class="backup-list" aria-label="${esc(t('backups_list'))}">${
      backups.list.map((b, i) => backupRow(b, i, st)).join('')}</ul>`;
}

function renderBackups() {
  return `<div class="tool-page" id="backups-page">` +
      `<a class="back-link" href="#/tools" id="tools-back">${ICON.left}<span>${esc(t('tools_title'))}</span></a>` +
      `<div class="page-head"><h1 class="tool-title">${esc(t('backups_title'))}</h1>` +
      `<a class="btn primary" href="#/tools/backup" id="backups-new">${ICON.usb}<span>${
             esc(t('backups_new'))}</span></a></div>` +
      `<p class="lead">${esc(t('backups_lead'))}</p>` +
      `<section class="panel" id="backups-main" aria-live="polite" aria-busy="${!backups.list && !backups.error}">${
             backupsBody()}</section></div>`;
}

let shownBackups = '';

function updateBackups() {
  const el = $('#backups-main');
  if (!el) return;
  const html = backupsBody();
  if (html === shownBackups) return;
  shownBackups = html;
  el.setAttribute('aria-busy', String(!backups.list && !backups.error));
  keepFocus(() => (el.innerHTML = html), $('#backups-title') || el);
}

async function loadBackups() {
  if (backups.loading) return;
  backups.loading = true;
  backups.error = '';
  try {
    const list = await api('backups');
    backups.list = Array.isArray(list) ? list : [];
  } catch (e) {
    backups.list = null;
    backups.error = e.message || t('err_other');
  } finally {
    backups.loading = false;
  }
  updateBackups();
}

function dropBackups() {
  backups.list = null;
  backups.error = '';
  if (S.route.name === 'tools' && S.route.tool === 'backups') loadBackups();
}

// Whether the list may have changed between two state documents' device
// tasks: a backup or a restore has ended. Whatever the outcome, it may have
// written a file: a restore with a full backup saves the flash before it
// writes, and may fail or be stopped after that.
export function backupsOutdated(task, prev) {
  return !!task && (task.kind === 'backup' || task.kind === 'restore') && taskEnded(task, prev);
}

on('state', (st, prev) => {
  if (prev && backupsOutdated(st.flash, prev.flash)) dropBackups();
});

// ---------------------------------------------------------------------------
// The two pages of the "tools" route that live here

// The radio is asked anew whenever a tools page opens: its rows and the
// Wi-Fi setup need it.
on('route', (route) => {
  if (route.name === 'tools') checkRadio();
});

registerPage('tools', {
  paths: {tools: (tool) => ({name: 'tools', tool: tool || null})},
  shows: (route) => !route.tool || route.tool === 'backups',
  render: (route) => (route.tool === 'backups' ? renderBackups() : renderToolsHome()),
  mounted() {
    if (S.route.tool !== 'backups') return;
    shownBackups = backupsBody();
    if (!backups.list) loadBackups();
  },
  update() {
    if (S.route.tool === 'backups') updateBackups();
  },
  nav: {text: 'nav_tools', order: 30, href: () => '#/tools', active: ['tools']},
});

// ---------------------------------------------------------------------------
// Deleting a backup asks first

let deleting = null;  // the backup the question is about

registerModal('backup-delete', {
  title: () => t('b_delete'),
  body: () => `<p id="backup-delete-q">${esc(t('b_delete_q'))}</p>` +
      (deleting ? `<p class="mono muted" id="backup-delete-file">${esc(deleting.session)} / ${esc(deleting.name)}</p>` :
                  '') +
      `<div class="actions"><button class="btn ghost" data-action="close-modal" id="backup-delete-cancel">${
                  esc(t('cancel'))}</button>` +
      `<button class="btn primary danger" data-action="backup-delete-yes" id="backup-delete-yes">${
                  esc(t('b_delete'))}</button></div>`,
});

function listed(el) {
  return backups.list ? backups.list[Number(el.dataset.i)] : null;
}

registerActions({
  'tool-local'() {
    openFlashTarget('file');
  },
  'tool-installer'() {
    const slug = S.server.installer;
    if (!slug || !S.bySlug.get(slug)) {
      toast(t('installer_missing'), true);
      return;
    }
    openInstall(slug);
  },
  'backup-write'(el) {
    const b = listed(el);
    if (b) openFlashTarget('backup', b.path, backupLabel(b));
  },
  'backup-show'(el) {
    const b = listed(el);
    if (b) return api('backups/reveal', {path: b.path});
  },
  'backup-delete'(el) {
    deleting = listed(el);
    if (deleting) openModal('backup-delete');
  },
  async 'backup-delete-yes'(el) {
    const b = deleting;
    if (!b) return;
    el.disabled = true;
    try {
      await api('backups/delete', {path: b.path});
    } finally {
      el.disabled = false;
    }
    deleting = null;
    closeModal();
    toast(t('b_deleted'));
    dropBackups();
  },
});
