// The community features of a signed-in user: the sign-in dialog (a one-time
// code by text message or e-mail), the account chip of the top bar, likes,
// saves and views on a play's page, its comments, and the "Me" page with the
// user's messages and lists. Every call goes through the program's relay
// (/api/community), which keeps the site session: the page never sees it.

import {registerActions, registerFields} from '../lib/actions.js';
import {api, ApiError} from '../lib/api.js';
import {$, esc, media, toast} from '../lib/dom.js';
import {keepFocus} from '../lib/focus.js';
import {fmtNum} from '../lib/format.js';
import {registerTopItem, render, renderTopRight} from '../lib/frame.js';
import {errText, pick, registerTexts, t} from '../lib/i18n.js';
import {ICON} from '../lib/icons.js';
import {announce} from '../lib/live.js';
import {closeModal, openModal, registerModal, renderModal, updateModal} from '../lib/modal.js';
import {PHONE_COUNTRIES} from '../lib/phone-countries.js';
import {registerPage} from '../lib/router.js';
import {on, S} from '../lib/state.js';

registerTexts({
  zh: {
    nav_me: '我的',
    sign_in: '登录',
    sign_out: '退出登录',
    signed_in: '已登录',
    signed_out: '已退出登录',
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
    like: '喜欢',
    liked: '已喜欢',
    fav: '收藏',
    faved: '已收藏',
    tab_comments: '评论',
    comments_empty: '还没有评论，来写第一条吧。',
    comments_loading: '正在加载评论…',
    comments_failed: '评论加载失败。',
    c_review: '评价',
    c_suggestion: '建议',
    c_ph: '说说你的使用感受…',
    c_send: '发布',
    c_sending: '发布中…',
    c_rating: '评分',
    c_need_rating: '请选择 1–5 星',
    c_need_body: '请写点内容',
    c_posted: '已发布',
    c_pending_note: '已提交，审核通过后公开显示。',
    c_pending: '审核中',
    c_reply: '回复',
    c_replying: (name) => `回复 ${name}`,
    c_cancel: '取消',
    c_delete: '删除',
    c_deleted: '已删除',
    c_author: '作者',
    c_confirm_delete: '确定删除这条评论吗？',
    c_login_to_comment: '登录后参与评论。',
    c_avg: (avg, n) => `${avg} 分 · ${n} 人评分`,
    me_title: '我的',
    me_loading: '正在加载…',
    me_signin_title: '登录玩法社区账号',
    me_signin_lead: '登录后可以查看消息、投稿、收藏、喜欢和刷入记录。',
    followers: (n) => `${n} 位关注者`,
    me_profile: '编辑资料',
    me_messages: '消息',
    me_mine: '我的投稿',
    me_fav: '我的收藏',
    me_likes: '我喜欢的',
    me_history: '刷入记录',
    me_account: '账号设置',
    me_account_sub: '在社区网站管理账号、密码和绑定。',
    me_settings_sub: '玩法库目录、语言和版本。',
    terms_title: '用户服务协议',
    privacy_title: '用户隐私协议',
    me_empty: '这里还没有内容。',
    me_unavailable: '已下架',
    has_update: '有新版本',
    loading: '加载中…',
    msg_read_all: '全部标为已读',
    msg_system: '系统消息',
    mine_note: '投稿和修改玩法请到社区网站的创作者中心。',
    creator_center: '创作者中心',
  },
  en: {
    nav_me: 'Me',
    sign_in: 'Sign in',
    sign_out: 'Sign out',
    signed_in: 'Signed in',
    signed_out: 'Signed out',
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
    like: 'Like',
    liked: 'Liked',
    fav: 'Save',
    faved: 'Saved',
    tab_comments: 'Comments',
    comments_empty: 'No comments yet. Be the first.',
    comments_loading: 'Loading comments…',
    comments_failed: 'The comments could not be loaded.',
    c_review: 'Review',
    c_suggestion: 'Suggestion',
    c_ph: 'Share what you think…',
    c_send: 'Post',
    c_sending: 'Posting…',
    c_rating: 'Rating',
    c_need_rating: 'Choose 1–5 stars',
    c_need_body: 'Please write something',
    c_posted: 'Posted',
    c_pending_note: 'Sent. It will show once it is approved.',
    c_pending: 'In review',
    c_reply: 'Reply',
    c_replying: (name) => `Replying to ${name}`,
    c_cancel: 'Cancel',
    c_delete: 'Delete',
    c_deleted: 'Deleted',
    c_author: 'Author',
    c_confirm_delete: 'Delete this comment?',
    c_login_to_comment: 'Sign in to join the conversation.',
    c_avg: (avg, n) => `${avg} · ${n} ${n === 1 ? 'rating' : 'ratings'}`,
    me_title: 'Me',
    me_loading: 'Loading…',
    me_signin_title: 'Sign in to your community account',
    me_signin_lead: 'Sign in to see your messages, submissions, saved and liked apps and install history.',
    followers: (n) => `${n} ${n === 1 ? 'follower' : 'followers'}`,
    me_profile: 'Edit profile',
    me_messages: 'Messages',
    me_mine: 'My submissions',
    me_fav: 'Saved apps',
    me_likes: 'Liked apps',
    me_history: 'Install history',
    me_account: 'Account settings',
    me_account_sub: 'Manage your account on the community website.',
    me_settings_sub: 'Library folder, language and version.',
    terms_title: 'Terms of Service',
    privacy_title: 'Privacy Policy',
    me_empty: 'Nothing here yet.',
    me_unavailable: 'Removed',
    has_update: 'New version available',
    loading: 'Loading…',
    msg_read_all: 'Mark all as read',
    msg_system: 'System message',
    mine_note: 'Submit and edit your apps in the creator center on the community website.',
    creator_center: 'Creator center',
  },
});

