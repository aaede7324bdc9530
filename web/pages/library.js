// The library page: categories and collections, the featured row, search,
// sorting and the grid of plays that grows as it scrolls.

import {registerActions, registerFields} from '../lib/actions.js';
import {categoryName, libraryMode, topicsList} from '../lib/catalog.js';
import {$, esc, media} from '../lib/dom.js';
import {keepFocus} from '../lib/focus.js';
import {fmtNum, updatedLabel} from '../lib/format.js';
import {pageChangedInPlace} from '../lib/frame.js';
import {pick, registerTexts, t} from '../lib/i18n.js';
import {ICON} from '../lib/icons.js';
import {featuredPlays, filtered, warmSearchTexts} from '../lib/library-view.js';
import {installButton} from '../lib/plays.js';
import {HOME, HOME_PAGE, libraryHash, registerPage, SORTS, viewFromQuery} from '../lib/router.js';
import {on, S} from '../lib/state.js';

registerTexts({
  zh: {
    nav_plays: '玩法',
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
    empty_title: '没有找到玩法',
    empty_sub: '换个关键词或分类试试。',
    downloads: '下载',
    hearts: '喜欢',
    favorites: '收藏',
    comments: '评论',
    banner_incomplete: '上次更新没有完成，部分玩法还不能刷入。',
    banner_update: (n) => `玩法社区有 ${n} 个新玩法或更新。`,
    sort_label: '排序',
    search_label: '搜索玩法',
    rail_prev: '上一组精选',
    rail_next: '下一组精选',
    stat_downloads: (n) => `下载 ${n}`,
    stat_hearts: (n) => `喜欢 ${n}`,
    stat_favorites: (n) => `收藏 ${n}`,
  },
  en: {
    nav_plays: 'Apps',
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
    empty_title: 'No apps found',
    empty_sub: 'Try another search or category.',
    downloads: 'Downloads',
    hearts: 'Likes',
    favorites: 'Favourites',
    comments: 'Comments',
    banner_incomplete: 'The last update did not finish; some apps cannot be installed yet.',
    banner_update: (n) => `${n} new or updated apps are available.`,
    sort_label: 'Sort',
    search_label: 'Search apps',
    rail_prev: 'Previous staff picks',
    rail_next: 'Next staff picks',
    stat_downloads: (n) => `${n} downloads`,
    stat_hearts: (n) => `${n} likes`,
    stat_favorites: (n) => `${n} favourites`,
  },
});

const PAGE = 60;  // cards added to the grid at a time
let limit = PAGE;

// Topics shown as tabs: every collection but the must-play one, which has its
// place in the featured row.
function tabTopics() {
  return topicsList().filter((tp) => tp.key !== 'must-play');
}

function listedCount() {
  return S.catalog ? S.catalog.plays.filter((p) => !p.removed).length : 0;
}

