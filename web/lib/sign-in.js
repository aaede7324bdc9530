// The sign-in dialog: a one-time code by text message or e-mail, with the
// country picker of mobile numbers. The top bar, the comments and the "Me"
// page open it; whatever needs an account asks through needAccount.

import {registerActions, registerFields} from './actions.js';
import {C, cm, displayName, failure, legalTarget, openSite, refreshAccount, signedInAs} from './community.js';
import {$, esc, toast} from './dom.js';
import {registerTexts, t} from './i18n.js';
import {ICON} from './icons.js';
import {announce} from './live.js';
import {closeModal, openModal, registerModal, updateModal} from './modal.js';
import {PHONE_COUNTRIES} from './phone-countries.js';
import {S} from './state.js';

registerTexts({
  zh: {
    sign_in: '登录',
    back: '返回',
    login_title: '登录玩法社区',
    login_hero1: '点赞、收藏、评论你喜欢的玩法',
    login_hero2: '未注册的手机号或邮箱，验证后自动创建账号。',
    login_same: (host) => `与玩法社区网站 ${host} 使用同一个账号。`,
    by_email: '邮箱登录',
    by_phone: '手机号登录',
    ch_phone: '手机号',
    ch_email: '邮箱',
    ph_phone: '请输入手机号',
    sms_code: '短信验证码',
    email_code: '邮箱验证码',
    ph_code: '6 位验证码',
    send_code: '获取验证码',
    sending: '发送中…',
    code_sent: '验证码已发送',
    bad_phone: '请输入有效手机号，或包含国际区号的完整号码。',
    bad_email: '请输入有效的邮箱地址。',
    bad_code: '请输入 6 位验证码。',
    must_agree: '请先阅读并勾选同意用户服务协议和用户隐私协议。',
    agree_pre: '我已阅读并同意',
    terms: '用户服务协议',
    and: '和',
    privacy: '用户隐私协议',
    agree_post: '',
    cc_title: '选择国家或地区',
    cc_search: '搜索国家、地区或区号',
    cc_none: '没有匹配的国家或地区',
    submit_login: '登录',
    welcome_back: (name) => `欢迎回来，${name}`,
    need_login: '请先登录',
  },
  en: {
    sign_in: 'Sign in',
    back: 'Back',
    login_title: 'Sign in to the community',
    login_hero1: 'Like, save and comment on the apps you love',
    login_hero2: 'New here? Your account is made when you first sign in.',
    login_same: (host) => `The same account as on the community website ${host}.`,
    by_email: 'Sign in with email',
    by_phone: 'Sign in with mobile',
    ch_phone: 'Mobile',
    ch_email: 'Email',
    ph_phone: 'Mobile number',
    sms_code: 'Text message code',
    email_code: 'Email code',
    ph_code: '6-digit code',
    send_code: 'Send code',
    sending: 'Sending…',
    code_sent: 'Code sent',
    bad_phone: 'Enter a valid mobile number, or the full number with its country code.',
    bad_email: 'Enter a valid email address.',
    bad_code: 'Enter the 6-digit code.',
    must_agree: 'Please read and agree to the Terms of Service and Privacy Policy first.',
    agree_pre: 'I have read and agree to the',
    terms: 'Terms of Service',
    and: 'and',
    privacy: 'Privacy Policy',
    agree_post: '',
    cc_title: 'Choose a country or region',
    cc_search: 'Search by name or code',
    cc_none: 'No match',
    submit_login: 'Sign in',
    welcome_back: (name) => `Welcome back, ${name}`,
    need_login: 'Please sign in first',
  },
});

const CODE_COOLDOWN_S = 60;

const E164 = /^\+[1-9]\d{6,14}$/;

const CN_MOBILE = /^1[3-9]\d{9}$/;

function countryOf(iso) {
  return PHONE_COUNTRIES.find((c) => c[0] === iso) || PHONE_COUNTRIES[0];
}

