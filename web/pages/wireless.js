// The wireless install of a play (the "wireless" dialog over its page): the
// steps to a device in install mode, its Wi-Fi, the check that the play can
// go over the air, and the install the device runs itself.

import {registerActions} from '../lib/actions.js';
import {api} from '../lib/api.js';
import {connPill, instConnect, instOnlineNotice, online} from '../lib/ble-installer.js';
import {modeList, searching} from '../lib/ble-lists.js';
import {BL, bleDisconnect, bleLibrary, bleProblem, bleRefresh, bleSyncScan, checkRadio, instInstalling, registerBleView, release, rememberDevice} from '../lib/ble-session.js';
import {esc, progressBar, toast} from '../lib/dom.js';
import {countdown} from '../lib/format.js';
import {errText, pick, registerTexts, t} from '../lib/i18n.js';
import {openInstall} from '../lib/install.js';
import {announce, createSpeaker} from '../lib/live.js';
import {closeModal, openModal, registerModal, updateModal} from '../lib/modal.js';
import {markReady, registerInstallWay} from '../lib/plays.js';
import {poll} from '../lib/poll.js';
import {emit, on, S} from '../lib/state.js';
import {wifiPicker} from '../lib/wifi-picker.js';

registerTexts({
  zh: {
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
  },
  en: {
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
  },
});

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
// offered and is not the installer itself; while the radio cannot be used
// the button is off and says why.
export function wirelessButton(p) {
  const st = S.server || {};
  if (!st.ble || !p || p.removed || !(p.ready || p.downloadable) || p.slug === st.installer) return '';
  const title = pick(p.title) || p.slug;
  const problem = bleProblem(st);
  const button =
      `<button class="btn ghost" data-action="wireless-open" data-slug="${esc(p.slug)}" id="wireless-open" ` +
      `aria-label="${esc(t('wi_btn_named', title))}"${problem ? ' disabled aria-describedby="wireless-why"' : ''}>${
          esc(t('wi_btn'))}</button>`;
  if (!problem) return button;
  return button + `<span class="status-pill grey why" id="wireless-why">${esc(problem)}</span>`;
}

registerInstallWay('wireless', wirelessButton);

// The radio is asked anew whenever a play's dialog opens, for its button.
on('route', (route) => {
  if (route.name === 'play') checkRadio();
});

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
  if (!list && (!bleLibrary() || BL.scanning || (BL.scanTimer !== null && !BL.error)))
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

registerBleView({
  refresh() {
    if (S.modal !== 'wireless') return;
    wiMaybeCheck();
    updateModal();
  },
});

registerActions({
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
});