function renderLibrary() {
  const st = S.server;
  const v = S.view;
  const list = filtered();
  const cats = S.catalog.categories || [];
  const side = (cat, icon, name, count) => {
    const on = v.cat === cat;
    return (
        `<button class="side-item${on ? ' active' : ''}" data-action="cat" data-cat="${esc(cat)}"${
            on ? ' aria-current="true"' : ''}>` +
        `<span class="side-icon" aria-hidden="true">${esc(icon)}</span><span class="side-name">${esc(name)}</span>` +
        `<span class="side-count">${esc(count)}</span></button>`);
  };
  let sidebar = `<h2 class="side-title">${esc(t('sidebar_title'))}</h2>` +
      side('all', '\u25CE', t('all_plays'), listedCount()) +
      cats.map((c) => side(c.key, c.icon, pick(c.name) || c.key, c.count)).join('');
  const topics = topicsList();
  if (topics.length) {
    sidebar += `<h2 class="side-title">${esc(t('topics'))}</h2>` +
        topics
            .map(
                (tp) => side(
                    'topic:' + tp.key, tp.key === 'must-play' ? '★' : '#', pick(tp.name) || tp.key,
                    (tp.ids || []).length),
                )
            .join('');
  }

  // The collection tabs filter the list below them, their tab panel.
  const tabs = tabTopics();
  const shownTab = tabs.some((tp) => tp.key === v.tab) ? v.tab : 'all';
  const tabBar = tabs.length ? `<div class="tabs" role="tablist" aria-label="${esc(t('topics'))}">` +
          [{key: 'all', label: t('tab_all'), n: null}]
              .concat(tabs.map((tp) => ({key: tp.key, label: pick(tp.name) || tp.key, n: (tp.ids || []).length})))
              .map((x) => {
                const on = shownTab === x.key;
                return `<button class="tab${on ? ' active' : ''}" role="tab" id="tab-${esc(x.key)}" ` +
                    `aria-selected="${on}" aria-controls="lib-panel" tabindex="${on ? 0 : -1}" data-action="tab" ` +
                    `data-tab="${esc(x.key)}">` +
                    `${esc(x.label)}${x.n === null ? '' : ` <span class="tab-count">${x.n}</span>`}</button>`;
              })
              .join('') +
          `</div>` :
                               '';

  const sorts =
      SORTS
          .map(
              (s) => `<button class="sort${v.sort === s ? ' active' : ''}" data-action="sort" data-sort="${s}" ` +
                  `aria-pressed="${v.sort === s}">${esc(t('sort_' + s))}</button>`,
              )
          .join('');

  // The search hides the featured row in place, so typing never rebuilds the page.
  const featured = v.cat === 'all' && v.tab === 'all' ? renderFeatured(!!v.q.trim()) : '';
  return (
      `<div class="library" id="library">` +
      `<nav class="sidebar" id="sidebar" aria-label="${esc(t('sidebar_title'))}">${sidebar}</nav>` +
      `<div class="lib-main">` + libraryBanner(st) +
      `<header class="hero"><h1>${esc(t('hero_title'))} <span class="hero-count">${
          esc(t('hero_count', listedCount()))}</span></h1>` +
      `<p class="lead">${esc(t('hero_sub'))}</p></header>` + featured + tabBar +
      `<div class="toolbar"><label class="search">${ICON.search}<input id="search" type="search" autocomplete="off" ` +
      `spellcheck="false" placeholder="${esc(t('search_ph'))}" aria-label="${esc(t('search_label'))}" value="${
          esc(v.q)}"></label>` +
      `<div class="sorts" role="group" aria-label="${esc(t('sort_label'))}">${sorts}</div></div>` +
      `<div id="lib-panel"${tabs.length ? ` role="tabpanel" aria-labelledby="tab-${esc(shownTab)}"` : ''}>` +
      `<div id="results" aria-live="polite">${resultsLine(list.length)}</div>` +
      `<div id="grid-wrap">${renderGrid(list)}</div></div>` +
      `</div></div>`);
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

function resultsLine(count) {
  const v = S.view;
  if (v.cat === 'all' && v.tab === 'all' && !v.q.trim()) return '';
  return `<p class="results">${esc(t('results', count))}</p>`;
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
                `<div class="feature-body"><h3>${playLink(p)}</h3>` +
                `<p class="meta">${esc((p.author && p.author.name) || '')} · ${esc(categoryName(p.category))}</p>` +
                `<p class="desc">${esc(pick(p.description))}</p>${installButton(p, false)}</div></article>`);
          })
          .join('');
  return (
      `<section class="featured" id="featured" aria-labelledby="featured-title"${
          hidden ? ' hidden' : ''}><div class="featured-head"><div><span class="kicker">` +
      `${esc(t('featured_kicker'))}</span><h2 id="featured-title">${
          esc(t('featured'))}</h2></div><div class="rail-btns">` +
      `<button class="round" data-action="rail" data-dir="-1" aria-label="${esc(t('rail_prev'))}">${
          ICON.left}</button>` +
      `<button class="round" data-action="rail" data-dir="1" aria-label="${esc(t('rail_next'))}">${
          ICON.right}</button></div></div>` +
      `<div class="rail" id="rail">${cards}</div></section>`);
}

// The grid's markup; without `withCards` its frame only, for the cards to be
// put in as elements.
function renderGrid(list, withCards = true) {
  if (!list.length) {
    return (
        `<div class="empty" id="empty"><h3>${esc(t('empty_title'))}</h3>` +
        `<p class="muted">${esc(t('empty_sub'))}</p></div>`);
  }
  const more = list.length > limit ? `<div id="sentinel" class="sentinel"></div>` : '';
  const cards = withCards ? list.slice(0, limit).map(renderCard).join('') : '';
  return `<div class="grid" id="grid">${cards}</div>${more}`;
}

// The play's title as the link that opens it: the card's way in for the keyboard.
function playLink(p) {
  return `<a class="play-link" href="#/play/${esc(encodeURIComponent(p.slug))}" data-action="open-play" data-slug="${
      esc(p.slug)}">${esc(pick(p.title))}</a>`;
}

// A count with its icon; the words are read out, the icon is seen.
function stat(key, icon, n) {
  const figure = fmtNum(n);
  return `<span title="${esc(t(key))}">${icon}<span aria-hidden="true">${esc(figure)}</span>` +
      `<span class="sr-only">${esc(t('stat_' + key, figure))}</span></span>`;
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
      `<h3 class="card-title">${playLink(p)}</h3>` +
      `<p class="by">${esc(t('developer'))} <b>${esc((p.author && p.author.name) || '')}</b></p>` +
      `<p class="desc">${esc(pick(p.description))}</p>` +
      `<div class="card-foot"><span class="stats">` + stat('downloads', ICON.download, p.downloads) +
      stat('hearts', ICON.heart, p.hearts) + stat('favorites', ICON.bookmark, p.favorites) + `</span>` +
      `${installButton(p, false)}</div></div></article>`);
}

// Card elements, built once for each play and moved from one redraw of the
// grid to the next. A card is built again when what it shows may have
// changed: the language, firmware now on disk, the "updated" label on a new
// day. A new catalogue brings new play objects, and so new cards.
const cardEls = new WeakMap();

