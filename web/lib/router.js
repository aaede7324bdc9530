// Hash routes and the page registry. A page module registers itself with the
// routes it serves; the frame (lib/frame.js) asks here which page to draw and
// which links the top bar shows.

import {S, VIEW_DEFAULTS} from './state.js';

export const SORTS = ['newest', 'downloads', 'hearts', 'comments'];

// The route whose pages stand in for a route that no page serves.
export const HOME = 'library';

export function viewFromQuery(query) {
  const q = new URLSearchParams(query || '');
  const sort = q.get('sort');
  return {
    cat: q.get('cat') || VIEW_DEFAULTS.cat,
    tab: q.get('tab') || VIEW_DEFAULTS.tab,
    q: q.get('q') || '',
    sort: SORTS.includes(sort) ? sort : VIEW_DEFAULTS.sort,
  };
}

// The library's address for a view; only values other than the defaults appear.
export function libraryHash(view) {
  const q = new URLSearchParams();
  for (const k of ['cat', 'tab', 'q', 'sort']) {
    if (view[k] && view[k] !== VIEW_DEFAULTS[k]) q.set(k, view[k]);
  }
  const s = q.toString();
  return '#/' + (s ? '?' + s : '');
}

// The route of an address: its first path segment picks the page that
// registered it (registerPage's `paths`), which makes a route of the rest;
// every other address is the home route. The query stays as it came.
export function parseRouteText(hash) {
  let h = (hash || '').replace(/^#/, '');
  if (!h) h = '/';
  const qi = h.indexOf('?');
  const path = qi >= 0 ? h.slice(0, qi) : h;
  const query = qi >= 0 ? h.slice(qi + 1) : '';
  const parts = path.split('/').filter(Boolean);
  const decode = (s) => {
    try {
      return decodeURIComponent(s);
    } catch {
      return s;
    }
  };
  const rest = parts.slice(1).map(decode).join('/');
  const toRoute = paths.get(parts[0]);
  const route = toRoute ? toRoute(rest) : null;
  return route ? {...route, query} : {name: HOME, query};
}

const pages = new Map();
const paths = new Map();  // first path segment -> fn(rest) giving a route

// What the pages of the library route share: they serve it and a play's
// address (whose dialog sits on the library), and keep the scroll position
// while the library view stays.
export const HOME_PAGE = Object.freeze({
  routes: [HOME, 'play'],
  key: () => 'library:' + libraryHash(S.view),
});

// Registers a page:
//   routes         the route names it serves (default: [name])
//   shows(route)   when several pages serve a route, whether this one is the
//                  one to draw now (default: always)
//   render(route)  its markup for #app
//   mounted()      called once its markup is in the page
//   update()       a light redraw after a poll that changed nothing else
//   key()          pages drawn under the same key keep the scroll position
//                  (default: the address)
//   nav            a top bar link: {text (dictionary key), order, href(),
//                  active (route names, or a function of the route;
//                  default: routes)}
//   paths          the addresses it answers for, by their first segment:
//                  {segment: fn(rest)}, where `rest` is the decoded rest of
//                  the path ('' for none) and fn gives the route ({name,
//                  ...fields}), or null to leave the address to the home page
export function registerPage(name, page) {
  if (pages.has(name)) throw new Error(`page "${name}" is registered twice`);
  const segments = Object.keys(page.paths || {});
  for (const segment of segments) {
    if (paths.has(segment)) throw new Error(`path "/${segment}" is registered twice`);
  }
  for (const segment of segments) paths.set(segment, page.paths[segment]);
  pages.set(name, {name, routes: [name], ...page});
}

// Whether a page serves the route `name` (a link to it leads somewhere).
export function serves(name) {
  return [...pages.values()].some((p) => p.routes.includes(name));
}

// The page to draw for `route`: the first registered one serving it that
// shows; a route that no page serves, or whose pages all decline it (a tool
// without its page yet), gets the home pages.
export function pageFor(route) {
  const first = (name) => [...pages.values()].find((p) => p.routes.includes(name) && (!p.shows || p.shows(route)));
  return first(route.name) || first(HOME) || null;
}

// The top bar's links in their order: {href, text, active}.
export function navLinks(route) {
  return [...pages.values()]
      .filter((p) => p.nav)
      .sort((a, b) => (a.nav.order || 0) - (b.nav.order || 0))
      .map((p) => ({
             href: p.nav.href ? p.nav.href() : '#/' + p.name,
             text: p.nav.text,
             active: typeof p.nav.active === 'function' ? !!p.nav.active(route) :
                                                          (p.nav.active || p.routes).includes(route.name),
           }));
}
