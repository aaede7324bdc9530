// Keeping the keyboard user's place. Pages are drawn as markup, so a redraw
// replaces the focused element with a new one; these helpers name an element
// by what it does (its id, else its action and the data that says what it
// acts on) and find its successor after the redraw.

// The data attributes that tell one action's elements apart.
const KEY_DATA = ['action', 'slug', 'key', 'cat', 'tab', 'sort', 'i', 'dir', 'lang', 'port', 'install'];

const FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex]';

function cssEscape(s) {
  return typeof CSS !== 'undefined' && CSS.escape ? CSS.escape(s) : String(s).replace(/["\\]/g, '\\$&');
}

// Whether the keyboard can reach `el` now: shown, enabled and outside any
// inert part of the page. `withScripted` also accepts tabindex="-1".
export function canFocus(el, withScripted = false) {
  if (!el || !el.isConnected || el.disabled) return false;
  if (el.closest('[inert]')) return false;
  const tabbable = el.matches(FOCUSABLE) && el.tabIndex >= 0;
  if (!tabbable && !(withScripted && el.hasAttribute('tabindex'))) return false;
  return el.getClientRects().length > 0;
}

// The elements Tab moves through inside `root`, in document order.
export function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) => canFocus(el));
}

// The selector that names what `el` is, without its position.
export function selectorOf(el) {
  if (el.id) return '#' + cssEscape(el.id);
  const tag = el.tagName.toLowerCase();
  const data = KEY_DATA.filter((k) => el.dataset && el.dataset[k] !== undefined)
                   .map((k) => `[data-${k}="${cssEscape(el.dataset[k])}"]`)
                   .join('');
  if (data) return tag + data;
  if (el.name) return `${tag}[name="${cssEscape(el.name)}"]` + (el.value ? `[value="${cssEscape(el.value)}"]` : '');
  const cls = el.classList && el.classList[0];
  return cls ? `${tag}.${cssEscape(cls)}` : tag;
}

// The element's identity: its selector and its place among the reachable
// elements that match it (two Cancel buttons in one dialog stay apart).
export function focusKey(el) {
  if (!el || !el.tagName || el === document.body || el === document.documentElement) return null;
  const selector = selectorOf(el);
  const same = [...document.querySelectorAll(selector)].filter((x) => canFocus(x, true));
  return {selector, nth: Math.max(0, same.indexOf(el))};
}

// The element that `key` names now, or null.
export function findByKey(key, root = document) {
  if (!key) return null;
  const same = [...root.querySelectorAll(key.selector)].filter((x) => canFocus(x, true));
  return same[Math.min(key.nth, same.length - 1)] || null;
}

function lost() {
  const a = document.activeElement;
  return !a || a === document.body || !a.isConnected;
}

// Runs the redraw `fn`; when focus was on an element it replaced, focuses
// that element's successor, else `fallback` (an element, or a function that
// finds it after the redraw). A text field keeps its caret.
export function keepFocus(fn, fallback) {
  const active = document.activeElement;
  const key = lost() ? null : focusKey(active);
  const caret =
      active && typeof active.selectionStart === 'number' ? [active.selectionStart, active.selectionEnd] : null;
  const result = fn();
  if (!key || !lost()) return result;
  const spare = typeof fallback === 'function' ? fallback() : fallback;
  const next = findByKey(key) || (spare && spare.isConnected ? spare : null);
  if (next) {
    next.focus({preventScroll: true});
    if (caret && next === findByKey(key) && typeof next.setSelectionRange === 'function') {
      try {
        next.setSelectionRange(caret[0], caret[1]);
      } catch {
        // Fields without a caret (check boxes) refuse; nothing to keep.
      }
    }
  }
  return result;
}
