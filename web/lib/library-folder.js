// The library folder as the user gives it, on the welcome page and in the
// settings: from the program's folder picker or typed in, and why a folder
// the library refused will not do.

import {api} from './api.js';
import {$} from './dom.js';
import {errText, registerTexts, t} from './i18n.js';
import {S} from './state.js';

registerTexts({
  zh: {
    path_ph: '输入文件夹的完整路径',
    path_empty: '请输入文件夹的完整路径。',
    path_relative: (ex) => `请输入以 / 开头的完整路径，例如 ${ex}`,
    path_unusable: (m) => `无法创建或使用这个文件夹：${m}`,
  },
  en: {
    path_ph: 'Full path of the folder',
    path_empty: 'Type the full path of a folder.',
    path_relative: (ex) => `Type a full path that starts with /, for example ${ex}`,
    path_unusable: (m) => `This folder cannot be created or used: ${m}`,
  },
});

// Why the library refused `dir`, in words that say what to change.
export function folderProblem(dir, err, example) {
  if (!dir.trim()) return t('path_empty');
  if (!/^(\/|[A-Za-z]:[\\/]|\\\\)/.test(dir.trim())) return t('path_relative', example || '/home/…');
  return t('path_unusable', err.message || errText(err.code));
}

// A library folder from the native picker, else as typed into `field`; ''
// when none was given.
export async function chooseDir(field = '#welcome-dir') {
  if (S.server.native) {
    const r = await api('library/choose', {});
    return (r && r.dir) || '';
  }
  const input = $(field);
  return input ? input.value.trim() : '';
}