// A typed mobile number in E.164 form, or null when it cannot be one. A
// number typed with its own "+" or "00" wins over the chosen country.
export function normalizePhone(text, iso) {
  const typed = String(text || '').trim();
  if (!/^[+\d\s().-]{1,80}$/.test(typed)) return null;
  let n = typed.replace(/[\s().-]/g, '');
  if (n.startsWith('00')) n = '+' + n.slice(2);
  if (/^\+86/.test(n)) return CN_MOBILE.test(n.slice(3)) ? n : null;
  const cn = iso === 'CN' && /^(?:86)?(1[3-9]\d{9})$/.exec(n);
  if (cn) return '+86' + cn[1];
  if (n.startsWith('+')) return E164.test(n) ? n : null;
  if (iso === 'CN') return null;
  const local = n.replace(/^0+/, '');
  if (local.length < 4 || !/^\d+$/.test(local)) return null;
  const full = '+' + countryOf(iso)[1] + local;
  return E164.test(full) ? full : null;
}

export function validEmail(text) {
  const s = String(text || '');
  const at = s.split('@');
  return at.length === 2 && at[0] !== '' && at[1] !== '' && !/\s/.test(s) && at[1].includes('.');
}

// Text as the country search compares it: no accents, lower case.
export function fold(s) {
  return String(s || '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

let regionNames = null;

// A region's name in English, from the browser's own region names.
export function englishName(iso) {
  if (regionNames === null) {
    try {
      regionNames = new Intl.DisplayNames(['en'], {type: 'region'});
    } catch {
      regionNames = false;
    }
  }
  try {
    return (regionNames && regionNames.of(iso)) || iso;
  } catch {
    return iso;
  }
}

export function countryName(row, lang = S.lang) {
  return lang === 'en' ? englishName(row[0]) : row[2];
}

// The picker's list: [{letter, rows}], the pinned regions first under the
// letter ''. In English the others are sorted and grouped by their English
// names. A search gives one group of the regions it matches, in that order.
export function countryGroups(search = '', lang = S.lang) {
  const pinned = PHONE_COUNTRIES.filter((r) => !r[3]);
  let rest = PHONE_COUNTRIES.filter((r) => r[3]);
  let letterOf = (r) => r[3];
  if (lang === 'en') {
    const key = (r) => fold(englishName(r[0]));
    rest = [...rest].sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0));
    letterOf = (r) => key(r).charAt(0).toUpperCase();
  }
  const q = fold(String(search || '').trim().replace(/^\+/, ''));
  if (q) {
    const hits = [...pinned, ...rest].filter(
        (r) => fold(countryName(r, lang)).includes(q) || fold(r[2]).includes(q) || r[0].toLowerCase() === q ||
            r[1].startsWith(q));
    return hits.length ? [{letter: '', rows: hits}] : [];
  }
  const groups = [{letter: '', rows: pinned}];
  for (const r of rest) {
    const letter = letterOf(r);
    if (groups[groups.length - 1].letter !== letter) groups.push({letter, rows: []});
    groups[groups.length - 1].rows.push(r);
  }
  return groups;
}

// ---------------------------------------------------------------------------
// The dialog

function freshDialog(keep = {}) {
  return {
    channel: keep.channel || 'phone',
    iso: keep.iso || 'CN',
    busy: false,
    sending: false,
    error: '',
    form: {phone: '', email: '', code: '', terms: false},
    cooldown: 0,
    picker: false,
    search: '',
  };
}

// The dialog's state: what is typed, chosen and under way.
let dlg = freshDialog();

// True when signed in; otherwise says so and opens the sign-in dialog.
export function needAccount() {
  if (C.user) return true;
  toast(t('need_login'));
  openLogin();
  return false;
}

export function openLogin() {
  dlg.error = '';
  openModal('account');
}

function siteHost() {
  try {
    return new URL(S.server.origin).host;
  } catch {
    return '';
  }
}