// A submitted play's status in words.
const STATUS_WORDS = {
  zh: {
    pending: '审核中',
    approved: '已通过',
    published: '已发布',
    rejected: '未通过',
    draft: '草稿',
    withdrawn: '已撤回',
  },
  en: {
    pending: 'In review',
    approved: 'Approved',
    published: 'Published',
    rejected: 'Not approved',
    draft: 'Draft',
    withdrawn: 'Withdrawn',
  },
};

export function statusWord(status, lang = S.lang) {
  const words = STATUS_WORDS[lang] || STATUS_WORDS.zh;
  return words[status] || String(status || '');
}

// ---------------------------------------------------------------------------
// Rules without a page: numbers, addresses, the country list, the composer

const CODE_COOLDOWN_S = 60;
const COMMENT_MAX = 2000;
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

// What stops a comment from being posted: a text key, or null.
export function composerProblem(composer) {
  if (!String(composer.body || '').trim()) return 'c_need_body';
  if (!composer.replyTo && composer.kind === 'review' && !(composer.rating >= 1 && composer.rating <= 5))
    return 'c_need_rating';
  return null;
}

// The request body of a comment that passed composerProblem.
export function commentRequest(composer) {
  const reply = !!composer.replyTo;
  const body = {body: String(composer.body).trim(), kind: reply ? 'suggestion' : composer.kind};
  if (reply) body.parentCommentId = composer.replyTo.id;
  if (!reply && composer.kind === 'review') body.rating = composer.rating;
  return body;
}

export function displayName(user) {
  if (!user) return '';
  return user.name || user.email || user.maskedPhone || '';
}

