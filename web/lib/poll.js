// The state poll: fetches the server's state document, brings the catalogue
// up to it, tells the pages, and has the frame redraw.

import {api} from './api.js';
import {followCatalog} from './catalog.js';
import {emit, S} from './state.js';

// Milliseconds to the next poll: soon while something runs, slowly when
// idle, and after a failed request.
export const POLL_MS = Object.freeze({busy: 700, idle: 4000, retry: 3000});

const fastWhile = new Map();

// Polls at the busy pace while check() is true (a dialog that follows a task).
export function pollFastWhile(name, check) {
  fastWhile.set(name, check);
}

function busy(st) {
  return (
      !!(st.sync && st.sync.running) || !!(st.flash && st.flash.active) || !!(st.batch && st.batch.running) ||
      [...fastWhile.values()].some((check) => check()));
}

let pollTimer = null;
let pollChain = Promise.resolve();
let pollForce = false;
let redraw = () => {};

// Starts polling; after each poll redraw({prev, force, catalogChanged}) updates the page.
export function startPolling(onPolled) {
  redraw = onPolled;
  return poll(true);
}

// Polls run one after another so that a catalogue reload is never overtaken.
export function poll(forceRender) {
  if (forceRender) pollForce = true;
  pollChain = pollChain.then(pollOnce, pollOnce);
  return pollChain;
}

async function pollOnce() {
  clearTimeout(pollTimer);
  pollTimer = null;
  const force = pollForce;
  pollForce = false;
  let st;
  try {
    st = await api('state');
  } catch {
    pollTimer = setTimeout(poll, POLL_MS.retry);
    return;
  }
  const prev = S.server;
  S.server = st;
  const catalogChanged = await followCatalog(st);
  emit('state', st, prev);

  const task = st.flash || {};
  const prevTask = (prev && prev.flash) || {};
  if (task.stage === 'done' && prevTask.stage !== 'done' && prev) emit('task-done', task);

  redraw({prev, force, catalogChanged});
  pollTimer = setTimeout(poll, busy(st) ? POLL_MS.busy : POLL_MS.idle);
}
