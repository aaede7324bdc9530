// The shared client state and the events that let modules react to one
// another without importing each other.

export const VIEW_DEFAULTS = Object.freeze({cat: 'all', tab: 'all', q: '', sort: 'newest'});

// What more than one page reads. A page keeps what only it needs to itself.
export const S = {
  server: null,              // the last state document from the server
  catalog: null,             // the library catalogue (lib/catalog.js fills it)
  catalogKey: null,
  byId: new Map(),
  bySlug: new Map(),
  readyVersion: null,
  view: {...VIEW_DEFAULTS},  // the library view, kept across pages
  modal: null,               // the name of the open modal (lib/modal.js)
  lang: 'zh',
  route: {name: 'library'},
};

// Events:
//   'route' (route)          the hash changed; sent before the page is drawn
//   'state' (st, prev)       a poll brought a new state document
//   'task-done' (task)       the device task has just finished
//   'play-opened' (play)     a play's dialog opened
//   'after-render' (route)   the page and its dialog were drawn
//   'modal-closed' (name)    a modal was closed
//   'wireless-installed' (slug)  a play was installed over Wi-Fi
//   'account' (user)         the user signed in or out here (null: out)
//   'account-known' (user)   the account was asked for and is known (null: signed out)
const listeners = new Map();

export function on(event, fn) {
  if (!listeners.has(event)) listeners.set(event, []);
  listeners.get(event).push(fn);
}

export function emit(event, ...args) {
  for (const fn of listeners.get(event) || []) fn(...args);
}
