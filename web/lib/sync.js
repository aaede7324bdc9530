// Starting a library download: the welcome page's first one and every later
// one from the sync dialog, the banners and the top bar.

import {api} from './api.js';
import {renderModal} from './modal.js';
import {poll} from './poll.js';
import {S} from './state.js';

// With a library on disk the sync dialog follows it; the first download is
// followed on the library page itself.
export async function startSync() {
  await api('sync/start', {});
  if (S.server.library.hasIndex) S.modal = 'sync';
  await poll();
  renderModal();
}