function cardState(p) {
  return S.lang + '|' + (p.ready ? 1 : 0) + '|' + updatedLabel(p);
}

function keepCard(p, el, state = cardState(p)) {
  cardEls.set(p, {el, state});
}

// The cards of the grid drawn whole with the page, kept for the next redraw.
function keepDrawnCards() {
  const grid = $('#grid');
  if (!grid) return;
  for (const el of grid.children) {
    const p = S.bySlug.get(el.dataset.slug);
    if (p) keepCard(p, el);
  }
}

// The card elements of `plays` in order: the kept ones as they are, the
// others parsed from their markup in one go.
function cardsFor(plays) {
  const states = plays.map(cardState);
  const els = plays.map((p, i) => {
    const kept = cardEls.get(p);
    return kept && kept.state === states[i] ? kept.el : null;
  });
  const missing = plays.filter((p, i) => !els[i]);
  if (missing.length) {
    const box = document.createElement('div');
    box.innerHTML = missing.map(renderCard).join('');
    const made = [...box.children];
    let next = 0;
    els.forEach((el, i) => {
      if (el) return;
      els[i] = made[next++];
      keepCard(plays[i], els[i], states[i]);
    });
  }
  return els;
}

// How many cards fill the view, judged by the grid on the page now, whose
// layout is current when a search redraws it; all of them without one.
function cardsInView() {
  const card = $('#grid .card');
  if (!card || !card.offsetWidth || !card.offsetHeight) return limit;
  const columns = Math.max(1, Math.floor(card.parentElement.clientWidth / card.offsetWidth));
  return columns * (Math.ceil(window.innerHeight / card.offsetHeight) + 1);
}

// Redraws the results line and the grid in place for the current view: the
// cards that stay are moved, not drawn again, and only those that fill the
// view are put in before the next frame; the rest of the page of cards
// follows once that frame is on screen.
function refreshGrid() {
  limit = PAGE;
  const results = $('#results');
  const wrap = $('#grid-wrap');
  if (!results || !wrap) return;
  stopSentinel();
  const list = filtered();
  const first = Math.min(limit, cardsInView());
  let grid = null;
  keepFocus(() => {
    const box = document.createElement('div');
    box.innerHTML = renderGrid(list, false);
    grid = $('#grid', box);
    if (grid) grid.append(...cardsFor(list.slice(0, first)));
    // The featured row is hidden here, after keepFocus has read where focus
    // is, so that the read does not lay out a page about to change.
    const featured = $('#featured');
    if (featured) featured.hidden = !!S.view.q.trim();
    results.innerHTML = resultsLine(list.length);
    wrap.replaceChildren(...box.childNodes);
  });
  if (!grid || first >= Math.min(limit, list.length)) {
    setupSentinel(list);
    return;
  }
  const rest = () => {
    // A later redraw or a new page replaced this grid meanwhile.
    if (!grid.isConnected) return;
    grid.append(...cardsFor(list.slice(first, limit)));
    setupSentinel(list);
  };
  // The next frame's callbacks run once this one is on screen.
  requestAnimationFrame(() => requestAnimationFrame(rest));
}

let sentinelObserver = null;

function stopSentinel() {
  if (sentinelObserver) sentinelObserver.disconnect();
  sentinelObserver = null;
}

// Grows the grid by one page whenever its end comes within 600 px of the view.
function setupSentinel(list = null) {
  stopSentinel();
  const el = $('#sentinel');
  if (!el || typeof IntersectionObserver === 'undefined') return;
  sentinelObserver = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        list = list || filtered();
        const grid = $('#grid');
        if (!grid) return;
        const from = limit;
        limit += PAGE;
        grid.append(...cardsFor(list.slice(from, limit)));
        if (list.length <= limit) {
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
    pageChangedInPlace();
    refreshGrid();
  }, 160);
}

registerPage('library', {
  ...HOME_PAGE,
  // A play's address opens its dialog over the library.
  paths: {play: (slug) => (slug ? {name: 'play', slug} : null)},
  shows: () => libraryMode() === 'library',
  render: renderLibrary,
  mounted: () => {
    keepDrawnCards();
    setupSentinel();
    warmSearchTexts();
  },
  nav: {text: 'nav_plays', order: 20, href: () => libraryHash(S.view)},
});

// The library's address holds its view; a new view starts the grid over.
on('route', (route) => {
  if (route.name !== HOME) return;
  const v = viewFromQuery(route.query);
  if (['cat', 'tab', 'q', 'sort'].some((k) => v[k] !== S.view[k])) limit = PAGE;
  S.view = v;
});

registerActions({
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
  rail(el) {
    const rail = $('#rail');
    if (rail) rail.scrollBy({left: Number(el.dataset.dir) * rail.clientWidth, behavior: 'smooth'});
  },
});

registerFields('input', {
  '#search'(el) {
    onSearchInput(el);
  },
});
