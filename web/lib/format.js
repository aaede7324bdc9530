// Numbers, sizes, times and play texts as the interface shows them, in the
// current language.

import {esc} from './dom.js';
import {t} from './i18n.js';
import {S} from './state.js';

export function fmtBytes(n) {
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

export function fmtNum(n) {
  const v = Number(n) || 0;
  if (v < 10000) return String(Math.round(v));
  if (S.lang === 'en') return (v / 1000).toFixed(1) + 'k';
  return (v / 10000).toFixed(1) + '万';
}

// Times the server never set come as the zero time; a leading "0" marks them.
export function timeSet(s) {
  return typeof s === 'string' && s !== '' && s[0] !== '0';
}

export function fmtTime(s) {
  if (!timeSet(s)) return t('never');
  const d = new Date(s);
  if (Number.isNaN(d.getTime())) return String(s);
  return d.toLocaleString(S.lang === 'en' ? 'en-US' : 'zh-CN', {hour12: false});
}

// The time left until `s` as m:ss, or '' when it is unset or past.
export function countdown(s, now = Date.now()) {
  if (!timeSet(s)) return '';
  const ms = Date.parse(s) - now;
  if (!(ms > 0)) return '';
  const secs = Math.ceil(ms / 1000);
  return Math.floor(secs / 60) + ':' + String(secs % 60).padStart(2, '0');
}

export function updatedLabel(play, now = Date.now()) {
  if (!play || !play.updatedAt) return '';
  const at = Date.parse(play.updatedAt);
  if (Number.isNaN(at)) return '';
  const days = Math.max(0, Math.floor((now - at) / 86400000));
  if (days === 0) return t('updated_today');
  if (days === 1) return t('updated_yesterday');
  if (days <= 7) return t('updated_days', days);
  return '';
}

export function pct(done, total) {
  return total > 0 ? Math.round((done / total) * 100) : 0;
}

// A small markdown-like renderer for play texts. The text is escaped before
// any markup is added, so nothing from the catalogue becomes markup itself.
export function prose(text) {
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