// The site's pictures come with or without their origin.
export function siteUrl(url, origin = S.server && S.server.origin) {
  if (!url) return '';
  if (/^https?:\/\//i.test(url)) return url;
  return (origin || '') + (String(url).startsWith('/') ? '' : '/') + url;
}

export function playKind(p) {
  return p.source === 'official' || p.official ? 'official' : 'community';
}

// The entries of a list answer, whichever key the list uses.
export function listItems(data) {
  for (const key of ['items', 'notifications', 'submissions', 'history']) {
    if (data && Array.isArray(data[key])) return data[key];
  }
  return [];
}

// A site text: plain, or {zh, en}.
function textOf(v) {
  return typeof v === 'string' ? v : pick(v);
}

function localDate(s) {
  const d = new Date(s);
  if (!s || Number.isNaN(d.getTime())) return '';
  return d.toLocaleDateString(S.lang === 'en' ? 'en-US' : 'zh-CN');
}

// ---------------------------------------------------------------------------
// State and the relay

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

function freshComposer() {
  return {kind: 'review', rating: 0, body: '', replyTo: null, busy: false, error: ''};
}

export const C = {
  user: undefined,  // undefined: not yet known; null: signed out
  dlg: freshDialog(),
  unread: undefined,
  eng: {},       // slug -> {hearts, favorites, liked, saved, busy}
  comments: {},  // slug -> {items, summary, loading, error}
  composer: freshComposer(),
  confirming: null,  // the comment whose deletion is being asked about
  me: {tab: null, items: null, loading: false, error: ''},
};

// One call of the community site through the relay. A failed call rejects
// with the site's own message and keeps the status; a 401 means the site
// no longer knows the user.
export async function cm(method, path, body, query) {
  const relay = await api('community', {method, path, query: query || '', body: body === undefined ? null : body});
  const status = (relay && relay.status) || 0;
  const data = relay && relay.data;
  if (status >= 400) {
    if (status === 401) forgetUser();
    const said = data && (data.detail || data.error || (typeof data.message === 'string' ? data.message : ''));
    const message = said || (status === 429 ? t('err_rate_limited') : t('err_other'));
    throw new ApiError(message, undefined, status);
  }
  return data || {};
}

// What a failed call says: the advice for the program's own error codes
// (the relay unreachable, say), else the site's message.
function failure(e, fallback = 'err_other') {
  return errText(e && e.code, (e && e.message) || t(fallback));
}

function openPlay() {
  return S.route.name === 'play' && S.route.slug ? S.bySlug.get(S.route.slug) : null;
}

// Redraws what shows community state: the top bar, the "Me" page, the
// play's dialog or the sign-in dialog.
function redraw() {
  if (!S.server) return;
  if (S.route.name === 'me') {
    render();
    return;
  }
  renderTopRight();
  if (S.modal === 'account')
    updateModal();
  else if (!S.modal && S.route.name === 'play')
    renderModal();
}

// What belonged to the signed-in user goes with them.
function dropUserData() {
  C.eng = {};
  C.comments = {};
  C.me = {tab: null, items: null, loading: false, error: ''};
  C.unread = undefined;
  C.confirming = null;
}

function forgetUser() {
  if (C.user === null) return;
  C.user = null;
  dropUserData();
  redraw();
}

// ---------------------------------------------------------------------------
// The account

export async function refreshAccount() {
  try {
    const data = await cm('GET', '/api/me');
    C.user = data.user || null;
  } catch {
    // Unknown stays unknown no longer; a known user is kept through a failure.
    if (C.user === undefined) C.user = null;
  }
  if (C.user && C.unread === undefined) loadUnread();
  // A list page drawn before the account was known asks for its list now.
  const route = S.route;
  if (C.user && route.name === 'me' && route.list && C.me.tab !== route.list) loadList(route.list);
  redraw();
}

async function loadUnread() {
  try {
    const data = await cm('GET', '/api/me/notifications', undefined, 'category=all&status=unread&limit=30');
    C.unread = typeof data.unreadCount === 'number' ? data.unreadCount :
        Array.isArray(data.notifications)           ? data.notifications.length :
                                                      0;
  } catch {
    C.unread = 0;
  }
  redraw();
}

// True when signed in; otherwise says so and opens the sign-in dialog.
function needAccount() {
  if (C.user) return true;
  toast(t('need_login'));
  openLogin();
  return false;
}

function openLogin() {
  C.dlg.error = '';
  openModal('account');
}

export async function signOut() {
  try {
    await cm('POST', '/api/auth/logout', {});
  } catch {
    // Signed out here whatever the site says.
  }
  C.user = null;
  dropUserData();
  toast(t('signed_out'));
  const p = openPlay();
  if (p) loadEngagement(p);
  redraw();
}

function avatar(user, cls = 'avatar') {
  const url = user && siteUrl(user.avatarUrl || '');
  if (url) return `<img class="${cls}" src="${esc(url)}" alt="">`;
  // A masked number starts with "+": its first digit says more.
  const first = (Array.from(displayName(user)).find((ch) => /[\p{L}\p{N}]/u.test(ch)) || '?').toUpperCase();
  return `<span class="${cls} letter" aria-hidden="true">${esc(first)}</span>`;
}

// The top bar: nothing while unknown, a sign-in button, or the chip.
export function accountButton() {
  if (C.user === undefined) return '';
  if (!C.user) {
    return `<button class="btn small" data-action="open-login" id="account-signin">${esc(t('sign_in'))}</button>`;
  }
  const unread = C.unread > 0 ? `<span class="count-badge" aria-hidden="true">${fmtNum(C.unread)}</span>` : '';
  return `<a class="account-chip" href="#/me" id="account-chip" title="${esc(t('nav_me'))}">${
             avatar(C.user, 'avatar small')}` +
      `<span class="account-name">${esc(displayName(C.user))}</span>${unread}</a>`;
}

registerTopItem('account', 20, accountButton);

// The account is asked for with the first state document, when the page has started.
on('state', (st, prev) => {
  if (!prev) refreshAccount();
});

function openSite(target) {
  return api('open-site', {target});
}

function legalTarget(kind) {
  return S.lang === 'en' ? kind + '-en' : kind;
}

// ---------------------------------------------------------------------------
// The sign-in dialog

function siteHost() {
  try {
    return new URL(S.server.origin).host;
  } catch {
    return '';
  }
}

function loginTarget() {
  const d = C.dlg;
  if (d.channel === 'email') {
    const email = d.form.email.trim();
    return validEmail(email) ? {email} : null;
  }
  const phone = normalizePhone(d.form.phone, d.iso);
  return phone ? {phone} : null;
}

// The picker's list items for the current search.
function countryItems() {
  const d = C.dlg;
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
  const d = C.dlg;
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
  const d = C.dlg;
  if (d.sending) return t('sending');
  if (d.cooldown > 0) return `${d.cooldown} s`;
  return t('send_code');
}

// Puts the typed values and the send button's state into the drawn dialog.
function fillDialog(root) {
  const d = C.dlg;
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
  C.dlg.cooldown = CODE_COOLDOWN_S;
  stopCooldown();
  cooldownTimer = setInterval(() => {
    C.dlg.cooldown = Math.max(0, C.dlg.cooldown - 1);
    if (C.dlg.cooldown === 0) stopCooldown();
    const root = $('#modal-root');
    if (root && S.modal === 'account') fillDialog(root);
  }, 1000);
}

function dialogError(message) {
  C.dlg.error = message;
  drawDialog();
  if (message) announce.alert(message);
}

function locale() {
  return S.lang === 'en' ? 'en' : 'zh';
}

async function sendCode() {
  const d = C.dlg;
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
  const d = C.dlg;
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
  C.user = data.user || C.user || null;
  dropUserData();
  stopCooldown();
  C.dlg = freshDialog({channel: d.channel, iso: d.iso});
  closeModal();
  toast(t('welcome_back', displayName(C.user)));
  const p = openPlay();
  if (p) loadEngagement(p);
  await refreshAccount();
}

function closePicker() {
  C.dlg.picker = false;
  C.dlg.search = '';
  drawDialog();
  const btn = $('#login-country');
  if (btn) btn.focus();
}

// Enter signs in from any field; in the picker Escape goes back to the form
// and the arrow keys walk the list.
function dialogKeys(ev) {
  const d = C.dlg;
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
    C.dlg.picker = false;
    C.dlg.search = '';
    C.dlg.error = '';
  },
});

