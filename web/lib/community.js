// The community account of the user and the one way to the community site:
// every call goes through the program's relay (/api/community), which keeps
// the site session, so the page never sees it. C holds what is known of the
// signed-in user and what belongs to them; the sign-in dialog
// (lib/sign-in.js), a play's likes and comments (lib/comments.js) and the
// "Me" page keep their parts of it here.

import {api, ApiError} from './api.js';
import {esc, toast} from './dom.js';
import {render, renderTopRight} from './frame.js';
import {errText, registerTexts, t} from './i18n.js';
import {renderModal, updateModal} from './modal.js';
import {emit, on, S} from './state.js';

registerTexts({
  zh: {
    signed_in: '已登录',
    signed_out: '已退出登录',
  },
  en: {
    signed_in: 'Signed in',
    signed_out: 'Signed out',
  },
});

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

export function localDate(s) {
  const d = new Date(s);
  if (!s || Number.isNaN(d.getTime())) return '';
  return d.toLocaleDateString(S.lang === 'en' ? 'en-US' : 'zh-CN');
}

export const C = {
  user: undefined,  // undefined: not yet known; null: signed out
  unread: undefined,
  eng: {},           // slug -> {hearts, favorites, liked, saved, busy}
  comments: {},      // slug -> {items, summary, loading, error}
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
export function failure(e, fallback = 'err_other') {
  return errText(e && e.code, (e && e.message) || t(fallback));
}

// Redraws what shows community state: the top bar, the "Me" page, the
// play's dialog or the sign-in dialog.
export function redraw() {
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

// The user signed in or out here: what was known of the last one goes, and
// the screens that show the account's own data hear of it ('account').
export function signedInAs(user) {
  C.user = user;
  dropUserData();
  emit('account', user);
}

export async function refreshAccount() {
  try {
    const data = await cm('GET', '/api/me');
    C.user = data.user || null;
  } catch {
    // Unknown stays unknown no longer; a known user is kept through a failure.
    if (C.user === undefined) C.user = null;
  }
  if (C.user && C.unread === undefined) loadUnread();
  emit('account-known', C.user);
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

export async function signOut() {
  try {
    await cm('POST', '/api/auth/logout', {});
  } catch {
    // Signed out here whatever the site says.
  }
  signedInAs(null);
  toast(t('signed_out'));
  redraw();
}

export function avatar(user, cls = 'avatar') {
  const url = user && siteUrl(user.avatarUrl || '');
  if (url) return `<img class="${cls}" src="${esc(url)}" alt="">`;
  // A masked number starts with "+": its first digit says more.
  const first = (Array.from(displayName(user)).find((ch) => /[\p{L}\p{N}]/u.test(ch)) || '?').toUpperCase();
  return `<span class="${cls} letter" aria-hidden="true">${esc(first)}</span>`;
}

// The account is asked for with the first state document, when the page has started.
on('state', (st, prev) => {
  if (!prev) refreshAccount();
});

export function openSite(target) {
  return api('open-site', {target});
}

export function legalTarget(kind) {
  return S.lang === 'en' ? kind + '-en' : kind;
}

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
