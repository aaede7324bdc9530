// The one dispatcher of the page's clicks, field events and keys. Elements
// name their click action in data-action; a page registers the handlers of
// its own actions, fields and keys here. A handler that returns a promise
// has its failure shown here, the one way a failed action is told: handlers
// do not catch what they cannot mend.

import {showError} from './dom.js';

const actions = new Map();
const fields = {change: [], input: [], toggle: []};
const keys = new Map();

// Adds click handlers by action name: fn(element, event). A name is one
// page's alone: registering it again throws, and nothing of that call is kept.
export function registerActions(map) {
  for (const name of Object.keys(map)) {
    if (actions.has(name)) throw new Error(`action "${name}" is registered twice`);
  }
  for (const [name, fn] of Object.entries(map)) actions.set(name, fn);
}

// Adds handlers of 'change', 'input' or 'toggle' events by the selector of
// the element they happen on: fn(element, event). The first match handles it.
export function registerFields(type, map) {
  const list = fields[type];
  if (!list) throw new Error(`no field event "${type}"`);
  for (const selector of Object.keys(map)) {
    if (list.some(([s]) => s === selector)) throw new Error(`${type} of "${selector}" is registered twice`);
  }
  list.push(...Object.entries(map));
}

// What a handler returned: a promise that rejects shows its error.
function settle(result) {
  if (result && typeof result.then === 'function') result.then(null, showError);
}

export function registerKey(key, fn) {
  if (keys.has(key)) throw new Error(`key "${key}" is registered twice`);
  keys.set(key, fn);
}

export function onClick(ev) {
  const el = ev.target.closest('[data-action]');
  if (!el) return;
  // Radio buttons and check boxes act on change.
  if (el.matches('input[type="radio"], input[type="checkbox"]')) return;
  const fn = actions.get(el.dataset.action);
  if (!fn) return;
  if (el.tagName === 'A') ev.preventDefault();
  settle(fn(el, ev));
}

function onField(ev) {
  const el = ev.target;
  if (!el || !el.matches) return;
  const hit = fields[ev.type].find(([selector]) => el.matches(selector));
  if (hit) settle(hit[1](el, ev));
}

const TAB_STEPS = {ArrowLeft: -1, ArrowRight: 1};

// In a tab list the arrow keys, Home and End move to another tab and choose
// it; Tab leaves the list (only the chosen tab is in the Tab order).
function moveInTablist(ev) {
  const tab = ev.target && ev.target.closest ? ev.target.closest('[role="tab"]') : null;
  const list = tab && tab.closest('[role="tablist"]');
  if (!list) return false;
  const tabs = [...list.querySelectorAll('[role="tab"]')];
  const i = tabs.indexOf(tab);
  let to;
  if (ev.key in TAB_STEPS)
    to = (i + TAB_STEPS[ev.key] + tabs.length) % tabs.length;
  else if (ev.key === 'Home')
    to = 0;
  else if (ev.key === 'End')
    to = tabs.length - 1;
  else
    return false;
  ev.preventDefault();
  tabs[to].focus();
  if (to !== i) tabs[to].click();
  return true;
}

function onKey(ev) {
  if (moveInTablist(ev)) return;
  const fn = keys.get(ev.key);
  if (fn) settle(fn(ev));
}

export function listen(doc) {
  doc.addEventListener('click', onClick);
  doc.addEventListener('change', onField);
  doc.addEventListener('input', onField);
  // A details element's toggle does not bubble.
  doc.addEventListener('toggle', onField, true);
  doc.addEventListener('keydown', onKey);
}
