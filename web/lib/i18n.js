// The dictionary and the current language. The texts shared by several
// pages and the error texts live here; each page module registers its own
// texts with registerTexts when it loads.

import {S} from './state.js';

export const I18N = {
  zh: {
    nav_settings: '设置',
    install: '刷入',
    not_ready: '未下载',
    removed: '已下架',
    updated_today: '今天更新',
    updated_yesterday: '昨天更新',
    updated_days: (n) => `${n} 天前更新`,
    nothing_here: '暂无内容',
    flash_device: '刷入设备',
    firmware: '固件',
    size: '大小',
    sync_title: '更新玩法库',
    browse_while: '玩法信息已就绪，可以先浏览；固件会在后台继续下载。',
    no_fw_btn: '暂无固件',
    install_play: (n) => `刷入 ${n}`,
    flash_device_play: (n) => `刷入设备：${n}`,
    no_fw_play: (n) => `暂无固件：${n}`,
    step_of: (n, m) => `第 ${n} 步，共 ${m} 步`,
    close: '关闭',
    continue_update: '继续更新',
    update_now: '立即更新',
    done: '完成',
    never: '从未',
    saved: '已保存',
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
    err_ble_not_found: '没有找到这台设备，请重新搜索',
    err_ble_connect: '蓝牙连接失败，请让设备靠近电脑后重试',
    err_ble_disconnected: '蓝牙连接已断开',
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
    nav_settings: 'Settings',
    install: 'Install',
    not_ready: 'Not downloaded',
    removed: 'Removed',
    updated_today: 'Updated today',
    updated_yesterday: 'Updated yesterday',
    updated_days: (n) => `Updated ${n} days ago`,
    nothing_here: 'Nothing here yet.',
    flash_device: 'Install to device',
    firmware: 'Firmware',
    size: 'Size',
    sync_title: 'Update library',
    browse_while: 'App info is ready to browse; firmware keeps downloading in the background.',
    no_fw_btn: 'No firmware',
    install_play: (n) => `Install ${n}`,
    flash_device_play: (n) => `Install to device: ${n}`,
    no_fw_play: (n) => `No firmware for ${n}`,
    step_of: (n, m) => `Step ${n} of ${m}`,
    close: 'Close',
    continue_update: 'Continue',
    update_now: 'Update now',
    done: 'Done',
    never: 'Never',
    saved: 'Saved',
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
    err_ble_not_found: "Couldn't find this device. Search again.",
    err_ble_connect: "Couldn't connect over Bluetooth. Move the device closer to the computer and try again.",
    err_ble_disconnected: 'Bluetooth disconnected',
    err_rate_limited: 'The firmware server is busy. Try again later.',
    err_no_firmware: 'This app has no downloadable firmware.',
    err_not_ready: 'Firmware not downloaded yet.',
    err_not_found:
        'No device was found within 150 seconds. Close other serial tools, then hold BOOT while plugging in USB and try again.',
    err_firmware: 'The bundled factory firmware failed its check. Reinstall the app.',
    err_backup: 'Reading the backup from the device failed. Replug it and try again.',
    err_write:
        'Writing or verifying the firmware failed. Keep the device plugged in and try again; if it will not start, use the factory restore.',
    err_cardid_changed:
        'Serious error: the identity area changed during the restore. Stop using this device and contact Brenvik.',
    err_backup_dir: 'Cannot write to the backup folder.',
    err_not_cancellable: 'Writing has started. To protect the device it will finish writing and verifying first.',
    err_cancelled: 'Stopped.',
  },
};

// Adds a page's texts: {zh: {...}, en: {...}}. A key belongs to one module:
// registering it again throws.
export function registerTexts(texts) {
  for (const [lang, entries] of Object.entries(texts)) {
    if (!I18N[lang]) throw new Error(`no language "${lang}"`);
    for (const key of Object.keys(entries)) {
      if (Object.prototype.hasOwnProperty.call(I18N[lang], key)) throw new Error(`text "${key}" is registered twice`);
    }
  }
  for (const [lang, entries] of Object.entries(texts)) Object.assign(I18N[lang], entries);
}

// The text of `key` in the current language, else in Chinese, else the key
// itself; a function entry is called with `args`.
export function t(key, ...args) {
  let v = I18N[S.lang] ? I18N[S.lang][key] : undefined;
  if (v === undefined) v = I18N.zh[key];
  if (v === undefined) return key;
  return typeof v === 'function' ? v(...args) : v;
}

// The current language's side of a {zh, en} text from the catalogue, else the other.
export function pick(text) {
  if (!text) return '';
  if (S.lang === 'en') return text.en || text.zh || '';
  return text.zh || text.en || '';
}

// The advice for an error code when there is one, else the server's message.
export function errText(code, fallback) {
  if (code && Object.prototype.hasOwnProperty.call(I18N.zh, 'err_' + code)) return t('err_' + code);
  return fallback || t('err_other');
}

// The saved choice, else the system's language, else the browser's.
export function resolveLang() {
  const st = S.server || {};
  if (st.language === 'zh' || st.language === 'en') return st.language;
  if (st.systemLanguage === 'zh' || st.systemLanguage === 'en') return st.systemLanguage;
  const nav = typeof navigator !== 'undefined' ? navigator.language || '' : '';
  return nav.toLowerCase().startsWith('zh') ? 'zh' : 'en';
}
