// A play's likes, saves, views and comments on its page: the four counters
// with the like and save buttons, and the comments tab with its composer.
// They are the signed-in user's as the community site keeps them.

import {registerActions, registerFields} from './actions.js';
import {avatar, C, cm, failure, localDate, redraw} from './community.js';
import {$, esc, toast} from './dom.js';
import {fmtNum} from './format.js';
import {registerTexts, t} from './i18n.js';
import {ICON} from './icons.js';
import {announce} from './live.js';
import {needAccount} from './sign-in.js';
import {on, S} from './state.js';

registerTexts({
  zh: {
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
  },
  en: {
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
  },
});

const COMMENT_MAX = 2000;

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

export function playKind(p) {
  return p.source === 'official' || p.official ? 'official' : 'community';
}

function freshComposer() {
  return {kind: 'review', rating: 0, body: '', replyTo: null, busy: false, error: ''};
}

// The composer under the comments of the play shown.
let composer = freshComposer();

function openPlay() {
  return S.route.name === 'play' && S.route.slug ? S.bySlug.get(S.route.slug) : null;
}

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
  composer = freshComposer();
  C.confirming = null;
  recordView(p);
  loadEngagement(p);
});

// Signed in or out here: the play shown says what this user liked and saved.
on('account', () => {
  const p = openPlay();
  if (p) loadEngagement(p);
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
  const k = composer;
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
  const k = composer;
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
  composer = freshComposer();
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
    composer.body = el.value;
  },
});

registerFields('change', {
  'input[name="c-rating"]'(el) {
    composer.rating = Number(el.value) || 0;
    if (composer.error === 'c_need_rating') composer.error = '';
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
    composer.kind = el.dataset.key;
    composer.error = '';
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
    composer.replyTo = {id: c.id, name: authorName(c)};
    composer.error = '';
    redraw();
    focusLater('#c-body');
  },
  'c-cancel-reply'() {
    composer.replyTo = null;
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
