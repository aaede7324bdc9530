// The "Me" page: the community account's card, its lists (messages,
// submissions, saved and liked plays, install history), and the account's
// and the legal pages on the site; and the account chip of the top bar.

import '../lib/sign-in.js'; // the dialog that "Sign in" opens, and the legal pages' action

import {registerActions} from '../lib/actions.js';
import {avatar, C, cm, displayName, failure, localDate, openSite, redraw, signOut} from '../lib/community.js';
import {$, esc, media} from '../lib/dom.js';
import {keepFocus} from '../lib/focus.js';
import {fmtNum} from '../lib/format.js';
import {registerTopItem} from '../lib/frame.js';
import {pick, registerTexts, t} from '../lib/i18n.js';
import {ICON} from '../lib/icons.js';
import {registerPage} from '../lib/router.js';
import {on, S} from '../lib/state.js';

registerTexts({
  zh: {
    nav_me: '我的',
    sign_out: '退出登录',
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
    sign_out: 'Sign out',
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

// ---------------------------------------------------------------------------
// The top bar's account chip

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

// ---------------------------------------------------------------------------
// The page and its lists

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
  nav: {text: 'nav_me', order: 40, href: () => '#/me'},
});

// Each visit of a list asks for it anew.
on('route', (route) => {
  if (route.name === 'me' && route.list && LISTS[route.list] && C.user) loadList(route.list);
});

// A list page drawn before the account was known asks for its list now.
on('account-known', (user) => {
  const route = S.route;
  if (user && route.name === 'me' && route.list && C.me.tab !== route.list) loadList(route.list);
});

function markRead(m) {
  m.read = true;
  if (C.unread > 0) C.unread -= 1;
}

registerActions({
  'open-site'(el) {
    return openSite(el.dataset.key);
  },
  'sign-out'() {
    signOut();
  },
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
