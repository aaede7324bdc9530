// The interface's entry: loads the page modules, each of which registers its
// routes, dialogs, actions and texts, then starts the page. Only this module
// touches the page when it loads; under node it loads and starts nothing.

import './pages/welcome.js';
import './pages/sync.js';
import './pages/library.js';
import './pages/play.js';
import './pages/restore.js';
import './pages/device.js';
import './pages/tools.js';
import './pages/installer.js';
import './pages/wireless.js';
import './pages/blufi.js';
import './pages/card.js';
import './pages/settings.js';
import './pages/me.js';

import {listen, registerActions, registerKey} from './lib/actions.js';
import {pageToken, setApiHeader, TOKEN_HEADER} from './lib/api.js';
import {afterPoll, applyRoute, noteScroll, setLanguage} from './lib/frame.js';
import {closeModal, dismiss, trackFocus, trapTab} from './lib/modal.js';
import {startPolling} from './lib/poll.js';

registerActions({
  'close-modal'() {
    closeModal();
  },
  // A click on the dimmed backdrop, not on the dialog.
  overlay(el, ev) {
    if (ev.target === el) dismiss();
  },
  'set-lang'(el) {
    return setLanguage(el.dataset.lang);
  },
});

registerKey('Escape', dismiss);
registerKey('Tab', trapTab);

function startPage() {
  setApiHeader(TOKEN_HEADER, pageToken());
  listen(document);
  trackFocus(document);
  // The security policy forbids inline error handlers; one listener marks broken pictures.
  document.addEventListener(
      'error',
      (ev) => {
        if (ev.target && ev.target.tagName === 'IMG') ev.target.classList.add('broken');
      },
      true,
  );
  window.addEventListener('hashchange', applyRoute);
  window.addEventListener('scroll', noteScroll, {passive: true});
  applyRoute();
  startPolling(afterPoll);
}

if (typeof document !== 'undefined') startPage();
