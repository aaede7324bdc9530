'use strict';

// The interface frame and the library pages. A classic script: its top-level
// names are shared with the scripts loaded after it, which add their texts to
// I18N, their handlers to `actions` and the page functions the frame calls.
// Under node (unit tests) it only defines the pure helpers and exports them.

const I18N = {
  zh: {
    // Library and play
    nav_library: '玩法库',
    nav_settings: '设置',
    sidebar_title: '分类',
    all_plays: '全部玩法',
    topics: '专题',
    hero_title: '玩法社区',
    hero_count: (n) => `${n} 款玩法`,
    hero_sub: '把喜欢的创意，写进你的 AI Solvenar',
    featured_kicker: 'Curated by AI Solvenar',
    featured: '官方精选',
    featured_badge: '精选',
    tab_all: '全部',
    search_ph: '搜索玩法、作者…',
    sort_newest: '最新',
    sort_downloads: '下载最多',
    sort_hearts: '最多喜欢',
    sort_comments: '最多评论',
    results: (n) => `共 ${n} 款玩法`,
    developer: '开发者',
    install: '刷入',
    not_ready: '未下载',
    removed: '已下架',
    updated_today: '今天更新',
    updated_yesterday: '昨天更新',
    updated_days: (n) => `${n} 天前更新`,
    empty_title: '没有找到玩法',
    empty_sub: '换个关键词或分类试试。',
    detail_title: '玩法详情',
    tab_intro: '介绍',
    tab_usage: '使用说明',
    tab_changelog: '更新日志',
    nothing_here: '暂无内容',
    flash_device: '刷入设备',
    flash_hint: '刷入会覆盖设备上当前的玩法。',
    open_folder: '打开文件夹',
    open_web: '在社区查看',
    firmware: '固件',
    size: '大小',
    no_firmware: '固件还没有下载，第一次刷入时会自动下载并保存，下次不用再下载。',
    removed_note: '该玩法已从社区下架，本地仍保留了一份。',
    downloads: '下载',
    hearts: '喜欢',
    favorites: '收藏',
    comments: '评论',

    // Onboarding
    welcome_title: '欢迎使用 AI Solvenar 玩法社区',
    welcome_sub: '选择一个文件夹存放玩法库。第一次更新会下载所有玩法的介绍和图片，之后浏览不需要网络。',
    folder_label: '玩法存储目录',
    change: '更改',
    start_update: '开始更新',
    fact_plays: '款玩法',
    fact_size: '所需空间',
    fact_free: '可用空间',
    about_n: (s) => `约 ${s}`,
    unknown: '未知',
    path_ph: '输入文件夹的完整路径',

    // Sync
    sync_title: '更新玩法库',
    sync_running: '正在更新…',
    sync_done: '更新完成',
    sync_failed: '更新失败',
    sync_cancelled: '已停止更新',
    phase_listing: '正在获取玩法列表',
    phase_topics: '正在获取专题',
    phase_planning: '正在检查本地文件',
    phase_catalog: '正在下载玩法信息和图片',
    phase_firmware: '正在下载固件',
    phase_indexing: '正在整理玩法库',
    phase_moving: '正在迁移玩法目录',
    throttled: (s) => `固件服务器限流中，${s} 后自动继续`,
    firmware_progress: (d, n) => `固件 ${d}/${n}`,
    pill_firmware: '下载固件',
    pill_wait: '等待服务器',
    browse_while: '玩法信息已就绪，可以先浏览；固件会在后台继续下载。',
    no_fw_btn: '暂无固件',
    fetch_title: '正在下载这个玩法的固件…',
    fetch_wait: (s) => `固件服务器繁忙，请在 ${s} 后重试。`,
    fetch_queue: '已插队到下载队列最前面…',
    done_count: '已完成',
    total_count: '总数',
    failed_count: '失败',
    downloaded: '已下载',
    speed: '速度',
    stop: '停止',
    close: '关闭',
    retry_failed: '重试失败项',
    run_in_bg: '后台运行',
    continue_update: '继续更新',
    added: (n) => `新增 ${n}`,
    updated: (n) => `更新 ${n}`,
    removed_n: (n) => `下架 ${n}`,
    sync_pill: '更新中',
    update_available: '有新玩法',
    update_now: '立即更新',
    banner_incomplete: '上次更新没有完成，部分玩法还不能刷入。',
    banner_update: (n) => `玩法社区有 ${n} 个新玩法或更新。`,
    move_title: '迁移玩法目录',
    moving_pill: '迁移中',

    // Install dialog
    flash_title: '刷入玩法',
    step_connect: '用 USB 数据线把 AI Solvenar 连接到电脑，然后选择设备。',
    searching: '正在查找设备…',
    no_ports:
        '没有找到设备。请检查：① 设备已用 USB 线连到电脑；② 数据线能传数据（有些线只能充电）；③ 换一个 USB 口；④ 仍然没有时，按住 BOOT 键再插入 USB。列表会自动刷新。',
    no_solvenar:
        '没有找到 AI Solvenar，下面只有其他串口设备。请插好 AI Solvenar，列表会自动刷新；不确定时不要选其他设备。',
    port_recommended: 'AI Solvenar（推荐）',
    refresh: '刷新',
    start_flash: '开始刷入',
    cancel: '取消',
    flash_agree: '我知道刷入会覆盖设备上当前的玩法。',
    installer_warn: '这是安装器玩法：刷入后设备进入安装模式，用来无线安装其他玩法，原来的玩法会被替换。',
    flash_warn: '刷入过程中请勿拔出设备或关闭本程序。',
    stage_checking: '正在校验固件',
    stage_connecting: '正在连接设备',
    stage_writing: '正在写入固件',
    stage_verifying: '正在校验写入结果',
    stage_resetting: '正在重启设备',
    flash_done: '刷入完成',
    flash_done_sub: '设备已自动重启，正在进入新玩法。',
    flash_done_replug: '设备没有自动重启，请拔插一次 USB。',
    flash_failed: '刷入失败',
    retry: '重试',
    done: '完成',
    log: '日志',
    chip: '芯片',
    mac: 'MAC 地址',
    flash_size: 'Flash 容量',
    cardid_overwritten:
        '这个玩法覆盖了设备的身份区（序列号和密钥）。改动前的内容已备份到备份文件夹，需要时可联系 Brenvik 恢复。',
    open_backup: '打开备份文件夹',
    restore_link: '设备无法启动？试试恢复出厂',

    // Settings (the parts the library pages use)
    reveal_win: '在资源管理器中显示',
    never: '从未',

    // Errors
    err_port_permission:
        '没有权限打开设备的串口。Linux 上请安装 .deb 安装包（会自动设置设备权限），然后重新插拔设备；也可以运行 sudo usermod -aG dialout $USER，注销后重新登录。',
    err_no_device: '没有找到设备：所选的串口已经不在了。请插好设备，点"刷新"后重新选择。',
    err_network: '网络连接失败，请检查网络后重试。',
    err_disk_space: '磁盘空间不足。',
    err_busy: '有任务正在进行，请稍后再试。',
    err_target: '无法写入所选目录。',
    err_not_empty: '新目录不是空的，请选择一个空文件夹。',
    err_path: '目录无效。',
    err_wrong_chip: '检测到的芯片不是 ESP32-C3，这不是 AI Solvenar。',
    err_secure: '设备开启了安全启动或 Flash 加密，无法刷入。',
    err_flash_size: '设备 Flash 容量不足 8 MB。',
    err_connect: '无法连接设备。请重新插拔数据线后重试；如仍失败，按住 BOOT 键再插入 USB。',
    err_checksum: '固件校验失败，请重新更新玩法库。',
    err_image: '固件文件无效。',
    err_image_chip: '该固件不是为 AI Solvenar (ESP32-C3) 构建的。',
    err_worker: '刷机组件不可用。',
    err_other: '发生错误。',
    err_no_picker: '请直接输入文件夹路径。',
    err_rate_limited: '固件服务器繁忙，请稍后重试。',
    err_no_firmware: '这个玩法没有可下载的固件。',
    err_not_ready: '固件还没有下载。',
    err_not_found: '150 秒内没有找到设备。请关闭其他串口工具，按住 BOOT 键再插入 USB 后重试。',
    err_firmware: '内置的出厂固件校验失败，请重新安装本程序。',
    err_backup: '读取设备备份失败，请拔插设备后重试。',
    err_write: '写入或校验固件失败。请不要拔线，直接再试一次；设备无法启动时可以恢复出厂。',
    err_cardid_changed: '严重错误：设备身份区在恢复过程中发生了变化。请停止使用这台设备，并联系 Brenvik。',
    err_backup_dir: '无法写入备份目录。',
    err_not_cancellable: '已开始写入，为避免设备损坏，会等写入和校验完成。',
    err_cancelled: '已停止。',
  },
  en: {
    nav_library: 'Library',
    nav_settings: 'Settings',
    sidebar_title: 'Categories',
    all_plays: 'All apps',
    topics: 'Collections',
    hero_title: 'App Library',
    hero_count: (n) => `${n} apps`,
    hero_sub: 'Put the ideas you love into your AI Solvenar',
    featured_kicker: 'Curated by AI Solvenar',
    featured: 'Staff picks',
    featured_badge: 'Featured',
    tab_all: 'All',
    search_ph: 'Search apps or authors…',
    sort_newest: 'Newest',
    sort_downloads: 'Most downloaded',
    sort_hearts: 'Most liked',
    sort_comments: 'Most discussed',
    results: (n) => `${n} apps`,
    developer: 'By',
    install: 'Install',
    not_ready: 'Not downloaded',
    removed: 'Removed',
    updated_today: 'Updated today',
    updated_yesterday: 'Updated yesterday',
    updated_days: (n) => `Updated ${n} days ago`,
    empty_title: 'No apps found',
    empty_sub: 'Try another search or category.',
    detail_title: 'App details',
    tab_intro: 'About',
    tab_usage: 'How to use',
    tab_changelog: 'Changelog',
    nothing_here: 'Nothing here yet.',
    flash_device: 'Install to device',
    flash_hint: 'Installing replaces the app currently on the device.',
    open_folder: 'Open folder',
    open_web: 'View on the site',
    firmware: 'Firmware',
    size: 'Size',
    no_firmware:
        'The firmware is not downloaded yet. It is downloaded and kept the first time you install, so later installs need no download.',
    removed_note: 'This app was removed from the community; a local copy is kept.',
    downloads: 'Downloads',
    hearts: 'Likes',
    favorites: 'Favourites',
    comments: 'Comments',

    welcome_title: 'Welcome to the AI Solvenar App Library',
    welcome_sub:
        'Choose a folder for your library. The first download fetches every app’s details and pictures; browsing needs no network after that.',
    folder_label: 'Library folder',
    change: 'Change',
    start_update: 'Start download',
    fact_plays: 'apps',
    fact_size: 'space needed',
    fact_free: 'free',
    about_n: (s) => `about ${s}`,
    unknown: 'unknown',
    path_ph: 'Full path of the folder',

    sync_title: 'Update library',
    sync_running: 'Updating…',
    sync_done: 'Update complete',
    sync_failed: 'Update failed',
    sync_cancelled: 'Update stopped',
    phase_listing: 'Fetching the app list',
    phase_topics: 'Fetching collections',
    phase_planning: 'Checking local files',
    phase_catalog: 'Downloading app info and images',
    phase_firmware: 'Downloading firmware',
    phase_indexing: 'Building the library',
    phase_moving: 'Moving the library folder',
    throttled: (s) => `The firmware server is rate limiting; resuming in ${s}`,
    firmware_progress: (d, n) => `Firmware ${d}/${n}`,
    pill_firmware: 'Firmware',
    pill_wait: 'Waiting',
    browse_while: 'App info is ready to browse; firmware keeps downloading in the background.',
    no_fw_btn: 'No firmware',
    fetch_title: 'Downloading this app\'s firmware…',
    fetch_wait: (s) => `The firmware server is busy. Try again in ${s}.`,
    fetch_queue: 'Moved to the front of the download queue…',
    done_count: 'Done',
    total_count: 'Total',
    failed_count: 'Failed',
    downloaded: 'Downloaded',
    speed: 'Speed',
    stop: 'Stop',
    close: 'Close',
    retry_failed: 'Retry failed',
    run_in_bg: 'Run in background',
    continue_update: 'Continue',
    added: (n) => `${n} new`,
    updated: (n) => `${n} updated`,
    removed_n: (n) => `${n} removed`,
    sync_pill: 'Updating',
    update_available: 'New apps',
    update_now: 'Update now',
    banner_incomplete: 'The last update did not finish; some apps cannot be installed yet.',
    banner_update: (n) => `${n} new or updated apps are available.`,
    move_title: 'Moving the library',
    moving_pill: 'Moving',

    flash_title: 'Install app',
    step_connect: 'Connect your AI Solvenar with a USB data cable, then pick the device.',
    searching: 'Looking for devices…',
    no_ports:
        'No device found. Check that: ① the device is connected by USB; ② the cable carries data (some only charge); ③ another USB port helps; ④ if not, hold BOOT while plugging in USB. The list refreshes by itself.',
    no_solvenar:
        'No AI Solvenar found; only other serial devices are listed. Plug in the AI Solvenar and the list refreshes by itself. Do not pick another device unless you are sure.',
    port_recommended: 'AI Solvenar (recommended)',
    refresh: 'Refresh',
    start_flash: 'Start install',
    cancel: 'Cancel',
    flash_agree: 'I understand that installing replaces the app on the device.',
    installer_warn: 'This is the installer: the device starts in install mode to receive other apps over Wi-Fi, and its current app is replaced.',
    flash_warn: 'Do not unplug the device or quit the app while installing.',
    stage_checking: 'Checking firmware',
    stage_connecting: 'Connecting to the device',
    stage_writing: 'Writing firmware',
    stage_verifying: 'Verifying',
    stage_resetting: 'Restarting the device',
    flash_done: 'Installed',
    flash_done_sub: 'The device has restarted into the new app.',
    flash_done_replug: 'The device did not restart by itself. Unplug and replug USB once.',
    flash_failed: 'Install failed',
    retry: 'Retry',
    done: 'Done',
    log: 'Log',
    chip: 'Chip',
    mac: 'MAC address',
    flash_size: 'Flash size',
    cardid_overwritten:
        'This app overwrote the device identity area (serial number and keys). The previous contents are in the backup folder; contact Brenvik if you need them restored.',
    open_backup: 'Open backup folder',
    restore_link: 'Device will not start? Try a factory restore',

    reveal_win: 'Show in Explorer',
    never: 'Never',

    err_port_permission:
        'You don’t have permission to open the device’s serial port. On Linux, install the .deb package (it sets up device access), then replug the device. Or run sudo usermod -aG dialout $USER, then log out and back in.',
    err_no_device:
        'Device not found: the selected port is gone. Plug in the device, click Refresh and choose it again.',
    err_network: 'Network error. Check your connection and try again.',
    err_disk_space: 'Not enough disk space.',
    err_busy: 'Another task is running. Try again later.',
    err_target: 'Cannot write to the selected folder.',
    err_not_empty: 'The new folder is not empty. Choose an empty folder.',
    err_path: 'Invalid folder.',
    err_wrong_chip: 'The detected chip is not ESP32-C3, so this is not an AI Solvenar.',
    err_secure: 'Secure Boot or Flash Encryption is enabled; cannot install.',
    err_flash_size: 'The device flash is smaller than 8 MB.',
    err_connect:
        'Cannot connect to the device. Reconnect the cable and retry; if it still fails, hold BOOT while plugging in USB.',
    err_checksum: 'Firmware check failed. Update the library again.',
    err_image: 'Invalid firmware file.',
    err_image_chip: 'This firmware is not built for AI Solvenar (ESP32-C3).',
    err_worker: 'The flashing component is unavailable.',
    err_other: 'Something went wrong.',
    err_no_picker: 'Type the folder path instead.',
    err_rate_limited: 'The firmware server is busy. Try again later.',
    err_no_firmware: 'This app has no downloadable firmware.',
    err_not_ready: 'Firmware not downloaded yet.',
    err_not_found:
        'No device was found within 150 seconds. Close other serial tools, then hold BOOT while plugging in USB and try again.',
    err_firmware: 'The bundled factory firmware failed its check. Reinstall the app.',
    err_backup: 'Reading the backup from the device failed. Replug it and try again.',
    err_write: 'Writing or verifying the firmware failed. Keep the device plugged in and try again; if it will not start, use the factory restore.',
    err_cardid_changed:
        'Serious error: the identity area changed during the restore. Stop using this device and contact Brenvik.',
    err_backup_dir: 'Cannot write to the backup folder.',
    err_not_cancellable: 'Writing has started. To protect the device it will finish writing and verifying first.',
    err_cancelled: 'Stopped.',
  },
};