function loginTarget() {
  const d = dlg;
  if (d.channel === 'email') {
    const email = d.form.email.trim();
    return validEmail(email) ? {email} : null;
  }
  const phone = normalizePhone(d.form.phone, d.iso);
  return phone ? {phone} : null;
}

// The picker's list items for the current search.
function countryItems() {
  const d = dlg;
  const groups = countryGroups(d.search);
  if (!groups.length) return `<li class="cc-none" id="cc-none">${esc(t('cc_none'))}</li>`;
  const item = (r) => {
    const chosen = r[0] === d.iso;
    return `<li><button class="cc-row${chosen ? ' chosen' : ''}" data-action="pick-country" data-key="${esc(r[0])}"` +
        `${chosen ? ' aria-current="true"' : ''}><span class="cc-name">${esc(countryName(r))}</span>` +
        `<span class="cc-code mono">+${esc(r[1])}</span></button></li>`;
  };
  return groups
      .map(
          (g) => (g.letter ? `<li class="cc-letter" aria-hidden="true">${esc(g.letter)}</li>` : '') +
              g.rows.map(item).join(''))
      .join('');
}

function pickerBody() {
  return `<div class="cc-picker" id="cc-picker">` +
      `<div class="cc-head"><button class="btn ghost small" data-action="close-picker" id="cc-back">${ICON.left}<span>${
             esc(t('back'))}</span></button><h3 id="cc-title">${esc(t('cc_title'))}</h3></div>` +
      `<div class="search cc-search">${ICON.search}<input id="cc-search" type="search" autocomplete="off" ` +
      `aria-label="${esc(t('cc_search'))}" placeholder="${esc(t('cc_search'))}" aria-controls="cc-list"></div>` +
      `<ul class="cc-list" id="cc-list" aria-labelledby="cc-title">${countryItems()}</ul></div>`;
}

// The dialog's markup leaves out what is typed and the send button's count:
// drawn() puts them in, so that typing and the countdown redraw nothing.
export function accountBody() {
  const d = dlg;
  if (d.picker) return pickerBody();
  const phone = d.channel === 'phone';
  const country = countryOf(d.iso);
  const channel = (key, label) =>
      `<button class="seg${d.channel === key ? ' active' : ''}" data-action="login-channel" ` +
      `data-key="${key}" id="login-ch-${key}" aria-pressed="${d.channel === key}" title="${
          esc(t(key === 'phone' ? 'by_phone' : 'by_email'))}">${esc(t(label))}</button>`;
  const target = phone ?
      `<div class="login-row"><button class="btn cc-btn" data-action="open-picker" id="login-country" ` +
          `aria-label="${esc(t('cc_title'))}: ${esc(countryName(country))} +${esc(country[1])}">+${
              esc(country[1])}</button>` +
          `<input class="field" id="login-phone" type="tel" autocomplete="tel" inputmode="tel" maxlength="80" ` +
          `aria-label="${esc(t('ch_phone'))}" placeholder="${esc(t('ph_phone'))}"></div>` :
      `<input class="field" id="login-email" type="email" autocomplete="email" maxlength="254" ` +
          `aria-label="${esc(t('ch_email'))}" placeholder="name@example.com">`;
  const error = d.error ? `<p class="notice red login-error" id="login-error" role="alert">${esc(d.error)}</p>` : '';
  const host = siteHost();
  return `<div class="login" id="login">` +
      `<p class="login-hero">${esc(t('login_hero1'))}</p><p class="muted login-sub">${esc(t('login_hero2'))}` +
      (host ? ` ${esc(t('login_same', host))}` : '') + `</p>` +
      `<div class="segs">${channel('phone', 'ch_phone')}${channel('email', 'ch_email')}</div>` + target +
      `<div class="login-row"><input class="field" id="login-code" type="text" inputmode="numeric" ` +
      `autocomplete="one-time-code" maxlength="6" aria-label="${esc(t(phone ? 'sms_code' : 'email_code'))}" ` +
      `placeholder="${esc(t('ph_code'))}">` +
      `<button class="btn send-code" data-action="send-code" id="login-send"></button></div>` + error +
      `<button class="btn primary wide" data-action="submit-login" id="login-submit"${
             d.busy ? ' aria-busy="true"' : ''}>${esc(t('submit_login'))}</button>` +
      `<div class="agree login-terms"><input type="checkbox" id="login-terms" aria-labelledby="login-terms-text">` +
      `<span id="login-terms-text"><label for="login-terms">${esc(t('agree_pre'))}</label> ` +
      `<button class="link" data-action="open-legal" data-key="terms" id="login-terms-link">${
             esc(t('terms'))}</button> ${esc(t('and'))} ` +
      `<button class="link" data-action="open-legal" data-key="privacy" id="login-privacy-link">${
             esc(t('privacy'))}</button>${esc(t('agree_post'))}</span></div></div>`;
}