registerFields('input', {
  '#login-phone'(el) {
    C.dlg.form.phone = el.value;
  },
  '#login-email'(el) {
    C.dlg.form.email = el.value;
  },
  '#login-code'(el) {
    C.dlg.form.code = el.value;
  },
  '#cc-search'(el) {
    C.dlg.search = el.value;
    // Only the list follows the search: the field keeps its focus and caret.
    const list = $('#cc-list');
    if (list) list.innerHTML = countryItems();
  },
});

registerFields('change', {
  '#login-terms'(el) {
    C.dlg.form.terms = el.checked;
  },
});

registerActions({
  'open-login'() {
    openLogin();
  },
  'login-channel'(el) {
    const d = C.dlg;
    if (d.channel === el.dataset.key) return;
    d.channel = el.dataset.key;
    d.error = '';
    d.form = {phone: '', email: '', code: '', terms: d.form.terms};
    drawDialog();
  },
  'open-picker'() {
    C.dlg.picker = true;
    C.dlg.search = '';
    drawDialog();
    const field = $('#cc-search');
    if (field) field.focus();
  },
  'close-picker'() {
    closePicker();
  },
  'pick-country'(el) {
    C.dlg.iso = el.dataset.key;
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
  'open-site'(el) {
    return openSite(el.dataset.key);
  },
  'sign-out'() {
    signOut();
  },
});

// ---------------------------------------------------------------------------
// Likes, saves and views of a play

function engOf(p) {
  if (!C.eng[p.slug]) {
    C.eng[p.slug] = {hearts: p.hearts || 0, favorites: p.favorites || 0, liked: false, saved: false, busy: false};
  }
  return C.eng[p.slug];
}

export function recordView(p) {
  cm('POST', `/api/engagement/${playKind(p)}/${p.slug}/view`, {}).catch(() => {});
}

export async function loadEngagement(p) {
  const e = engOf(p);
  const key = playKind(p) + ':' + p.slug;
  try {
    const data = await cm('GET', '/api/engagement', undefined, 'targets=' + encodeURIComponent(key));
    const mine = data.engagement && data.engagement[key];
    if (mine) {
      if (typeof mine.hearts === 'number') e.hearts = mine.hearts;
      e.liked = !!mine.liked;
    }
  } catch {
    // The catalogue's counts stay.
  }
  if (C.user) {
    try {
      const data = await cm('GET', '/api/me/follows/play/' + p.id);
      e.saved = !!data.saved;
      if (typeof data.count === 'number') e.favorites = data.count;
    } catch {
      // As above.
    }
  }
  redraw();
}

// The play page's four counters: likes and saves as buttons, the comments
// leading to their tab, and the downloads.
export function engagementButtons(p) {
  const e = engOf(p);
  const box = (cls, id, icon, label, count, attrs) => `<button class="eng-btn${cls}" id="${id}" ${attrs}>${icon}<span>${
      esc(label)}</span><b>${fmtNum(count)}</b></button>`;
  const busy = e.busy ? ' aria-busy="true"' : '';
  const n = commentCount(p);
  return `<div class="engage" id="engage">` +
      box(e.liked ? ' on' : '', 'eng-like', ICON.heart, t(e.liked ? 'liked' : 'like'), e.hearts,
          `data-action="like-play" data-slug="${esc(p.slug)}" aria-pressed="${e.liked}"${busy}`) +
      box(e.saved ? ' on' : '', 'eng-save', ICON.bookmark, t(e.saved ? 'faved' : 'fav'), e.favorites,
          `data-action="save-play" data-slug="${esc(p.slug)}" aria-pressed="${e.saved}"${busy}`) +
      box('', 'eng-comments', ICON.chat, t('comments'), n, `data-action="detail-tab" data-tab="comments"`) +
      `<span class="eng-stat" id="eng-downloads">${ICON.download}<span>${esc(t('downloads'))}</span><b>${
             fmtNum(p.downloads)}</b></span></div>`;
}

// Turns a flag the site keeps (a like, a save) on with PUT or off with
// DELETE, one request at a time, and takes the flag and the count from the
// answer: `from` is the answer's name for `item[count]`. A count the answer
// leaves out moves by one.
async function toggle(item, {flag, count, from = count, path}) {
  if (item.busy) return;
  item.busy = true;
  const want = !item[flag];
  try {
    const data = await cm(want ? 'PUT' : 'DELETE', path);
    item[flag] = typeof data[flag] === 'boolean' ? data[flag] : want;
    item[count] = typeof data[from] === 'number' ? data[from] : Math.max(0, (item[count] || 0) + (want ? 1 : -1));
  } finally {
    item.busy = false;
    redraw();
  }
}

function likePlay(p) {
  return toggle(engOf(p), {flag: 'liked', count: 'hearts', path: `/api/engagement/${playKind(p)}/${p.slug}/heart`});
}

function savePlay(p) {
  if (!needAccount()) return;
  return toggle(engOf(p), {flag: 'saved', count: 'favorites', from: 'count', path: '/api/me/follows/play/' + p.id});
}

on('play-opened', (p) => {
  C.composer = freshComposer();
  C.confirming = null;
  recordView(p);
  loadEngagement(p);
});

// ---------------------------------------------------------------------------
// Comments

function commentCount(p) {
  const c = C.comments[p.slug];
  if (c && c.summary && typeof c.summary.count === 'number') return c.summary.count;
  return p.comments || 0;
}

// The comments tab's label, with the count when there are any.
export function commentsTabLabel(p) {
  const n = commentCount(p);
  return n > 0 ? `${t('tab_comments')} ${fmtNum(n)}` : t('tab_comments');
}

export async function loadComments(slug, force = false) {
  const have = C.comments[slug];
  if (have && (have.loading || (!force && !have.error))) return;
  C.comments[slug] = {items: have ? have.items : null, summary: have ? have.summary : null, loading: true, error: ''};
  redraw();
  const entry = C.comments[slug];
  try {
    const data = await cm('GET', `/api/plays/${slug}/comments`, undefined, 'sort=default');
    entry.items = Array.isArray(data.comments) ? data.comments : [];
    entry.summary = data.summary || null;
  } catch (e) {
    if (e.status === 404) {
      entry.items = [];
    } else {
      entry.error = failure(e, 'comments_failed');
    }
  }
  entry.loading = false;
  redraw();
}

function stars(n) {
  const r = Math.max(0, Math.min(5, Math.round(Number(n) || 0)));
  return `<span class="stars" role="img" aria-label="${r}/5">${'★'.repeat(r)}<span class="off">${
                                                                            '★'.repeat(5 - r)}</span></span>`;
}

function authorName(c) {
  return (c.author && c.author.name) || c.authorName || '';
}

function commentItem(c, top) {
  const name = authorName(c);
  const tags = (c.isAuthor ? `<span class="chip green">${esc(t('c_author'))}</span>` : '') +
      (c.status === 'pending' ? `<span class="chip amber">${esc(t('c_pending'))}</span>` : '');
  const rating = c.kind === 'review' && c.rating ? stars(c.rating) : '';
  const id = esc(c.id);
  let acts = `<button class="c-act${c.liked ? ' on' : ''}" data-action="c-like" data-key="${id}" aria-pressed="${
  !!c.liked}" aria-label="${esc(t('like'))} ${esc(c.likes || 0)}">${ICON.heart}<span>${
      fmtNum(c.likes || 0)}</span></button>`;
  if (top) acts += `<button class="c-act" data-action="c-reply" data-key="${id}">${esc(t('c_reply'))}</button>`;
  if (c.canDelete) {
    if (String(C.confirming) === String(c.id)) {
      acts += `<span class="c-confirm" id="c-confirm-text-${id}">${esc(t('c_confirm_delete'))}</span>` +
          `<button class="c-act danger" data-action="c-delete-yes" data-key="${id}" aria-describedby="c-confirm-text-${
                  id}">${esc(t('c_delete'))}</button>` +
          `<button class="c-act" data-action="c-delete-no" data-key="${id}">${esc(t('c_cancel'))}</button>`;
    } else {
      acts += `<button class="c-act" data-action="c-delete" data-key="${id}">${esc(t('c_delete'))}</button>`;
    }
  }
  const replies = top && Array.isArray(c.replies) && c.replies.length ?
      `<ul class="replies">${c.replies.map((r) => commentItem(r, false)).join('')}</ul>` :
      '';
  return `<li class="comment" id="comment-${id}"><div class="comment-head">${
             avatar({name, avatarUrl: c.author && c.author.avatarUrl}, 'avatar small')}` +
      `<b class="comment-author">${esc(name)}</b>${tags}${rating}<span class="muted comment-date">${
             esc(localDate(c.createdAt))}</span></div>` +
      `<p class="comment-body">${esc(c.body)}</p><div class="comment-actions">${acts}</div>${replies}</li>`;
}

function composerBody() {
  if (!C.user) {
    return `<div class="composer signed-out" id="composer"><p class="muted">${esc(t('c_login_to_comment'))}</p>` +
        `<button class="btn small" data-action="open-login" id="c-signin">${esc(t('sign_in'))}</button></div>`;
  }
  const k = C.composer;
  let head;
  if (k.replyTo) {
    head = `<p class="replying" id="c-replying">${esc(t('c_replying', k.replyTo.name))} ` +
        `<button class="link" data-action="c-cancel-reply" id="c-cancel-reply">${esc(t('c_cancel'))}</button></p>`;
  } else {
    const kind = (key, label) =>
        `<button class="seg${k.kind === key ? ' active' : ''}" data-action="c-kind" data-key="${key}" id="c-kind-${
            key}" aria-pressed="${k.kind === key}">${esc(t(label))}</button>`;
    head = `<div class="composer-head"><div class="segs">${kind('review', 'c_review')}${
        kind('suggestion', 'c_suggestion')}</div>`;
    if (k.kind === 'review') {
      head += `<fieldset class="rating" id="c-rating"><legend class="sr-only">${esc(t('c_rating'))}</legend>` +
          [1, 2, 3, 4, 5]
              .map(
                  (n) => `<input type="radio" name="c-rating" id="c-rating-${n}" value="${n}"${
                             k.rating === n ? ' checked' : ''}>` +
                      `<label for="c-rating-${n}" class="${n <= k.rating ? 'on' : ''}">★<span class="sr-only"> ${
                             n}/5</span></label>`)
              .join('') +
          `</fieldset>`;
    }
    head += `</div>`;
  }
  const error = k.error ? `<p class="field-error" id="c-error" role="alert">${esc(t(k.error))}</p>` : '';
  return `<div class="composer" id="composer">${head}` +
      `<textarea class="field c-body" id="c-body" maxlength="${COMMENT_MAX}" rows="3" aria-label="${
             esc(k.replyTo ? t('c_replying', k.replyTo.name) : t('c_ph'))}" placeholder="${esc(t('c_ph'))}"${
             k.error ? ' aria-invalid="true" aria-describedby="c-error"' : ''}>${esc(k.body)}</textarea>` +
      error +
      `<div class="actions"><button class="btn primary small" data-action="c-post" id="c-post"${
             k.busy ? ' aria-busy="true"' : ''}>${esc(t(k.busy ? 'c_sending' : 'c_send'))}</button></div></div>`;
}

// The comments tab: the composer, the average rating and the comments with
// their replies.
export function commentsBody(slug) {
  const c = C.comments[slug];
  let list;
  if (!c || (c.loading && !c.items)) {
    list = `<p class="muted" role="status" id="comments-status">${esc(t('comments_loading'))}</p>`;
  } else if (c.error) {
    list = `<p class="notice red" id="comments-status">${esc(c.error)}</p>`;
  } else if (!c.items.length) {
    list = `<p class="muted" id="comments-status">${esc(t('comments_empty'))}</p>`;
  } else {
    list = `<ul class="comment-list" id="comment-list">${c.items.map((x) => commentItem(x, true)).join('')}</ul>`;
  }
  const s = c && c.summary;
  const avg = s && typeof s.averageRating === 'number' ?
      `<p class="c-summary" id="c-summary">${stars(s.averageRating)}<span>${
          esc(t('c_avg', s.averageRating.toFixed(1), s.ratings || 0))}</span></p>` :
      '';
  return `<div class="comments" id="comments">${composerBody()}${avg}${list}</div>`;
}

function findComment(slug, id) {
  const c = C.comments[slug];
  for (const top of (c && c.items) || []) {
    if (String(top.id) === String(id)) return top;
    for (const r of top.replies || []) {
      if (String(r.id) === String(id)) return r;
    }
  }
  return null;
}

function focusLater(selector) {
  const el = $(selector);
  if (el) el.focus();
}

async function postComment(slug) {
  const k = C.composer;
  if (k.busy) return;
  const problem = composerProblem(k);
  k.error = problem || '';
  if (problem) {
    redraw();
    announce.alert(t(problem));
    focusLater(problem === 'c_need_body' ? '#c-body' : '#c-rating-1');
    return;
  }
  k.busy = true;
  redraw();
  let data;
  try {
    data = await cm('POST', `/api/plays/${slug}/comments`, commentRequest(k));
  } catch (e) {
    k.busy = false;
    redraw();
    throw e;
  }
  C.composer = freshComposer();
  toast(t(data.comment && data.comment.status === 'pending' ? 'c_pending_note' : 'c_posted'));
  await loadComments(slug, true);
}

function likeComment(slug, id) {
  if (!needAccount()) return;
  const c = findComment(slug, id);
  if (c) return toggle(c, {flag: 'liked', count: 'likes', path: `/api/plays/${slug}/comments/${id}/like`});
}

async function deleteComment(slug, id) {
  C.confirming = null;
  try {
    await cm('DELETE', `/api/plays/${slug}/comments/${id}`);
  } catch (e) {
    redraw();
    throw e;
  }
  toast(t('c_deleted'));
  await loadComments(slug, true);
  focusLater('#c-body');
}

function openSlug() {
  const p = openPlay();
  return p ? p.slug : null;
}

registerFields('input', {
  '#c-body'(el) {
    C.composer.body = el.value;
  },
});

registerFields('change', {
  'input[name="c-rating"]'(el) {
    C.composer.rating = Number(el.value) || 0;
    if (C.composer.error === 'c_need_rating') C.composer.error = '';
    redraw();
  },
});

registerActions({
  'like-play'(el) {
    const p = S.bySlug.get(el.dataset.slug);
    if (p) return likePlay(p);
  },
  'save-play'(el) {
    const p = S.bySlug.get(el.dataset.slug);
    if (p) return savePlay(p);
  },
  'c-kind'(el) {
    C.composer.kind = el.dataset.key;
    C.composer.error = '';
    redraw();
  },
  'c-post'() {
    const slug = openSlug();
    if (slug) return postComment(slug);
  },
  'c-reply'(el) {
    const slug = openSlug();
    const c = slug && findComment(slug, el.dataset.key);
    if (!c || !needAccount()) return;
    C.composer.replyTo = {id: c.id, name: authorName(c)};
    C.composer.error = '';
    redraw();
    focusLater('#c-body');
  },
  'c-cancel-reply'() {
    C.composer.replyTo = null;
    redraw();
    focusLater('#c-body');
  },
  'c-like'(el) {
    const slug = openSlug();
    if (slug) return likeComment(slug, el.dataset.key);
  },
  'c-delete'(el) {
    C.confirming = el.dataset.key;
    redraw();
    focusLater(`[data-action="c-delete-yes"][data-key="${CSS.escape(el.dataset.key)}"]`);
  },
  'c-delete-no'(el) {
    C.confirming = null;
    redraw();
    focusLater(`[data-action="c-delete"][data-key="${CSS.escape(el.dataset.key)}"]`);
  },
  'c-delete-yes'(el) {
    const slug = openSlug();
    if (slug) return deleteComment(slug, el.dataset.key);
  },
});

// ---------------------------------------------------------------------------
// Install history

// After a successful install of a catalogue play, by cable or over Wi-Fi;
// silent when it fails.
export function recordInstall(slug) {
  const p = S.bySlug.get(slug);
  if (!C.user || !p) return;
  const fw = p.firmware || {};
  cm('POST', '/api/me/install-history/' + p.id, {revisionId: p.revisionId, firmwareSha256: fw.sha256 || ''})
      .catch(() => {});
}

on('task-done', (task) => {
  if (task.kind === 'flash' && task.slug) recordInstall(task.slug);
});
on('wireless-installed', recordInstall);

// ---------------------------------------------------------------------------
// The "Me" page and its lists

const LISTS = {
  messages: {text: 'me_messages', path: '/api/me/notifications', query: 'category=all&status=all&limit=30'},
  mine: {text: 'me_mine', path: '/api/me/submissions', query: ''},
  fav: {text: 'me_fav', path: '/api/me/follows', query: 'kind=play&page=1'},
  likes: {text: 'me_likes', path: '/api/me/likes', query: 'page=1'},
  history: {text: 'me_history', path: '/api/me/install-history', query: 'page=1'},
};

export async function loadList(list) {
  const spec = LISTS[list];
  if (!spec || !C.user) return;
  const me = {tab: list, items: null, loading: true, error: ''};
  C.me = me;
  redraw();
  try {
    me.items = listItems(await cm('GET', spec.path, undefined, spec.query));
  } catch (e) {
    me.error = failure(e);
  }
  me.loading = false;
  if (C.me === me) redraw();
}

function signInPanel() {
  return `<section class="panel me-signin" id="me-signin"><h2 class="panel-title">${esc(t('me_signin_title'))}</h2>` +
      `<p class="muted">${esc(t('me_signin_lead'))}</p><div class="actions start">` +
      `<button class="btn primary" data-action="open-login" id="me-signin-btn">${
             esc(t('sign_in'))}</button></div></section>`;
}

function accountCard() {
  if (C.user === undefined)
    return `<section class="panel" id="me-card"><p class="muted" role="status">${esc(t('me_loading'))}</p></section>`;
  if (!C.user) return signInPanel();
  const u = C.user;
  const contact = u.maskedPhone || u.email || '';
  return `<section class="panel me-card" id="me-card">${avatar(u, 'avatar large')}<div class="me-who">` +
      `<h2 class="me-name" id="me-name">${esc(displayName(u))}</h2>` +
      (contact && contact !== displayName(u) ? `<p class="muted" id="me-contact">${esc(contact)}</p>` : '') +
      `<p class="muted" id="me-followers">${esc(t('followers', fmtNum(u.followers || 0)))}</p></div>` +
      `<button class="btn ghost" data-action="open-site" data-key="account" id="me-profile">${
             esc(t('me_profile'))} ↗</button></section>`;
}

function row({href, action, key, id, title, sub, badge, go = ICON.right}) {
  const inner = `<span class="tool-row-text"><span class="tool-row-title">${esc(title)}</span>` +
      (sub ? `<span class="tool-row-sub">${esc(sub)}</span>` : '') + `</span>` +
      (badge ? `<span class="count-badge">${badge}</span>` : '') + `<span class="tool-row-go">${go}</span>`;
  if (href) return `<li><a class="tool-row" href="${esc(href)}" id="${id}">${inner}</a></li>`;
  return `<li><button class="tool-row" data-action="${action}"${key ? ` data-key="${esc(key)}"` : ''} id="${id}">${
      inner}</button></li>`;
}

function renderMeHome() {
  const signedIn = !!C.user;
  const lists = Object.entries(LISTS)
                    .map(([name, spec]) => {
                      const badge = name === 'messages' && C.unread > 0 ? esc(fmtNum(C.unread)) : '';
                      const id = 'me-row-' + name;
                      return signedIn ? row({href: '#/me/' + name, id, title: t(spec.text), badge}) :
                                        row({action: 'open-login', id, title: t(spec.text)});
                    })
                    .join('');
  const out = '<span aria-hidden="true">↗</span>';
  const settings =
      [
        signedIn && {
          action: 'open-site',
          key: 'account',
          id: 'me-row-account',
          title: t('me_account'),
          sub: t('me_account_sub'),
          go: out
        },
        {href: '#/settings', id: 'me-row-settings', title: t('nav_settings'), sub: t('me_settings_sub')},
        {action: 'open-legal', key: 'terms', id: 'me-row-terms', title: t('terms_title'), go: out},
        {action: 'open-legal', key: 'privacy', id: 'me-row-privacy', title: t('privacy_title'), go: out},
        signedIn && {action: 'sign-out', id: 'me-row-signout', title: t('sign_out')},
      ].filter(Boolean)
          .map(row)
          .join('');
  return `<div class="tool-page me-page" id="me-page"><h1 class="tool-title">${esc(t('me_title'))}</h1>${
             accountCard()}` +
      `<div class="me-sections"><section class="panel"><ul class="tool-rows" aria-label="${esc(t('me_title'))}">${
             lists}</ul></section>` +
      `<section class="panel"><ul class="tool-rows" aria-label="${esc(t('nav_settings'))}">${
             settings}</ul></section></div></div>`;
}

function messageItem(m) {
  const title = m.title || t('msg_system');
  const inner = `<span class="msg-title">${esc(title)}</span>` +
      (m.body ? `<span class="msg-body muted">${esc(m.body)}</span>` : '') +
      `<span class="msg-date muted">${esc(localDate(m.createdAt))}</span>`;
  if (m.read) return `<li class="msg" data-key="${esc(m.id)}"><div class="msg-row">${inner}</div></li>`;
  return `<li class="msg unread" data-key="${esc(m.id)}"><button class="msg-row" data-action="read-msg" data-key="${
      esc(m.id)}"><i class="dot" aria-hidden="true"></i>${inner}</button></li>`;
}

function playItem(item, list) {
  const slug = item.slug || (item.play && item.play.slug) || '';
  const id = item.id !== undefined ? item.id : item.play && item.play.id;
  const p = (slug && S.bySlug.get(slug)) || (id !== undefined && S.byId.get(id)) || null;
  const gone = !p || item.available === false;
  const title = p ? pick(p.title) || p.slug : textOf(item.title) || slug;
  const pic = p && (p.thumb || p.cover) ? `<img src="${esc(media(p.thumb || p.cover))}" alt="" loading="lazy">` : '';
  let note = '';
  if (list === 'history') {
    note = item.hasUpdate ? `<span class="chip amber">${esc(t('has_update'))}</span>` :
                            `<span class="muted">${esc(localDate(item.installedAt))}</span>`;
  }
  const inner = `<span class="me-thumb">${pic}</span><span class="me-play-title">${esc(title)}</span>` +
      (gone ? `<span class="chip red">${esc(t('me_unavailable'))}</span>` : '') + note;
  if (gone) return `<li class="me-play gone">${inner}</li>`;
  return `<li class="me-play"><a class="me-play-link" href="#/play/${encodeURIComponent(p.slug)}">${inner}</a></li>`;
}

function submissionItem(s) {
  return `<li class="me-sub"><span class="me-play-title">${esc(textOf(s.title) || s.slug || '')}</span>` +
      `<span class="chip" data-status="${esc(s.status)}">${esc(statusWord(s.status))}</span></li>`;
}

function listBody(list) {
  const me = C.me;
  if (me.tab !== list || me.loading || !me.items) {
    if (me.tab === list && me.error) return `<p class="notice red" id="me-list-error">${esc(me.error)}</p>`;
    return `<p class="muted" role="status" id="me-list-status">${esc(t('loading'))}</p>`;
  }
  if (me.error) return `<p class="notice red" id="me-list-error">${esc(me.error)}</p>`;
  const items = me.items;
  let html = '';
  if (list === 'mine')
    html += `<p class="muted me-note" id="mine-note">${esc(t('mine_note'))} <button class="link" ` +
        `data-action="open-site" data-key="creator" id="creator-center">${esc(t('creator_center'))} ↗</button></p>`;
  if (!items.length) return html + `<p class="empty-line muted" id="me-empty">${esc(t('me_empty'))}</p>`;
  if (list === 'messages') return html + `<ul class="msg-list" id="me-list">${items.map(messageItem).join('')}</ul>`;
  if (list === 'mine') return html + `<ul class="me-list" id="me-list">${items.map(submissionItem).join('')}</ul>`;
  return html + `<ul class="me-list" id="me-list">${items.map((i) => playItem(i, list)).join('')}</ul>`;
}

function renderMeList(list) {
  const spec = LISTS[list];
  const anyUnread = list === 'messages' && C.me.tab === list && (C.me.items || []).some((m) => !m.read);
  const readAll = anyUnread ?
      `<button class="btn ghost small" data-action="read-all" id="msg-read-all">${esc(t('msg_read_all'))}</button>` :
      '';
  const body = C.user === undefined ? `<p class="muted" role="status">${esc(t('me_loading'))}</p>` :
      !C.user ? signInPanel() :
                `<section class="panel me-list-panel">${listBody(list)}</section>`;
  return `<div class="tool-page me-page" id="me-page"><a class="back-link" href="#/me" id="me-back">${ICON.left}<span>${
             esc(t('back'))}</span></a>` +
      `<div class="page-head"><h1 class="tool-title" id="me-list-title" tabindex="-1">${esc(t(spec.text))}</h1>${
             readAll}</div>${body}</div>`;
}

export function renderMe(route = S.route) {
  return route.list && LISTS[route.list] ? renderMeList(route.list) : renderMeHome();
}

registerPage('me', {
  paths: {me: (list) => ({name: 'me', list: list || null})},
  render: renderMe,
  nav: {text: 'nav_me', order: 40, href: () => '#/me', active: ['me', 'settings']},
});

// Each visit of a list asks for it anew.
on('route', (route) => {
  if (route.name === 'me' && route.list && LISTS[route.list] && C.user) loadList(route.list);
});

function markRead(m) {
  m.read = true;
  if (C.unread > 0) C.unread -= 1;
}

registerActions({
  'read-msg'(el) {
    const m = (C.me.items || []).find((x) => String(x.id) === el.dataset.key);
    if (!m || m.read) return;
    markRead(m);
    const li = el.closest('li');
    const next = li && li.nextElementSibling && li.nextElementSibling.querySelector('button');
    keepFocus(() => redraw(), () => next || $('#me-list-title'));
    cm('PATCH', `/api/me/notifications/${m.id}/read`).catch(() => {});
  },
  async 'read-all'() {
    await cm('PATCH', '/api/me/notifications/read-all', undefined, 'category=all');
    for (const m of C.me.items || []) m.read = true;
    C.unread = 0;
    keepFocus(() => redraw(), () => $('#me-list-title'));
  },
});