// Small line icons, drawn in the current text colour.
const ICON = (() => {
  const svg = (body) =>
      `<svg class="icon" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" ` +
      `stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;
  return {
    search: svg('<circle cx="11" cy="11" r="7"/><path d="M20 20l-3.5-3.5"/>'),
    download: svg('<path d="M12 4v11"/><path d="M7 10l5 5 5-5"/><path d="M5 20h14"/>'),
    heart: svg('<path d="M12 20s-7-4.4-7-10a4 4 0 0 1 7-2.6A4 4 0 0 1 19 10c0 5.6-7 10-7 10z"/>'),
    bookmark: svg('<path d="M7 4h10v16l-5-4-5 4z"/>'),
    chat: svg('<path d="M5 5h14v10H9l-4 4z"/>'),
    close: svg('<path d="M6 6l12 12"/><path d="M18 6L6 18"/>'),
    left: svg('<path d="M15 5l-7 7 7 7"/>'),
    right: svg('<path d="M9 5l7 7-7 7"/>'),
    folder: svg('<path d="M3 7h6l2 2h10v10H3z"/>'),
    usb: svg(
        '<path d="M12 3v14"/><path d="M9 6l3-3 3 3"/><path d="M12 13l-4-3V8"/><path d="M12 11l4-2V7"/><circle cx="12" cy="19" r="2"/>'),
  };
})();

function readLocal(key) {
  try {
    return typeof localStorage !== 'undefined' ? localStorage.getItem(key) : null;
  } catch {
    return null;
  }
}

const VIEW_DEFAULTS = Object.freeze({cat: 'all', tab: 'all', q: '', sort: 'newest'});
const SORTS = ['newest', 'downloads', 'hearts', 'comments'];
const PAGE = 60;

// The install dialog's state when it opens for `slug`.
function freshFlash(slug) {
  return {
    mode: 'play',
    slug,
    path: '',
    label: '',
    agree: false,
    ports: null,
    port: '',
    scanning: false,
    scanTimer: null,
    fetchError: null,
    requesting: false,  // the fetch request is on its way
    listing: false,     // a port list request is on its way
    starting: false,    // the start request is on its way
    logOpen: false,
  };
}

// The device task as shown before the server has answered for a new dialog.
function idleTask() {
  return {active: false, stage: 'idle', percent: 0, logs: null};
}

// The shared client state.
const S = {
  restore: {full: true, confirm: false, logOpen: false},
  server: null,
  catalog: null,
  catalogKey: null,
  byId: new Map(),
  bySlug: new Map(),
  view: {...VIEW_DEFAULTS},
  limit: PAGE,
  detail: {slug: null, img: 0, tab: 'intro'},
  modal: null,
  flash: freshFlash(null),
  pendingDir: '',
  checking: false,
  advanced: readLocal('plays-advanced') === '1',
  versionTaps: [],
  readyVersion: null,
  lang: 'zh',
  route: {name: 'library'},
};

// ---------------------------------------------------------------------------
// Pure helpers

const $ = (selector, root) => (root || document).querySelector(selector);

function t(key, ...args) {
  let v = I18N[S.lang] ? I18N[S.lang][key] : undefined;
  if (v === undefined) v = I18N.zh[key];
  if (v === undefined) return key;
  return typeof v === 'function' ? v(...args) : v;
}

function pick(text) {
  if (!text) return '';
  if (S.lang === 'en') return text.en || text.zh || '';
  return text.zh || text.en || '';
}

const ESC = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  '\'': '&#39;'
};
function esc(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESC[c]);
}

function media(path) {
  if (!path) return '';
  return '/media/' + String(path).split('/').map(encodeURIComponent).join('/');
}

function errText(code, fallback) {
  if (code && Object.prototype.hasOwnProperty.call(I18N.zh, 'err_' + code)) return t('err_' + code);
  return fallback || t('err_other');
}

function fmtBytes(n) {
  if (n === undefined || n === null || n === '' || !Number.isFinite(Number(n))) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(n);
  let i = 0;
  while (Math.abs(v) >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return (i >= 2 ? v.toFixed(1) : String(Math.round(v))) + ' ' + units[i];
}

function fmtNum(n) {
  const v = Number(n) || 0;
  if (v < 10000) return String(Math.round(v));
  if (S.lang === 'en') return (v / 1000).toFixed(1) + 'k';
  return (v / 10000).toFixed(1) + '万';
}

// Times the server never set come as the zero time; a leading "0" marks them.
function timeSet(s) {
  return typeof s === 'string' && s !== '' && s[0] !== '0';
}

function fmtTime(s) {
  if (!timeSet(s)) return t('never');
  const d = new Date(s);
  if (Number.isNaN(d.getTime())) return String(s);
  return d.toLocaleString(S.lang === 'en' ? 'en-US' : 'zh-CN', {hour12: false});
}

function countdown(s, now = Date.now()) {
  if (!timeSet(s)) return '';
  const ms = Date.parse(s) - now;
  if (!(ms > 0)) return '';
  const secs = Math.ceil(ms / 1000);
  return Math.floor(secs / 60) + ':' + String(secs % 60).padStart(2, '0');
}

function updatedLabel(play, now = Date.now()) {
  if (!play || !play.updatedAt) return '';
  const at = Date.parse(play.updatedAt);
  if (Number.isNaN(at)) return '';
  const days = Math.max(0, Math.floor((now - at) / 86400000));
  if (days === 0) return t('updated_today');
  if (days === 1) return t('updated_yesterday');
  if (days <= 7) return t('updated_days', days);
  return '';
}

function applyWidths(root) {
  if (!root) return;
  for (const el of root.querySelectorAll('[data-w]')) {
    const w = Math.max(0, Math.min(100, Number(el.dataset.w) || 0));
    el.style.width = w + '%';
  }
}

function pct(done, total) {
  return total > 0 ? Math.round((done / total) * 100) : 0;
}

// A small markdown-like renderer for play texts. The text is escaped before
// any markup is added, so nothing from the catalogue becomes markup itself.
function prose(text) {
  if (!text || !String(text).trim()) return `<p class="muted">${esc(t('nothing_here'))}</p>`;
  const inline = (s) => s.replace(
      /`([^`]+)`|\*\*(.+?)\*\*/g,
      (m, code, bold) => code !== undefined ? `<code>${code}</code>` : `<strong>${bold}</strong>`,
  );
  const out = [];
  let para = [];
  let list = null;  // {tag, items}
  const endPara = () => {
    if (para.length) out.push(`<p>${para.map(inline).join('<br>')}</p>`);
    para = [];
  };
  const endList = () => {
    if (list) out.push(`<${list.tag}>${list.items.map((i) => `<li>${inline(i)}</li>`).join('')}</${list.tag}>`);
    list = null;
  };
  const addItem = (tag, item) => {
    endPara();
    if (list && list.tag !== tag) endList();
    if (!list) list = {tag, items: []};
    list.items.push(item);
  };
  for (const raw of esc(text).split(/\r\n|\r|\n/)) {
    const line = raw.trim();
    let m;
    if (!line) {
      endPara();
      endList();
    } else if ((m = /^#{1,6} +(.*)$/.exec(line)) || (m = /^【(.*)】$/.exec(line))) {
      endPara();
      endList();
      out.push(`<h4>${inline(m[1].trim())}</h4>`);
    } else if ((m = /^(?:[-*•·]|&#39;) +(.*)$/.exec(line))) {
      addItem('ul', m[1]);
    } else if ((m = /^\d+[.)、] *(.*)$/.exec(line))) {
      addItem('ol', m[1]);
    } else {
      endList();
      para.push(line);
    }
  }
  endPara();
  endList();
  return out.join('');
}

// ---------------------------------------------------------------------------
// Catalogue data

function setCatalog(doc) {
  S.catalog = doc && Array.isArray(doc.plays) ? doc : null;
  S.byId = new Map();
  S.bySlug = new Map();
  if (!S.catalog) return;
  for (const p of S.catalog.plays) {
    S.byId.set(p.id, p);
    S.bySlug.set(p.slug, p);
  }
}

function catalogKey(st) {
  const lib = (st && st.library) || {};
  return [lib.dir || '', lib.hasIndex ? '1' : '0', lib.syncedAt || ''].join('|');
}

function topicsList() {
  return (S.catalog && S.catalog.topics) || [];
}

function findTopic(key) {
  return topicsList().find((tp) => tp.key === key);
}

// Topics shown as tabs: every collection but the must-play one, which has its
// place in the featured row.
function tabTopics() {
  return topicsList().filter((tp) => tp.key !== 'must-play');
}

function categoryName(key) {
  const c = ((S.catalog && S.catalog.categories) || []).find((x) => x.key === key);
  return c ? pick(c.name) || key : key || '';
}

function listedCount() {
  return S.catalog ? S.catalog.plays.filter((p) => !p.removed).length : 0;
}

function cmpText(a, b) {
  a = a || '';
  b = b || '';
  return a < b ? -1 : a > b ? 1 : 0;
}

function filtered(view = S.view) {
  if (!S.catalog) return [];
  let list = S.catalog.plays.slice();
  const inTopic = (key) => {
    const tp = findTopic(key);
    if (!tp) return;
    const ids = new Set(tp.ids || []);
    list = list.filter((p) => ids.has(p.id));
  };
  if (view.cat.startsWith('topic:'))
    inTopic(view.cat.slice(6));
  else if (view.cat !== 'all')
    list = list.filter((p) => p.category === view.cat);
  if (view.tab !== 'all') inTopic(view.tab);

  const words = view.q.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length) {
    list = list.filter((p) => {
      const hay = [
        p.title && p.title.zh,
        p.title && p.title.en,
        p.description && p.description.zh,
        p.description && p.description.en,
        p.author && p.author.name,
        p.slug,
      ].join('\n').toLowerCase();
      return words.every((w) => hay.includes(w));
    });
  }

  const key = {downloads: 'downloads', hearts: 'hearts', comments: 'comments'}[view.sort];
  if (key)
    list.sort((a, b) => (b[key] || 0) - (a[key] || 0) || b.id - a.id);
  else
    list.sort((a, b) => cmpText(b.publishedAt, a.publishedAt) || b.id - a.id);

  return list.filter((p) => !p.removed).concat(list.filter((p) => p.removed));
}

function featuredPlays() {
  if (!S.catalog) return [];
  const out = [];
  const seen = new Set();
  const add = (id) => {
    const p = S.byId.get(id);
    if (p && !p.removed && !seen.has(p.id)) {
      seen.add(p.id);
      out.push(p);
    }
  };
  for (const id of S.catalog.recommendations || []) add(id);
  if (out.length < 4) {
    const must = findTopic('must-play');
    for (const id of (must && must.ids) || []) add(id);
  }
  return out.slice(0, 12);
}

// ---------------------------------------------------------------------------
// Routing

function viewFromQuery(query) {
  const q = new URLSearchParams(query || '');
  const sort = q.get('sort');
  return {
    cat: q.get('cat') || VIEW_DEFAULTS.cat,
    tab: q.get('tab') || VIEW_DEFAULTS.tab,
    q: q.get('q') || '',
    sort: SORTS.includes(sort) ? sort : VIEW_DEFAULTS.sort,
  };
}

function libraryHash(view) {
  const q = new URLSearchParams();
  for (const k of ['cat', 'tab', 'q', 'sort']) {
    if (view[k] && view[k] !== VIEW_DEFAULTS[k]) q.set(k, view[k]);
  }
  const s = q.toString();
  return '#/' + (s ? '?' + s : '');
}

function parseRouteText(hash) {
  let h = (hash || '').replace(/^#/, '');
  if (!h) h = '/';
  const qi = h.indexOf('?');
  const path = qi >= 0 ? h.slice(0, qi) : h;
  const query = qi >= 0 ? h.slice(qi + 1) : '';
  const parts = path.split('/').filter(Boolean);
  const decode = (s) => {
    try {
      return decodeURIComponent(s);
    } catch {
      return s;
    }
  };
  const rest = parts.slice(1).map(decode).join('/');
  switch (parts[0]) {
    case 'play':
      if (rest) return {name: 'play', slug: rest, query};
      break;
    case 'settings':
      return {name: 'settings', query};
    case 'device':
      return {name: 'device', id: rest || null, query};
    case 'restore':
      return {name: 'tools', tool: 'restore', query};
    case 'tools':
      return {name: 'tools', tool: rest || null, query};
    case 'me':
      return {name: 'me', list: rest || null, query};
  }
  return {name: 'library', query};
}

function parseRoute() {
  return parseRouteText(location.hash);
}

// ---------------------------------------------------------------------------
// Everything below needs a page.

// The API token travels in the page, never in a URL.
const TOKEN = typeof document !== 'undefined' ? ($('meta[name="plays-token"]') || {}).content || '' : '';

async function api(path, body) {
  const init = {headers: {'X-Plays-Token': TOKEN}};
  if (body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch('/api/' + path, init);
  const text = await res.text();
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (!res.ok) {
    const err = new Error((data && data.error) || text || res.statusText);
    err.code = data && data.code;
    err.status = res.status;
    throw err;
  }
  return data;
}

let toastTimer = null;
function toast(message, isError) {
  const el = $('#toast');
  if (!el) return;
  el.textContent = message;
  el.className = 'toast' + (isError ? ' error' : '');
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.hidden = true;
  }, 3800);
}

function showError(error) {
  toast(errText(error && error.code, error && error.message), true);
}

function call(name, ...args) {
  const fn = typeof globalThis[name] === 'function' ? globalThis[name] : null;
  return fn ? fn(...args) : undefined;
}

function has(name) {
  return typeof globalThis[name] === 'function';
}

// ---------------------------------------------------------------------------
// Language

function resolveLang() {
  const st = S.server || {};
  if (st.language === 'zh' || st.language === 'en') return st.language;
  if (st.systemLanguage === 'zh' || st.systemLanguage === 'en') return st.systemLanguage;
  const nav = typeof navigator !== 'undefined' ? navigator.language || '' : '';
  return nav.toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

async function setLanguage(l) {
  try {
    await api('settings', {language: l});
    S.server.language = l;
    render();
  } catch (e) {
    showError(e);
  }
}

// ---------------------------------------------------------------------------
// Route application and the render entry point

function applyRoute() {
  const r = parseRoute();
  S.route = r;
  if (r.name === 'library') {
    const v = viewFromQuery(r.query);
    if (['cat', 'tab', 'q', 'sort'].some((k) => v[k] !== S.view[k])) S.limit = PAGE;
    S.view = v;
  }
  const slug = r.name === 'play' ? r.slug : null;
  if (slug !== S.detail.slug) {
    S.detail = {slug, img: 0, tab: 'intro'};
    const p = slug && S.bySlug.get(slug);
    if (p) {
      call('recordView', p);
      call('loadEngagement', p);
    }
  }
  render();
}

function libraryRoute() {
  return S.route.name === 'library' || S.route.name === 'play';
}

// What the library route shows: the library, the inline sync card or the welcome page.
function libraryMode() {
  const st = S.server;
  if (st.library.hasIndex && S.catalog) return 'library';
  return st.sync.running ? 'inline' : 'welcome';
}

let renderedKey = null;
let shownMode = null;

function render() {
  if (!S.server) return;
  S.lang = resolveLang();
  document.documentElement.lang = S.lang === 'en' ? 'en' : 'zh-CN';
  document.title = S.lang === 'en' ? 'AI Solvenar App Library' : 'AI Solvenar 玩法社区';
  renderTop();

  const app = $('#app');
  const r = S.route;
  let html = null;
  let key = location.hash || '#/';
  shownMode = null;
  if (r.name === 'settings' && has('renderSettings'))
    html = renderSettings();
  else if (r.name === 'device' && r.id && has('renderBleDevice'))
    html = renderBleDevice(r.id);
  else if (r.name === 'device' && has('renderDevice'))
    html = renderDevice();
  else if (r.name === 'tools' && has('renderTools'))
    html = renderTools(r.tool);
  else if (r.name === 'me' && has('renderMe'))
    html = renderMe(r.list);
  if (html === null) {
    shownMode = libraryMode();
    // The play dialog sits on the library page: opening one keeps the page and its scroll.
    key = 'library:' + libraryHash(S.view);
    if (shownMode === 'library')
      html = renderLibrary();
    else if (shownMode === 'inline')
      html = `<section class="inline-sync" id="sync-inline">${syncBody(false)}</section>`;
    else
      html = renderWelcome();
  }
  const keep = key === renderedKey ? window.scrollY : null;
  if (typeof html === 'string') app.innerHTML = html;
  renderedKey = key;
  if (keep !== null) window.scrollTo(0, keep);
  if (shownMode === 'library') setupSentinel();

  applyWidths(app);
  renderModal();
  call('refreshUsage');
  if (r.name === 'device' || r.name === 'tools') call('watchUsb');
  call('bleAfterRender');
}

// ---------------------------------------------------------------------------
// Top bar

function renderTop() {
  const nav = $('#topnav');
  const r = S.route.name;
  const link = (href, label, active) =>
      `<a href="${esc(href)}" class="navlink${active ? ' active' : ''}">${esc(label)}</a>`;
  const plays = Object.prototype.hasOwnProperty.call(I18N.zh, 'nav_plays') ? t('nav_plays') : t('nav_library');
  const links = [];
  if (has('renderDevice')) links.push(link('#/device', t('nav_device'), r === 'device'));
  links.push(link(libraryHash(S.view), plays, r === 'library' || r === 'play'));
  if (has('renderTools')) links.push(link('#/tools', t('nav_tools'), r === 'tools'));
  if (has('renderMe')) links.push(link('#/me', t('nav_me'), r === 'me' || r === 'settings'));
  nav.innerHTML = links.join('');
  renderTopRight();
}

function statusPill() {
  const st = S.server;
  const s = st.sync;
  if (s.running) {
    let label;
    let percent;
    let amber = false;
    const wait = countdown(s.throttledUntil);
    if (s.kind === 'move') {
      percent = s.bytesTotal > 0 ? pct(s.bytesDone, s.bytesTotal) : pct(s.done, s.total);
      label = `${t('moving_pill')} ${percent}%`;
    } else if (wait) {
      percent = pct(s.done, s.total);
      label = `${t('pill_wait')} ${wait}`;
      amber = true;
    } else if (s.phase === 'firmware') {
      percent = pct(s.firmwareDone, s.firmwareTotal);
      label = `${t('pill_firmware')} ${s.firmwareDone}/${s.firmwareTotal}`;
    } else {
      percent = pct(s.done, s.total);
      label = `${t('sync_pill')} ${percent}%`;
    }
    return (
        `<button class="pill ${amber ? 'amber' : 'green'}" data-action="open-sync" id="status-pill">` +
        `<span class="pill-dot"></span><span>${esc(label)}</span><i class="pill-bar" data-w="${
            percent}"></i></button>`);
  }
  if (st.update && st.update.available && st.library.hasIndex) {
    return (
        `<button class="pill amber" data-action="start-sync" id="status-pill"><span class="pill-dot"></span>` +
        `<span>${esc(t('update_available'))}</span><b>${esc(t('update_now'))}</b></button>`);
  }
  return '';
}

function renderTopRight() {
  const el = $('#topright');
  if (!el || !S.server) return;
  const account = has('accountButton') ? accountButton() : '';
  const next = S.lang === 'en' ? 'zh' : 'en';
  el.innerHTML = statusPill() + account +
      `<button class="btn ghost small lang" data-action="set-lang" data-lang="${next}" id="lang-btn">` +
      `${S.lang === 'en' ? '中文' : 'EN'}</button>`;
  applyWidths(el);
}

// ---------------------------------------------------------------------------
// The state poll

let pollTimer = null;
let pollChain = Promise.resolve();
let pollForce = false;

// Polls run one after another so that a catalogue reload is never overtaken.
function poll(forceRender) {
  if (forceRender) pollForce = true;
  pollChain = pollChain.then(pollOnce, pollOnce);
  return pollChain;
}

function busy(st) {
  return (
      !!(st.sync && st.sync.running) || !!(st.flash && st.flash.active) || S.modal === 'flash' ||
      !!(st.batch && st.batch.running));
}

async function pollOnce() {
  clearTimeout(pollTimer);
  pollTimer = null;
  const force = pollForce;
  pollForce = false;
  let st;
  try {
    st = await api('state');
  } catch {
    pollTimer = setTimeout(poll, 3000);
    return;
  }
  const prev = S.server;
  S.server = st;

  const key = catalogKey(st);
  let catalogChanged = false;
  if (key !== S.catalogKey) {
    S.catalogKey = key;
    await loadCatalog();
    catalogChanged = true;
  }
  if (st.ready !== S.readyVersion) {
    S.readyVersion = st.ready;
    if (!catalogChanged) refreshReady();
  }

  if (S.modal === 'flash') {
    const p = S.flash.mode === 'play' ? S.bySlug.get(S.flash.slug) : null;
    const f = st.fetch || {};
    if (p && f.slug === p.slug && f.done && !p.ready && !S.flash.requesting) {
      p.ready = true;
      redrawInstallButtons(p);
    }
    const onDisk = S.flash.mode === 'play' ? !!(p && p.ready) : true;
    if (onDisk && !S.flash.scanning && portScanWanted(st.flash, S.flash)) startPortScan();
  }

  const task = st.flash || {};
  const prevTask = (prev && prev.flash) || {};
  if (task.stage === 'done' && prevTask.stage !== 'done' && prev) {
    call('rememberDevice', task);
    if (task.kind === 'flash' && task.slug) call('recordInstall', task.slug);
    if (task.kind === 'backup' && typeof BK !== 'undefined' && BK) BK.list = null;
  }

  const syncStopped = prev && prev.sync.running && !st.sync.running;
  const langChanged = prev && prev.language !== st.language;
  if (!prev || force || catalogChanged || syncStopped || langChanged) {
    render();
  } else {
    renderTopRight();
    if (libraryRoute() && shownMode !== libraryMode()) {
      render();
    } else if (shownMode === 'inline') {
      const card = $('#sync-inline');
      if (card) {
        card.innerHTML = syncBody(false);
        applyWidths(card);
      }
    }
    updateModal();
    if (S.route.name === 'tools') call('updateRestore');
    if (S.route.name === 'settings') call('updateBatch');
  }
  pollTimer = setTimeout(poll, busy(st) ? 700 : 4000);
}

// ---------------------------------------------------------------------------
// Modal frame

let modalClosable = null;
let shownBody = null;  // the dialog body last drawn

function canClose() {
  const st = S.server || {};
  if (S.modal === 'flash' && st.flash && st.flash.active) return false;
  if (S.modal === 'wireless' && has('instInstalling') && instInstalling()) return false;
  return true;
}

function modalTitle() {
  const st = S.server;
  switch (S.modal) {
    case 'sync':
      return st.sync.kind === 'move' && st.sync.running ? t('move_title') : t('sync_title');
    case 'flash':
      if (S.flash.mode === 'file') return t('local_title');
      if (S.flash.mode === 'backup') return t('backup_write_title');
      return t('flash_title');
    case 'move':
      return t('move_title');
    case 'account':
      return t('login_title');
    case 'wireless':
      return t('wi_title');
    case 'crop':
      return t('pp_crop');
  }
  return '';
}

function modalBody() {
  switch (S.modal) {
    case 'sync':
      return syncBody(true);
    case 'flash':
      return flashBody();
    case 'move':
      return has('moveBody') ? moveBody() : '';
    case 'account':
      return has('accountBody') ? accountBody() : '';
    case 'wireless':
      return has('wirelessBody') ? wirelessBody() : '';
    case 'crop':
      return has('cropBody') ? cropBody() : '';
  }
  return '';
}

function renderModal() {
  const root = $('#modal-root');
  if (!root) return;
  modalClosable = null;
  if (!S.modal) {
    const p = S.detail.slug && libraryRoute() ? S.bySlug.get(S.detail.slug) : null;
    root.innerHTML = p ? renderDetail(p) : '';
    document.body.classList.toggle('modal-open', !!p);
    applyWidths(root);
    return;
  }
  modalClosable = canClose();
  const log = logState(root);
  const close = modalClosable ?
      `<button class="icon-btn" data-action="close-modal" aria-label="${esc(t('close'))}">${ICON.close}</button>` :
      '';
  root.innerHTML =
      `<div class="overlay" data-action="overlay"><div class="dialog narrow" role="dialog" aria-modal="true" id="dialog-${
          esc(S.modal)}">` +
      `<div class="dialog-head"><h2>${esc(modalTitle())}</h2>${close}</div>` +
      `<div class="dialog-body" id="modal-body">${(shownBody = modalBody())}</div></div></div>`;
  document.body.classList.add('modal-open');
  applyWidths(root);
  keepLog(root, log);
  if (S.modal === 'crop') call('cropDraw');
}

// The open log section of a dialog and whether it was scrolled to its end.
function logState(root) {
  const log = $('#modal-body details.log', root);
  if (!log) return null;
  const pre = $('pre', log);
  return {open: log.open, atEnd: !pre || pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4};
}

function keepLog(root, state) {
  const log = $('#modal-body details.log', root);
  if (!log || !state || !state.open) return;
  log.open = true;
  const pre = $('pre', log);
  if (pre && state.atEnd) pre.scrollTop = pre.scrollHeight;
}

function updateModal() {
  if (!S.modal) return;
  const body = $('#modal-body');
  if (!body || canClose() !== modalClosable) {
    renderModal();
    return;
  }
  const html = modalBody();
  // Polls redraw the install dialog often; an unchanged body keeps its elements.
  if (S.modal === 'flash' && html === shownBody) return;
  const root = $('#modal-root');
  const log = logState(root);
  body.innerHTML = html;
  shownBody = html;
  applyWidths(body);
  keepLog(root, log);
  if (S.modal === 'crop') call('cropDraw');
}

function closeModal() {
  if (!S.modal) return;
  if (!canClose()) return;
  if (S.modal === 'crop' && S.crop && S.crop.url) URL.revokeObjectURL(S.crop.url);
  if (S.modal === 'flash') {
    stopPortScan();
    api('flash/reset', {}).catch(() => {});
  }
  S.modal = null;
  renderModal();
  call('bleSyncScan');
}

function closeDetail() {
  if (S.route.name === 'play') location.hash = libraryHash(S.view);
}

// ---------------------------------------------------------------------------
// Library data

async function loadCatalog() {
  if (!S.server || !S.server.library.hasIndex) {
    setCatalog(null);
    return;
  }
  try {
    setCatalog(await api('catalog'));
  } catch {
    setCatalog(null);
  }
}

function redrawInstallButtons(p) {
  for (const el of document.querySelectorAll('[data-install]')) {
    if (el.dataset.install === p.slug) el.outerHTML = installButton(p, el.dataset.large === '1');
  }
}

async function refreshReady() {
  let ready;
  try {
    ready = await api('ready');
  } catch {
    return;
  }
  for (const slug of (ready && ready.slugs) || []) {
    const p = S.bySlug.get(slug);
    if (p && !p.ready) {
      p.ready = true;
      redrawInstallButtons(p);
    }
  }
}

async function startSync() {
  try {
    await api('sync/start', {});
    if (S.server.library.hasIndex) S.modal = 'sync';
    await poll();
    renderModal();
  } catch (e) {
    showError(e);
  }
}

async function chooseDir() {
  if (S.server.native) {
    const r = await api('library/choose', {});
    return (r && r.dir) || '';
  }
  const input = $('#welcome-dir') || $('#library-dir');
  return input ? input.value.trim() : '';
}

// ---------------------------------------------------------------------------
// Welcome page

function welcomeDir() {
  const lib = S.server.library;
  return S.pendingDir || lib.dir || lib.defaultDir || '';
}

function renderWelcome() {
  const st = S.server;
  const lib = st.library;
  const dir = welcomeDir();
  const folder = st.native ?
      `<div class="folder-row"><span class="path mono" id="welcome-path">${esc(dir)}</span>` +
          `<button class="btn ghost" data-action="choose-dir-welcome">${ICON.folder}${
              esc(t('change'))}</button></div>` :
      `<div class="folder-row"><input class="field mono" id="welcome-dir" type="text" spellcheck="false" ` +
          `autocomplete="off" value="${esc(dir)}" placeholder="${esc(t('path_ph'))}"></div>`;
  const fact = (value, label) => `<div class="fact"><b>${esc(value)}</b><span>${esc(label)}</span></div>`;
  const failed = st.sync.phase === 'failed' ?
      `<div class="notice red">${esc(errText(st.sync.errorCode, st.sync.error))}</div>` :
      '';
  return (
      `<section class="welcome" id="welcome">` +
      `<img class="welcome-logo" src="/logo.svg" alt="" width="72" height="72">` +
      `<h1>${esc(t('welcome_title'))}</h1><p class="lead">${esc(t('welcome_sub'))}</p>` +
      `<div class="panel folder"><label class="label" for="welcome-dir">${esc(t('folder_label'))}</label>${
          folder}</div>` +
      `<div class="facts">${fact('1,200+', t('fact_plays'))}${fact(t('about_n', '500 MB'), t('fact_size'))}` +
      `${fact(lib.free ? fmtBytes(lib.free) : t('unknown'), t('fact_free'))}</div>` + failed +
      `<button class="btn primary large" data-action="welcome-start" id="welcome-start">${ICON.download}` +
      `<span>${esc(t('start_update'))}</span></button></section>`);
}

// ---------------------------------------------------------------------------
// Library page

function renderLibrary() {
  const st = S.server;
  const v = S.view;
  const cats = S.catalog.categories || [];
  const side = (cat, icon, name, count) =>
      `<button class="side-item${v.cat === cat ? ' active' : ''}" data-action="cat" data-cat="${esc(cat)}">` +
      `<span class="side-icon">${esc(icon)}</span><span class="side-name">${esc(name)}</span>` +
      `<span class="side-count">${esc(count)}</span></button>`;
  let sidebar = `<h3 class="side-title">${esc(t('sidebar_title'))}</h3>` +
      side('all', '\u25CE', t('all_plays'), listedCount()) +
      cats.map((c) => side(c.key, c.icon, pick(c.name) || c.key, c.count)).join('');
  const topics = topicsList();
  if (topics.length) {
    sidebar += `<h3 class="side-title">${esc(t('topics'))}</h3>` +
        topics
            .map(
                (tp) => side(
                    'topic:' + tp.key, tp.key === 'must-play' ? '★' : '#', pick(tp.name) || tp.key,
                    (tp.ids || []).length),
                )
            .join('');
  }

  const tabs = tabTopics();
  const tabBar = tabs.length ? `<div class="tabs" role="tablist">` +
          [{key: 'all', label: t('tab_all'), n: null}]
              .concat(tabs.map((tp) => ({key: tp.key, label: pick(tp.name) || tp.key, n: (tp.ids || []).length})))
              .map(
                  (x) => `<button class="tab${v.tab === x.key ? ' active' : ''}" data-action="tab" data-tab="${
                             esc(x.key)}">` +
                      `${esc(x.label)}${x.n === null ? '' : ` <span class="tab-count">${x.n}</span>`}</button>`,
                  )
              .join('') +
          `</div>` :
                                                       '';

  const sorts =
      SORTS
          .map(
              (s) => `<button class="sort${v.sort === s ? ' active' : ''}" data-action="sort" data-sort="${s}">` +
                  `${esc(t('sort_' + s))}</button>`,
              )
          .join('');

  // The search hides the featured row in place, so typing never rebuilds the page.
  const featured = v.cat === 'all' && v.tab === 'all' ? renderFeatured(!!v.q.trim()) : '';
  return (
      `<div class="library" id="library">` +
      `<aside class="sidebar" id="sidebar">${sidebar}</aside>` +
      `<section class="lib-main">` + libraryBanner(st) +
      `<header class="hero"><h1>${esc(t('hero_title'))} <span class="hero-count">${
          esc(t('hero_count', listedCount()))}</span></h1>` +
      `<p class="lead">${esc(t('hero_sub'))}</p></header>` + featured + tabBar +
      `<div class="toolbar"><label class="search">${ICON.search}<input id="search" type="search" autocomplete="off" ` +
      `spellcheck="false" placeholder="${esc(t('search_ph'))}" value="${esc(v.q)}"></label>` +
      `<div class="sorts">${sorts}</div></div>` +
      `<div id="results">${resultsLine()}</div>` +
      `<div id="grid-wrap">${renderGrid()}</div>` +
      `</section></div>`);
}

function libraryBanner(st) {
  const s = st.sync;
  if (s.running && s.phase === 'firmware') {
    return (
        `<div class="banner green"><span>${esc(t('browse_while'))}</span>` +
        `<button class="btn small" data-action="open-sync">${esc(t('sync_title'))}</button></div>`);
  }
  if (!s.running && st.update && st.update.available) {
    return (
        `<div class="banner amber"><span>${esc(t('banner_update', st.update.changes))}</span>` +
        `<button class="btn small primary" data-action="start-sync">${esc(t('update_now'))}</button></div>`);
  }
  if (!s.running && S.catalog && !S.catalog.complete) {
    return (
        `<div class="banner amber" id="banner-incomplete"><span>${esc(t('banner_incomplete'))}</span>` +
        `<button class="btn small primary" data-action="start-sync">${esc(t('continue_update'))}</button></div>`);
  }
  return '';
}

function resultsLine() {
  const v = S.view;
  if (v.cat === 'all' && v.tab === 'all' && !v.q.trim()) return '';
  return `<p class="results">${esc(t('results', filtered().length))}</p>`;
}

function renderFeatured(hidden) {
  const plays = featuredPlays();
  if (!plays.length) return '';
  const cards =
      plays
          .map((p) => {
            const pic = media(p.thumb || p.cover);
            return (
                `<article class="feature" data-action="open-play" data-slug="${esc(p.slug)}">` +
                `<div class="feature-pic">${pic ? `<img src="${esc(pic)}" alt="" loading="lazy">` : ''}` +
                `<span class="badge">${esc(t('featured_badge'))}</span></div>` +
                `<div class="feature-body"><h3>${esc(pick(p.title))}</h3>` +
                `<p class="meta">${esc((p.author && p.author.name) || '')} · ${esc(categoryName(p.category))}</p>` +
                `<p class="desc">${esc(pick(p.description))}</p>${installButton(p, false)}</div></article>`);
          })
          .join('');
  return (
      `<section class="featured" id="featured"${
          hidden ? ' hidden' : ''}><div class="featured-head"><div><span class="kicker">` +
      `${esc(t('featured_kicker'))}</span><h2>${esc(t('featured'))}</h2></div><div class="rail-btns">` +
      `<button class="round" data-action="rail" data-dir="-1" aria-label="←">${ICON.left}</button>` +
      `<button class="round" data-action="rail" data-dir="1" aria-label="→">${ICON.right}</button></div></div>` +
      `<div class="rail" id="rail">${cards}</div></section>`);
}

function renderGrid() {
  const list = filtered();
  if (!list.length) {
    return (
        `<div class="empty" id="empty"><h3>${esc(t('empty_title'))}</h3>` +
        `<p class="muted">${esc(t('empty_sub'))}</p></div>`);
  }
  const more = list.length > S.limit ? `<div id="sentinel" class="sentinel"></div>` : '';
  return `<div class="grid" id="grid">${list.slice(0, S.limit).map(renderCard).join('')}</div>${more}`;
}

function renderCard(p) {
  const pic = media(p.thumb || p.cover);
  const chip = p.removed ? `<span class="chip red">${esc(t('removed'))}</span>` :
                           `<span class="chip">${esc(categoryName(p.category))}</span>`;
  const upd = updatedLabel(p);
  return (
      `<article class="card${p.removed ? ' is-removed' : ''}" data-action="open-play" data-slug="${esc(p.slug)}">` +
      `<div class="card-pic">${pic ? `<img src="${esc(pic)}" alt="" loading="lazy">` : ''}</div>` +
      `<div class="card-body"><div class="chips">${chip}${
          upd ? `<span class="chip upd">↻ ${esc(upd)}</span>` : ''}</div>` +
      `<h3 class="card-title">${esc(pick(p.title))}</h3>` +
      `<p class="by">${esc(t('developer'))} <b>${esc((p.author && p.author.name) || '')}</b></p>` +
      `<p class="desc">${esc(pick(p.description))}</p>` +
      `<div class="card-foot"><span class="stats">` +
      `<span title="${esc(t('downloads'))}">${ICON.download}${esc(fmtNum(p.downloads))}</span>` +
      `<span title="${esc(t('hearts'))}">${ICON.heart}${esc(fmtNum(p.hearts))}</span>` +
      `<span title="${esc(t('favorites'))}">${ICON.bookmark}${esc(fmtNum(p.favorites))}</span></span>` +
      `${installButton(p, false)}</div></div></article>`);
}

function installButton(p, large) {
  const common = `data-install="${esc(p.slug)}"${large ? ' data-large="1"' : ''}`;
  if (!p.ready && !p.downloadable) {
    return `<button class="btn install none${large ? ' large' : ''}" disabled ${common}>${
        esc(t('no_fw_btn'))}</button>`;
  }
  const cls = 'btn install' + (p.ready ? ' ready' : ' primary') + (large ? ' large' : '');
  const tip = p.ready ? '' : ` title="${esc(t('not_ready'))}"`;
  return (
      `<button class="${cls}" data-action="flash" data-slug="${esc(p.slug)}" ${common}${tip}>` +
      `${ICON.download}<span>${esc(large ? t('flash_device') : t('install'))}</span></button>`);
}

function refreshGrid() {
  S.limit = PAGE;
  const results = $('#results');
  const wrap = $('#grid-wrap');
  if (!results || !wrap) return;
  results.innerHTML = resultsLine();
  wrap.innerHTML = renderGrid();
  setupSentinel();
}

let sentinelObserver = null;

// Grows the grid by one page whenever its end comes within 600 px of the view.
function setupSentinel() {
  if (sentinelObserver) sentinelObserver.disconnect();
  sentinelObserver = null;
  const el = $('#sentinel');
  if (!el || typeof IntersectionObserver === 'undefined') return;
  sentinelObserver = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        const list = filtered();
        const grid = $('#grid');
        if (!grid) return;
        const from = S.limit;
        S.limit += PAGE;
        grid.insertAdjacentHTML('beforeend', list.slice(from, S.limit).map(renderCard).join(''));
        if (list.length <= S.limit) {
          el.remove();
          sentinelObserver.disconnect();
          sentinelObserver = null;
        } else {
          // Re-observe so that a sentinel still in range grows the grid again.
          sentinelObserver.unobserve(el);
          sentinelObserver.observe(el);
        }
      },
      {rootMargin: '600px 0px'},
  );
  sentinelObserver.observe(el);
}

// ---------------------------------------------------------------------------
// Play detail dialog

function galleryOf(p) {
  if (p.gallery && p.gallery.length) return p.gallery;
  const one = p.cover || p.thumb;
  return one ? [one] : [];
}

function renderDetail(p) {
  const pics = galleryOf(p);
  const n = pics.length;
  const cur = n ? Math.min(Math.max(0, S.detail.img), n - 1) : 0;
  const avatar = p.author && p.author.avatar;
  let gallery = `<div class="stage">${n ? `<img src="${esc(media(pics[cur]))}" alt="" id="stage-img">` : ''}`;
  if (n > 1) {
    gallery += `<button class="round prev" data-action="img" data-i="${(cur - 1 + n) % n}" aria-label="←">${
                   ICON.left}</button>` +
        `<button class="round next" data-action="img" data-i="${(cur + 1) % n}" aria-label="→">${ICON.right}</button>` +
        `<span class="counter" id="gallery-counter">${cur + 1} / ${n}</span>`;
  }
  gallery += `</div>`;
  if (n > 1) {
    gallery += `<div class="thumbs">` +
        pics.map(
                (src, i) => `<button class="thumb${i === cur ? ' active' : ''}" data-action="img" data-i="${i}">` +
                    `<img src="${esc(media(src))}" alt="" loading="lazy"></button>`,
                )
            .join('') +
        `</div>`;
  }

  const windows = S.server.platform === 'windows';
  const hint = p.removed ? t('removed_note') : p.ready ? t('flash_hint') : t('no_firmware');
  const fw = p.firmware || {};
  const sha = fw.sha256 ? String(fw.sha256).slice(0, 16) + '…' : '—';
  const tabs = [
    ['intro', t('tab_intro')],
    ['usage', t('tab_usage')],
    ['changelog', t('tab_changelog')],
  ];
  const withComments = has('commentsBody');
  if (withComments) {
    const c = p.comments > 0 ? ` ${fmtNum(p.comments)}` : '';
    tabs.push(['comments', t('tab_comments') + c]);
  }
  const tab = tabs.some(([k]) => k === S.detail.tab) ? S.detail.tab : 'intro';
  let body;
  if (tab === 'comments')
    body = commentsBody(p);
  else
    body = prose(pick({intro: p.description, usage: p.instructions, changelog: p.changelog}[tab]));

  return (
      `<div class="overlay" data-action="overlay"><div class="dialog detail" role="dialog" aria-modal="true" ` +
      `aria-label="${esc(t('detail_title'))}" ` +
      `id="detail" data-slug="${esc(p.slug)}">` +
      `<button class="icon-btn close-detail" data-action="close-detail" aria-label="${esc(t('close'))}">${
          ICON.close}</button>` +
      `<div class="detail-grid"><div class="detail-left">` +
      `<div class="author">${
          avatar ? `<img class="avatar" src="${esc(media(avatar))}" alt="">` : '<span class="avatar"></span>'}` +
      `<b>${esc((p.author && p.author.name) || '')}</b></div>` +
      `<div class="gallery">${gallery}</div></div>` +
      `<div class="detail-right"><h2 class="detail-title">${esc(pick(p.title))}</h2>` +
      (p.removed ? `<span class="chip red">${esc(t('removed'))}</span>` : '') +
      `<div class="install-box"><div class="install-row">${installButton(p, true)}` +
      (has('wirelessButton') ? wirelessButton(p) : '') +
      `<button class="btn ghost" data-action="reveal-play" data-slug="${esc(p.slug)}">${ICON.folder}` +
      `${esc(windows ? t('reveal_win') : t('open_folder'))}</button>` +
      `<button class="btn ghost" data-action="open-web" data-slug="${esc(p.slug)}">${
          esc(t('open_web'))} ↗</button></div>` +
      `<p class="hint" id="detail-hint">${esc(hint)}</p></div>` +
      (has('engagementButtons') ? engagementButtons(p) : '') +
      `<p class="fw-line mono">${esc(t('firmware'))} ${esc(fmtBytes(fw.size))} · SHA-256 ${esc(sha)} · ` +
      `${esc(categoryName(p.category))}</p>` +
      `<div class="tabs small">` +
      tabs.map(
              ([k, label]) => `<button class="tab${k === tab ? ' active' : ''}" data-action="detail-tab" data-tab="${
                  k}">${esc(label)}</button>`,
              )
          .join('') +
      `</div><div class="prose" id="detail-body">${body}</div></div></div></div></div>`);
}

// ---------------------------------------------------------------------------
// Sync card (dialog and inline)

function syncBody(inDialog) {
  const s = S.server.sync;
  const move = s.kind === 'move';
  const ended = !s.running && ['done', 'failed', 'cancelled'].includes(s.phase);
  let title = t('sync_title');
  if (s.running)
    title = move ? t('move_title') : t('sync_running');
  else if (s.phase === 'done')
    title = t('sync_done');
  else if (s.phase === 'failed')
    title = t('sync_failed');
  else if (s.phase === 'cancelled')
    title = t('sync_cancelled');

  const byBytes = move && s.bytesTotal > 0;
  const percent = byBytes ? pct(s.bytesDone, s.bytesTotal) : pct(s.done, s.total);
  let phase = '';
  if (s.running)
    phase = t('phase_' + s.phase);
  else if (s.phase === 'done') {
    phase = [t('added', s.added), t('updated', s.updated)]
                .concat(s.removed > 0 ? [t('removed_n', s.removed)] : [])
                .join(' · ');
  }
  const line =
      byBytes ? `${fmtBytes(s.bytesDone)} / ${fmtBytes(s.bytesTotal)}` : `${s.done} / ${s.total > 0 ? s.total : '—'}`;

  let html = `<div class="sync-card"><h3 class="sync-title">${esc(title)}</h3>` +
      (phase ? `<p class="muted sync-phase">${esc(phase)}</p>` : '') +
      `<div class="bar"><i data-w="${percent}"></i></div>` +
      `<div class="sync-line"><span class="sync-count">${esc(line)}</span><span>${percent}%</span></div>`;

  const wait = s.running ? countdown(s.throttledUntil) : '';
  if (wait) html += `<div class="notice amber">${esc(t('throttled', wait))}</div>`;
  if (s.running && s.phase === 'firmware') html += `<div class="notice green">${esc(t('browse_while'))}</div>`;

  if (move || ['catalog', 'firmware', 'done', 'cancelled', 'failed'].includes(s.phase)) {
    const fwCount = s.phase === 'firmware' || ended;
    const cell = (label, value) => `<div class="stat"><span>${esc(label)}</span><b>${esc(value)}</b></div>`;
    html += `<div class="stats-grid">` +
        (fwCount ? cell(t('firmware'), `${s.firmwareDone}/${s.firmwareTotal}`) :
                   cell(t('done_count'), String(s.done))) +
        cell(t('failed_count'), String(s.failed || 0)) + cell(t('downloaded'), fmtBytes(s.bytesDone)) +
        cell(t('speed'), s.running ? fmtBytes(s.speed) + '/s' : '—') + `</div>`;
  }
  if (s.current && s.current.length) html += `<p class="current muted">${esc(s.current.join(' · '))}</p>`;
  if (s.phase === 'failed') html += `<div class="notice red">${esc(errText(s.errorCode, s.error))}</div>`;
  if (s.failures && s.failures.length) {
    html += `<ul class="failures">` +
        s.failures
            .map((f) => `<li><b>${esc(pick(f.title) || f.slug)}</b> <span class="muted">${esc(f.error)}</span></li>`)
            .join('') +
        `</ul>`;
  }

  let buttons = '';
  if (s.running) {
    if (inDialog) buttons += `<button class="btn ghost" data-action="close-modal">${esc(t('run_in_bg'))}</button>`;
    buttons += `<button class="btn" data-action="cancel-sync" id="sync-stop">${esc(t('stop'))}</button>`;
  } else if (s.failed > 0 || s.phase === 'cancelled' || s.phase === 'failed') {
    buttons += `<button class="btn ghost" data-action="close-modal">${esc(t('close'))}</button>` +
        `<button class="btn primary" data-action="start-sync">${
                   esc(s.failed > 0 ? t('retry_failed') : t('continue_update'))}</button>`;
  } else {
    buttons += `<button class="btn primary" data-action="close-modal">${esc(t('done'))}</button>`;
  }
  return html + `<div class="actions">${buttons}</div></div>`;
}

// ---------------------------------------------------------------------------
// Install dialog: the firmware fetch step and the ready state

async function requestFetch(slug) {
  S.flash.fetchError = null;
  S.flash.requesting = true;
  updateModal();
  try {
    await api('firmware/fetch', {slug});
    S.flash.requesting = false;
    await poll();
  } catch (e) {
    S.flash.requesting = false;
    S.flash.fetchError = e;
    updateModal();
  }
}

function stepMarker(n) {
  return (
      `<ol class="steps">` +
      [1, 2, 3]
          .map(
              (i) => `<li class="${
                  i < n       ? 'is-done' :
                      i === n ? 'is-current' :
                                ''}">${i}</li>`)
          .join('') +
      `</ol>`);
}

function fetchBody(p) {
  const f = S.server.fetch || {};
  let err = null;
  if (S.flash.fetchError)
    err = {code: S.flash.fetchError.code, message: S.flash.fetchError.message};
  else if (!S.flash.requesting && f.slug === p.slug && f.errorCode && !f.running) {
    err = {code: f.errorCode, message: f.error, until: f.throttledUntil};
  }
  let html = stepMarker(1) + `<h3 class="dialog-play">${esc(pick(p.title))}</h3>` +
      `<p class="muted">${esc(t('firmware'))} ${esc(fmtBytes(p.firmware && p.firmware.size))}</p>`;
  if (err) {
    const wait = err.code === 'rate_limited' ? countdown(err.until) : '';
    const text = wait ? t('fetch_wait', wait) : errText(err.code, err.message);
    html += `<div class="notice red" id="fetch-error">${esc(text)}</div><div class="actions">` +
        `<button class="btn ghost" data-action="close-modal">${esc(t('cancel'))}</button>` +
        `<button class="btn primary" data-action="fetch-retry">${esc(t('retry'))}</button></div>`;
  } else {
    const text = S.server.sync.running ? t('fetch_queue') : t('fetch_title');
    html += `<div class="fetching" id="fetching"><span class="spinner"></span><span>${esc(text)}</span></div>` +
        `<div class="actions"><button class="btn ghost" data-action="close-modal">${esc(t('cancel'))}</button></div>`;
  }
  return html;
}

// ---------------------------------------------------------------------------
// Install dialog: ports, the start, and the running and finished install

// The port to use from a fresh list: the chosen one while it is listed, else
// the recommended one, else the only one, else none.
function choosePort(ports, chosen) {
  const list = ports || [];
  if (chosen && list.some((p) => p.path === chosen)) return chosen;
  const rec = list.find((p) => p.recommended);
  if (rec) return rec.path;
  return list.length === 1 ? list[0].path : '';
}

function canStartFlash(f, st) {
  if (!f.port || !f.agree || f.starting) return false;
  if (f.mode === 'file' && st && st.native && !f.path) return false;
  return true;
}

// Whether the device task is this dialog's install (running or finished).
function taskIsMine(task, f) {
  if (!task || task.kind !== 'flash' || !task.stage || task.stage === 'idle') return false;
  return f.mode === 'play' ? task.slug === f.slug : !task.slug;
}

// Ports are listed while the dialog waits for a choice: the task is idle or
// busy with another play.
function portScanWanted(task, f) {
  task = task || {};
  if (taskIsMine(task, f)) return false;
  return !task.active || task.kind === 'flash';
}

// Which body the install dialog shows: "fetch", "choose", "running", "done" or "failed".
function flashCase(task, f, p) {
  const mine = taskIsMine(task || {}, f);
  if (!mine) return f.mode === 'play' && p && !p.ready ? 'fetch' : 'choose';
  if (task.stage === 'done') return 'done';
  if (task.stage === 'failed') return 'failed';
  return 'running';
}

async function scanPorts() {
  const f = S.flash;
  if (f.listing) return;
  f.listing = true;
  let ports;
  try {
    const answer = await api('ports');
    ports = Array.isArray(answer) ? answer : [];
  } catch (e) {
    ports = [];
    if (e.code === 'worker') toast(t('err_worker'), true);
  } finally {
    f.listing = false;
  }
  // A dialog opened again meanwhile has its own list.
  if (S.flash !== f) return;
  f.ports = ports;
  f.port = choosePort(ports, f.port);
  if (S.modal === 'flash') updateModal();
}

function startPortScan() {
  stopPortScan();
  const f = S.flash;
  f.ports = null;
  f.scanning = true;
  scanPorts();
  f.scanTimer = setInterval(() => {
    if (S.modal !== 'flash' || !portScanWanted(S.server && S.server.flash, f)) {
      stopPortScan();
      return;
    }
    scanPorts();
  }, 2500);
  if (S.modal === 'flash') updateModal();
}

function stopPortScan() {
  clearInterval(S.flash.scanTimer);
  S.flash.scanTimer = null;
  S.flash.scanning = false;
}

// Starts the install the dialog is set up for. Only plays are installed from
// here; the device tools add local files and backups.
function startFlashTarget() {
  const f = S.flash;
  if (f.mode === 'play') return api('flash/start', {slug: f.slug, port: f.port});
  return Promise.reject(new Error(`cannot install from "${f.mode}" here`));
}

function hex4(n) {
  return ((Number(n) || 0) & 0xffff).toString(16).padStart(4, '0');
}

function portList(f) {
  if (f.ports === null) {
    return `<div class="fetching" id="flash-searching"><span class="spinner"></span><span>${
        esc(t('searching'))}</span></div>`;
  }
  if (!f.ports.length) return `<div class="notice amber" id="no-ports">${esc(t('no_ports'))}</div>`;
  let html = f.ports.some((p) => p.recommended) ?
      '' :
      `<div class="notice amber" id="no-solvenar">${esc(t('no_solvenar'))}</div>`;
  html += `<div class="ports" id="flash-ports" role="radiogroup">` +
      f.ports
          .map((p) => {
            const on = p.path === f.port;
            return (
                `<label class="port${on ? ' is-chosen' : ''}${
                    p.recommended ? ' is-recommended' : ''}" data-action="pick-port" data-port="${esc(p.path)}">` +
                `<input type="radio" name="port" value="${esc(p.path)}"${on ? ' checked' : ''}>` +
                `<span class="port-main"><b class="port-label">${
                    esc(p.recommended ? t('port_recommended') : p.label || p.path)}</b>` +
                `<span class="port-meta mono">${esc(p.path)} · ${hex4(p.vid)}:${hex4(p.pid)}</span></span>` +
                (p.recommended ? `<span class="chip green">ESP32-C3</span>` : '') + `</label>`);
          })
          .join('') +
      `</div>`;
  return html;
}

function targetTitle(p) {
  if (p) return `<h3 class="dialog-play">${esc(pick(p.title))}</h3>`;
  return S.flash.label ? `<h3 class="dialog-play">${esc(S.flash.label)}</h3>` : '';
}

function chooseBody(p) {
  const f = S.flash;
  const st = S.server;
  let head;
  if (f.mode !== 'play' && has('flashTargetHead')) {
    head = flashTargetHead();
  } else {
    const fw = (p && p.firmware) || {};
    head = targetTitle(p) +
        (p ? `<p class="muted mono" id="flash-ready">${esc(t('firmware'))} ${esc(fmtBytes(fw.size))} · SHA-256 ` +
                 `${esc(fw.sha256 ? String(fw.sha256).slice(0, 16) + '…' : '—')}</p>` :
             '');
  }
  const installer =
      p && st.installer && p.slug === st.installer ?
      `<div class="notice amber">${esc(t('installer_warn'))}</div>` :
      '';
  const agree = f.mode === 'backup' ? t('flash_agree_backup') : t('flash_agree');
  return (
      stepMarker(1) + head + installer + `<p class="step-text" id="step-connect">${esc(t('step_connect'))}</p>` +
      portList(f) + `<label class="agree"><input type="checkbox" id="flash-agree"${f.agree ? ' checked' : ''}>` +
      `<span>${esc(agree)}</span></label>` +
      `<div class="notice" id="flash-warn">${esc(t('flash_warn'))}</div>` +
      `<div class="actions"><button class="btn ghost" data-action="scan-ports" id="flash-refresh">${
          esc(t('refresh'))}</button>` +
      `<button class="btn ghost" data-action="close-modal">${esc(t('cancel'))}</button>` +
      `<button class="btn primary" data-action="start-flash" id="flash-start"${
          canStartFlash(f, st) ? '' : ' disabled'}>${ICON.usb}<span>${esc(t('start_flash'))}</span></button></div>`);
}

// Chip, MAC and flash size, each when known.
function deviceInfo(task) {
  const rows = [
    ['chip', task.chip],
    ['mac', task.mac],
    ['flash_size', task.flash],
  ].filter(([, v]) => v);
  if (!rows.length) return '';
  return `<dl class="device-info" id="device-info">` +
      rows.map(([k, v]) => `<div data-key="${k}"><dt>${esc(t(k))}</dt><dd class="mono">${esc(v)}</dd></div>`).join('') +
      `</dl>`;
}

function cardidNote(task) {
  if (!task.cardidOverwritten) return '';
  return (
      `<div class="notice amber" id="cardid-note"><span>${esc(t('cardid_overwritten'))}</span> ` +
      `<button class="link" data-action="reveal-backup">${esc(t('open_backup'))}</button></div>`);
}

// The job's log lines in a collapsible section; the modal frame keeps it open
// and scrolled to the end across redraws.
function logBlock(lines, open, id) {
  const list = lines || [];
  return (
      `<details class="log"${id ? ` id="${esc(id)}"` : ''}${open ? ' open' : ''}>` +
      `<summary>${esc(t('log'))} <span class="muted">${list.length}</span></summary>` +
      `<pre class="mono">${esc(list.join('\n'))}</pre></details>`);
}

function flashPercent(task) {
  if (task.stage === 'writing' || task.stage === 'verifying') return Math.max(0, Math.min(100, task.percent || 0));
  return task.stage === 'resetting' ? 100 : 0;
}

function runningBody(task, p) {
  const percent = flashPercent(task);
  return (
      stepMarker(2) + targetTitle(p) +
      `<p class="stage-text" id="flash-stage" data-stage="${esc(task.stage)}">${esc(t('stage_' + task.stage))}…</p>` +
      `<div class="bar" id="flash-bar" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${
          percent}"><i data-w="${percent}"></i></div>` +
      `<div class="sync-line"><span class="mono" id="flash-port">${esc(task.port || S.flash.port)}</span>` +
      `<span id="flash-percent">${percent}%</span></div>` + deviceInfo(task) +
      `<div class="notice" id="flash-warn">${esc(t('flash_warn'))}</div>` +
      logBlock(task.logs, S.flash.logOpen, 'flash-log'));
}

function doneBody(task, p) {
  const replug = !task.restarted;
  return (
      stepMarker(4) + `<div class="result ok"><span class="result-mark" aria-hidden="true">✓</span>` +
      `<h3 id="flash-result">${esc(t('flash_done'))}</h3></div>` + targetTitle(p) +
      `<p class="muted" id="flash-done-sub">${esc(replug ? t('flash_done_replug') : t('flash_done_sub'))}</p>` +
      (replug ? `<div class="notice amber" id="flash-replug">${esc(t('flash_done_replug'))}</div>` : '') +
      deviceInfo(task) + cardidNote(task) + logBlock(task.logs, S.flash.logOpen, 'flash-log') +
      `<div class="actions"><button class="btn primary" data-action="close-modal" id="flash-done">${
          esc(t('done'))}</button></div>`);
}

function failedBody(task) {
  return (
      `<div class="result bad"><span class="result-mark" aria-hidden="true">!</span>` +
      `<h3 id="flash-result">${esc(t('flash_failed'))}</h3></div>` +
      `<div class="notice red" id="flash-error">${esc(errText(task.errorCode, task.error))}</div>` + deviceInfo(task) +
      cardidNote(task) + logBlock(task.logs, S.flash.logOpen, 'flash-log') +
      `<p class="restore-link"><a href="#/tools/restore" data-action="go-restore" id="flash-restore-link">${
          esc(t('restore_link'))}</a></p>` +
      `<div class="actions"><button class="btn ghost" data-action="close-modal">${esc(t('close'))}</button>` +
      `<button class="btn primary" data-action="flash-retry" id="flash-retry">${esc(t('retry'))}</button></div>`);
}

function flashBody() {
  const f = S.flash;
  const p = f.mode === 'play' ? S.bySlug.get(f.slug) : null;
  if (f.mode === 'play' && !p) return '';
  const task = S.server.flash || {};
  switch (flashCase(task, f, p)) {
    case 'fetch':
      return fetchBody(p);
    case 'choose':
      return chooseBody(p);
    case 'done':
      return doneBody(task, p);
    case 'failed':
      return failedBody(task);
  }
  return runningBody(task, p);
}

async function openInstall(slug) {
  const task = S.server.flash || {};
  if (task.active && task.kind && task.kind !== 'flash') {
    toast(errText('busy'), true);
    return;
  }
  const p = S.bySlug.get(slug);
  if (!p) return;
  stopPortScan();
  S.flash = freshFlash(slug);
  S.modal = 'flash';
  // A finished task of an earlier install is cleared first; a running one stays.
  if (!task.active) S.server.flash = idleTask();
  renderModal();
  await api('flash/reset', {}).catch(() => {});
  if (S.modal !== 'flash' || S.flash.slug !== slug) return;
  if (!p.ready)
    requestFetch(slug);
  else if (portScanWanted(S.server.flash, S.flash))
    startPortScan();
  poll();
}

async function retryFlash() {
  await api('flash/reset', {}).catch(() => {});
  const task = S.server.flash || {};
  if (!task.active) S.server.flash = idleTask();
  startPortScan();
  poll();
}

// ---------------------------------------------------------------------------
// Actions and events

const actions = {
  cat(el) {
    setView({cat: el.dataset.cat, tab: 'all'});
  },
  tab(el) {
    setView({tab: el.dataset.tab});
  },
  sort(el) {
    setView({sort: el.dataset.sort});
  },
  'open-play'(el) {
    location.hash = '#/play/' + encodeURIComponent(el.dataset.slug);
  },
  'close-detail'() {
    closeDetail();
  },
  overlay(el, ev) {
    if (ev.target !== el) return;
    if (S.modal)
      closeModal();
    else
      closeDetail();
  },
  'close-modal'() {
    closeModal();
  },
  img(el) {
    S.detail.img = Number(el.dataset.i) || 0;
    renderModal();
  },
  'detail-tab'(el) {
    S.detail.tab = el.dataset.tab;
    const p = S.bySlug.get(S.detail.slug);
    if (S.detail.tab === 'comments' && p) call('loadComments', p);
    renderModal();
  },
  rail(el) {
    const rail = $('#rail');
    if (rail) rail.scrollBy({left: Number(el.dataset.dir) * rail.clientWidth, behavior: 'smooth'});
  },
  'open-sync'() {
    S.modal = 'sync';
    renderModal();
  },
  'start-sync'() {
    return startSync();
  },
  async 'cancel-sync'() {
    try {
      await api('sync/cancel', {});
      await poll();
    } catch (e) {
      showError(e);
    }
  },
  async 'welcome-start'(el) {
    const lib = S.server.library;
    const input = $('#welcome-dir');
    const dir = S.server.native || !input ? welcomeDir() : input.value.trim();
    el.disabled = true;
    try {
      // An empty path goes to the server too: its refusal names the problem.
      if (!dir || dir !== lib.dir) await api('library/set', {dir, mode: 'switch'});
      S.pendingDir = '';
      await poll();
      if (S.server.library.hasIndex) {
        await loadCatalog();
        render();
      } else {
        await startSync();
        render();
      }
    } catch (e) {
      showError(e);
    } finally {
      el.disabled = false;
    }
  },
  async 'choose-dir-welcome'() {
    try {
      const dir = await chooseDir();
      if (dir) {
        S.pendingDir = dir;
        render();
      }
    } catch (e) {
      showError(e);
    }
  },
  async 'reveal-play'(el) {
    try {
      await api('reveal', {target: 'play', slug: el.dataset.slug});
    } catch (e) {
      showError(e);
    }
  },
  async 'open-web'(el) {
    try {
      await api('open-web', {slug: el.dataset.slug});
    } catch (e) {
      showError(e);
    }
  },
  'fetch-retry'() {
    if (S.flash.slug) requestFetch(S.flash.slug);
  },
  flash(el) {
    openInstall(el.dataset.slug);
  },
  'pick-port'(el) {
    if (S.flash.port === el.dataset.port) return;
    S.flash.port = el.dataset.port;
    updateModal();
  },
  'scan-ports'() {
    startPortScan();
  },
  async 'start-flash'() {
    if (!canStartFlash(S.flash, S.server)) return;
    S.flash.starting = true;
    updateModal();
    try {
      await startFlashTarget();
      await poll();
    } catch (e) {
      showError(e);
    } finally {
      S.flash.starting = false;
      updateModal();
    }
  },
  'flash-retry'() {
    return retryFlash();
  },
  'go-restore'() {
    const task = S.server.flash || {};
    if (task.active) return;
    closeModal();
    location.hash = '#/tools/restore';
  },
  async 'reveal-backup'() {
    try {
      await api('reveal', {target: 'backup'});
    } catch (e) {
      showError(e);
    }
  },
  'set-lang'(el) {
    setLanguage(el.dataset.lang);
  },
};

function setView(change) {
  const v = {...S.view, ...change};
  location.hash = libraryHash(v);
}

let searchTimer = null;

function onSearchInput(input) {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    S.view.q = input.value;
    history.replaceState(null, '', libraryHash(S.view));
    renderedKey = 'library:' + libraryHash(S.view);
    const featured = $('#featured');
    if (featured) featured.hidden = !!S.view.q.trim();
    refreshGrid();
  }, 160);
}

