// The library catalogue: loading it when the library changes, the plays
// whose firmware arrived meanwhile, and the lookups several pages share.

import {api} from './api.js';
import {pick} from './i18n.js';
import {markReady} from './plays.js';
import {S} from './state.js';

export function setCatalog(doc) {
  S.catalog = doc && Array.isArray(doc.plays) ? doc : null;
  S.byId = new Map();
  S.bySlug = new Map();
  if (!S.catalog) return;
  for (const p of S.catalog.plays) {
    S.byId.set(p.id, p);
    S.bySlug.set(p.slug, p);
  }
}

// Changes whenever the catalogue on disk may have: another folder, an index
// made or removed, a new sync.
export function catalogKey(st) {
  const lib = (st && st.library) || {};
  return [lib.dir || '', lib.hasIndex ? '1' : '0', lib.syncedAt || ''].join('|');
}

export async function loadCatalog() {
  if (!S.server || !S.server.library.hasIndex) {
    setCatalog(null);
    return;
  }
  try {
    setCatalog(await api('catalog'));
  } catch {
    setCatalog(null);
  }
}

async function refreshReady() {
  let ready;
  try {
    ready = await api('ready');
  } catch {
    return;
  }
  for (const slug of (ready && ready.slugs) || []) {
    const p = S.bySlug.get(slug);
    if (p && !p.ready) markReady(p);
  }
}

// Brings the catalogue up to a new state document: reloads it when its key
// changed, else picks up the plays whose firmware is new on disk. True when
// it was reloaded.
export async function followCatalog(st) {
  let changed = false;
  const key = catalogKey(st);
  if (key !== S.catalogKey) {
    S.catalogKey = key;
    await loadCatalog();
    changed = true;
  }
  // A catalogue loaded just now may predate firmware that arrived since, so
  // readiness is asked for after every load as well.
  if (st.ready !== S.readyVersion || changed) {
    S.readyVersion = st.ready;
    if (S.catalog) await refreshReady();
  }
  return changed;
}

// What the library route shows: the library, the first download or the welcome page.
export function libraryMode() {
  const st = S.server;
  if (st.library.hasIndex && S.catalog) return 'library';
  return st.sync.running ? 'inline' : 'welcome';
}

export function topicsList() {
  return (S.catalog && S.catalog.topics) || [];
}

export function findTopic(key) {
  return topicsList().find((tp) => tp.key === key);
}

export function categoryName(key) {
  const c = ((S.catalog && S.catalog.categories) || []).find((x) => x.key === key);
  return c ? pick(c.name) || key : key || '';
}
