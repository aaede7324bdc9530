// The page frame: the top bar, the page of the current route in #app and the
// dialog above it, drawn whole on a route change and lightly after a poll.

import {api} from './api.js';
import {$, applyWidths, esc} from './dom.js';
import {keepFocus} from './focus.js';
import {resolveLang, t} from './i18n.js';
import {renderModal, updateModal} from './modal.js';
import {navLinks, pageFor, parseRouteText} from './router.js';
import {emit, S} from './state.js';

const topItems = [];

// Adds a button to the right of the top bar, before the language switch;
// render() gives its markup ('' for none) and `order` its place.
export function registerTopItem(name, order, render) {
  if (topItems.some((item) => item.name === name)) throw new Error(`top bar item "${name}" is registered twice`);
  topItems.push({name, order, render});
  topItems.sort((a, b) => a.order - b.order);
}

let renderedKey = null;
let shown = null;  // the page drawn last
let drawn = null;  // the page of the last full draw

// Where another page opens: where the user left it when this address is
// one they come back to (back or forward), else at its top.
function arrivalScroll() {
  const saved = history.state && history.state.scrollY;
  return typeof saved === 'number' ? saved : 0;
}

// Keeps the scroll position in the current history entry, for a return to
// it; called on scroll, at most once a frame.
let scrollNoted = false;
export function noteScroll() {
  if (scrollNoted) return;
  scrollNoted = true;
  requestAnimationFrame(() => {
    scrollNoted = false;
    history.replaceState({...history.state, scrollY: window.scrollY}, '');
  });
}

function pageKey(page) {
  return page && page.key ? page.key() : location.hash || '#/';
}

// Focus stays on the element it was on, or on its successor after the redraw.
export function render() {
  keepFocus(drawAll);
}

function drawAll() {
  if (!S.server) return;
  S.lang = resolveLang();
  document.documentElement.lang = S.lang === 'en' ? 'en' : 'zh-CN';
  document.title = S.lang === 'en' ? 'AI Solvenar App Library' : 'AI Solvenar 玩法社区';
  renderTop();

  const app = $('#app');
  const page = pageFor(S.route);
  shown = page;
  const key = pageKey(page);
  const html = page ? page.render(S.route) : '';
  const keep = key === renderedKey ? window.scrollY : page !== drawn ? arrivalScroll() : null;
  drawn = page;
  if (typeof html === 'string') app.innerHTML = html;
  renderedKey = key;
  if (keep !== null) window.scrollTo(0, keep);
  if (page && page.mounted) page.mounted();

  applyWidths(app);
  renderModal();
  emit('after-render', S.route);
}

// A page that changed its address in place, without a redraw, calls this so
// that its next redraw keeps the scroll position.
export function pageChangedInPlace() {
  renderedKey = pageKey(shown);
}

export function applyRoute() {
  S.route = parseRouteText(location.hash);
  emit('route', S.route);
  render();
}

// After a poll: a full redraw when the catalogue, the language or the sync's
// running changed; else the top bar, the page's own light update (or a
// redraw when another page is due) and the open dialog.
export function afterPoll({prev, force, catalogChanged}) {
  const st = S.server;
  const syncStopped = prev && prev.sync.running && !st.sync.running;
  const langChanged = prev && prev.language !== st.language;
  if (!prev || force || catalogChanged || syncStopped || langChanged) {
    render();
    return;
  }
  renderTopRight();
  if (pageFor(S.route) !== shown)
    render();
  else if (shown && shown.update)
    shown.update();
  updateModal();
}

function renderTop() {
  const link = (href, label, active) => `<a href="${esc(href)}" class="navlink${active ? ' active' : ''}"${
      active ? ' aria-current="page"' : ''}>${esc(label)}</a>`;
  $('#topnav').innerHTML = navLinks(S.route).map((l) => link(l.href, t(l.text), l.active)).join('');
  renderTopRight();
}

export function renderTopRight() {
  const el = $('#topright');
  if (!el || !S.server) return;
  const next = S.lang === 'en' ? 'zh' : 'en';
  // The switch names the language it leads to, in that language; what it
  // shows is its name, so that it can be asked for by what it says.
  keepFocus(() => {
    el.innerHTML = topItems.map((item) => item.render()).join('') +
        `<button class="btn ghost small lang" data-action="set-lang" data-lang="${next}" id="lang-btn" ` +
        `lang="${next === 'en' ? 'en' : 'zh-CN'}" title="${next === 'en' ? 'English' : '中文'}">` +
        `${next === 'en' ? 'EN' : '中文'}</button>`;
  });
  applyWidths(el);
}

export async function setLanguage(l) {
  await api('settings', {language: l});
  S.server.language = l;
  render();
}