function sendLabel() {
  const d = dlg;
  if (d.sending) return t('sending');
  if (d.cooldown > 0) return `${d.cooldown} s`;
  return t('send_code');
}

// Puts the typed values and the send button's state into the drawn dialog.
function fillDialog(root) {
  const d = dlg;
  const set = (id, value) => {
    const el = $('#' + id, root);
    if (!el) return;
    if (el.type === 'checkbox') {
      if (el.checked !== value) el.checked = value;
    } else if (el.value !== value) {
      el.value = value;
    }
  };
  set('login-phone', d.form.phone);
  set('login-email', d.form.email);
  set('login-code', d.form.code);
  set('login-terms', d.form.terms);
  set('cc-search', d.search);
  const send = $('#login-send', root);
  if (send) {
    send.textContent = sendLabel();
    send.disabled = d.sending || d.cooldown > 0;
  }
}

function drawDialog() {
  if (S.modal !== 'account') return;
  updateModal();
  fillDialog($('#modal-root'));
}

let cooldownTimer = null;

function stopCooldown() {
  clearInterval(cooldownTimer);
  cooldownTimer = null;
}

function startCooldown() {
  dlg.cooldown = CODE_COOLDOWN_S;
  stopCooldown();
  cooldownTimer = setInterval(() => {
    dlg.cooldown = Math.max(0, dlg.cooldown - 1);
    if (dlg.cooldown === 0) stopCooldown();
    const root = $('#modal-root');
    if (root && S.modal === 'account') fillDialog(root);
  }, 1000);
}

function dialogError(message) {
  dlg.error = message;
  drawDialog();
  if (message) announce.alert(message);
}

function locale() {
  return S.lang === 'en' ? 'en' : 'zh';
}

async function sendCode() {
  const d = dlg;
  if (d.sending || d.cooldown > 0) return;
  const target = loginTarget();
  if (!target) {
    dialogError(t(d.channel === 'email' ? 'bad_email' : 'bad_phone'));
    return;
  }
  d.sending = true;
  d.error = '';
  drawDialog();
  try {
    const data = await cm(
        'POST', '/api/auth/code-login/verification-code/request', {...target, channel: d.channel, locale: locale()});
    d.sending = false;
    toast(typeof data.message === 'string' && data.message ? data.message : t('code_sent'));
    startCooldown();
    drawDialog();
    const code = $('#login-code');
    if (code) code.focus();
  } catch (e) {
    d.sending = false;
    dialogError(failure(e));
    // The button was off while sending and lost the focus; it is back on now.
    const dialog = $('#dialog-account');
    const send = $('#login-send');
    if (dialog && send && !dialog.contains(document.activeElement)) send.focus();
  }
}