function startPage() {
  document.addEventListener('click', (ev) => {
    const el = ev.target.closest('[data-action]');
    if (!el) return;
    // Radio buttons and check boxes act on change.
    if (el.matches('input[type="radio"], input[type="checkbox"]')) return;
    const fn = actions[el.dataset.action];
    if (!fn) return;
    if (el.tagName === 'A') ev.preventDefault();
    fn(el, ev);
  });
  document.addEventListener('change', (ev) => {
    const el = ev.target;
    if (el.matches('input[name="port"]')) {
      S.flash.port = el.value;
      updateModal();
    } else if (el.matches('#flash-agree')) {
      S.flash.agree = el.checked;
      updateModal();
    } else if (el.matches('#restore-full')) {
      S.restore.full = el.checked;
    }
  });
  document.addEventListener(
      'toggle',
      (ev) => {
        if (!ev.target.matches) return;
        if (ev.target.matches('#restore-main details.log, #backup-main details.log')) {
          S.restore.logOpen = ev.target.open;
        } else if (S.modal === 'flash' && ev.target.matches('#modal-body details.log')) {
          S.flash.logOpen = ev.target.open;
          // Opening it shows the newest lines.
          const pre = ev.target.open && $('pre', ev.target);
          if (pre) pre.scrollTop = pre.scrollHeight;
        }
      },
      true,
  );
  document.addEventListener('input', (ev) => {
    const el = ev.target;
    if (el.id === 'search')
      onSearchInput(el);
    else if (el.id === 'welcome-dir')
      S.pendingDir = el.value;
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    if (S.modal) {
      if (canClose()) closeModal();
    } else if (S.detail.slug) {
      closeDetail();
    }
  });
  // The security policy forbids inline error handlers; one listener marks broken pictures.
  document.addEventListener(
      'error',
      (ev) => {
        if (ev.target && ev.target.tagName === 'IMG') ev.target.classList.add('broken');
      },
      true,
  );
  window.addEventListener('hashchange', applyRoute);

  S.route = parseRoute();
  applyRoute();
  poll(true);
}

if (typeof document !== 'undefined' && typeof window !== 'undefined') {
  startPage();
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = {
    I18N,
    S,
    t,
    pick,
    esc,
    media,
    errText,
    fmtBytes,
    fmtNum,
    fmtTime,
    countdown,
    updatedLabel,
    prose,
    setCatalog,
    catalogKey,
    filtered,
    featuredPlays,
    libraryHash,
    viewFromQuery,
    parseRouteText,
    resolveLang,
    freshFlash,
    idleTask,
    choosePort,
    canStartFlash,
    flashCase,
    flashBody,
  };
}
