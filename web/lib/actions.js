// The one dispatcher of the page's clicks, field events and keys. Elements
// name their click action in data-action; a page registers the handlers of
// its own actions, fields and keys here.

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
  fn(el, ev);
}

function onField(ev) {
  const el = ev.target;
  if (!el || !el.matches) return;
  const hit = fields[ev.type].find(([selector]) => el.matches(selector));
  if (hit) hit[1](el, ev);
}

function onKey(ev) {
  const fn = keys.get(ev.key);
  if (fn) fn(ev);
}

export function listen(doc) {
  doc.addEventListener('click', onClick);
  doc.addEventListener('change', onField);
  doc.addEventListener('input', onField);
  // A details element's toggle does not bubble.
  doc.addEventListener('toggle', onField, true);
  doc.addEventListener('keydown', onKey);
}