async function submitLogin() {
  const d = dlg;
  if (d.busy) return;
  const target = loginTarget();
  let problem = null;
  if (!target)
    problem = d.channel === 'email' ? 'bad_email' : 'bad_phone';
  else if (!/^\d{6}$/.test(d.form.code.trim()))
    problem = 'bad_code';
  else if (!d.form.terms)
    problem = 'must_agree';
  if (problem) {
    dialogError(t(problem));
    return;
  }
  d.busy = true;
  d.error = '';
  drawDialog();
  let data;
  try {
    data = await cm('POST', '/api/auth/code-login', {
      ...target,
      channel: d.channel,
      verification_code: d.form.code.trim(),
      terms_accepted: true,
      locale: locale(),
    });
  } catch (e) {
    d.busy = false;
    dialogError(failure(e));
    return;
  }
  signedInAs(data.user || C.user || null);
  stopCooldown();
  dlg = freshDialog({channel: d.channel, iso: d.iso});
  closeModal();
  toast(t('welcome_back', displayName(C.user)));
  await refreshAccount();
}

function closePicker() {
  dlg.picker = false;
  dlg.search = '';
  drawDialog();
  const btn = $('#login-country');
  if (btn) btn.focus();
}

// Enter signs in from any field; in the picker Escape goes back to the form
// and the arrow keys walk the list.
function dialogKeys(ev) {
  const d = dlg;
  const el = ev.target;
  if (d.picker) {
    if (ev.key === 'Escape') {
      ev.stopPropagation();
      closePicker();
      return;
    }
    if (ev.key !== 'ArrowDown' && ev.key !== 'ArrowUp') return;
    const rows = [...document.querySelectorAll('#cc-list .cc-row')];
    if (!rows.length) return;
    const i = rows.indexOf(el);
    let to;
    if (el && el.id === 'cc-search')
      to = ev.key === 'ArrowDown' ? 0 : -1;
    else if (i >= 0)
      to = i + (ev.key === 'ArrowDown' ? 1 : -1);
    else
      return;
    ev.preventDefault();
    if (to < 0)
      $('#cc-search').focus();
    else
      rows[Math.min(to, rows.length - 1)].focus();
    return;
  }
  if (ev.key === 'Enter' && el && el.tagName === 'INPUT') {
    ev.preventDefault();
    submitLogin();
  }
}

registerModal('account', {
  title: () => t('login_title'),
  body: accountBody,
  keepUnchanged: true,
  drawn(root) {
    fillDialog(root);
    const dialog = $('#dialog-account', root);
    if (dialog) dialog.onkeydown = dialogKeys;
  },
  closing() {
    dlg.picker = false;
    dlg.search = '';
    dlg.error = '';
  },
});

registerFields('input', {
  '#login-phone'(el) {
    dlg.form.phone = el.value;
  },
  '#login-email'(el) {
    dlg.form.email = el.value;
  },
  '#login-code'(el) {
    dlg.form.code = el.value;
  },
  '#cc-search'(el) {
    dlg.search = el.value;
    // Only the list follows the search: the field keeps its focus and caret.
    const list = $('#cc-list');
    if (list) list.innerHTML = countryItems();
  },
});

registerFields('change', {
  '#login-terms'(el) {
    dlg.form.terms = el.checked;
  },
});

registerActions({
  'open-login'() {
    openLogin();
  },
  'login-channel'(el) {
    const d = dlg;
    if (d.channel === el.dataset.key) return;
    d.channel = el.dataset.key;
    d.error = '';
    d.form = {phone: '', email: '', code: '', terms: d.form.terms};
    drawDialog();
  },
  'open-picker'() {
    dlg.picker = true;
    dlg.search = '';
    drawDialog();
    const field = $('#cc-search');
    if (field) field.focus();
  },
  'close-picker'() {
    closePicker();
  },
  'pick-country'(el) {
    dlg.iso = el.dataset.key;
    closePicker();
  },
  'send-code'() {
    sendCode();
  },
  'submit-login'() {
    submitLogin();
  },
  'open-legal'(el) {
    return openSite(legalTarget(el.dataset.key));
  },
});
