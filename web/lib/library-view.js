// The plays a view of the library lists: a category, collection and tab,
// sorted and searched, and the featured row. The library page draws them,
// and the batch download takes the first screen of them.

import {findTopic} from './catalog.js';
import {S} from './state.js';

function cmpText(a, b) {
  a = a || '';
  b = b || '';
  return a < b ? -1 : a > b ? 1 : 0;
}

// Each play's searchable text, lower-cased once: a new catalogue brings new
// play objects, so the entries of an old one simply fall away.
const searchTexts = new WeakMap();

function searchText(p) {
  let text = searchTexts.get(p);
  if (text === undefined) {
    text = [
      p.title && p.title.zh,
      p.title && p.title.en,
      p.description && p.description.zh,
      p.description && p.description.en,
      p.author && p.author.name,
      p.slug,
    ].join('\n').toLowerCase();
    searchTexts.set(p, text);
  }
  return text;
}

// The list of a category, tab and sort, removed plays last, sorted once:
// typing filters it without sorting it again. A new catalogue starts over.
let sorted = {plays: null, key: '', list: []};

function sortedList(view) {
  const key = [view.cat, view.tab, view.sort].join('\n');
  if (sorted.plays === S.catalog.plays && sorted.key === key) return sorted.list;
  let list = S.catalog.plays.slice();
  const inTopic = (topicKey) => {
    const tp = findTopic(topicKey);
    if (!tp) return;
    const ids = new Set(tp.ids || []);
    list = list.filter((p) => ids.has(p.id));
  };
  if (view.cat.startsWith('topic:'))
    inTopic(view.cat.slice(6));
  else if (view.cat !== 'all')
    list = list.filter((p) => p.category === view.cat);
  if (view.tab !== 'all') inTopic(view.tab);

  const by = {downloads: 'downloads', hearts: 'hearts', comments: 'comments'}[view.sort];
  if (by)
    list.sort((a, b) => (b[by] || 0) - (a[by] || 0) || b.id - a.id);
  else
    list.sort((a, b) => cmpText(b.publishedAt, a.publishedAt) || b.id - a.id);
  list = list.filter((p) => !p.removed).concat(list.filter((p) => p.removed));
  sorted = {plays: S.catalog.plays, key, list};
  return list;
}

// Makes the search texts while the page is idle, so that the first search
// finds them made.
let warmed = null;

export function warmSearchTexts() {
  const plays = S.catalog ? S.catalog.plays : [];
  if (warmed === plays || typeof requestIdleCallback !== 'function') return;
  warmed = plays;
  let i = 0;
  const step = (deadline) => {
    while (i < plays.length && deadline.timeRemaining() > 1) searchText(plays[i++]);
    if (i < plays.length && warmed === plays) requestIdleCallback(step);
  };
  requestIdleCallback(step);
}

export function filtered(view = S.view) {
  if (!S.catalog) return [];
  const list = sortedList(view);
  const words = view.q.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return list.slice();
  return list.filter((p) => words.every((w) => searchText(p).includes(w)));
}

export function featuredPlays() {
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
