// What a screen reader hears of things that change by themselves: the shell's
// two live regions, one polite (progress, stages, results) and one assertive
// (errors). Progress comes on every poll; it is passed on at most once per
// `gap` so that the reader does not chatter, and a stage change or a result
// always goes at once and drops the progress still waiting.

export const PROGRESS_GAP_MS = 8000;

// write(kind, text) puts the text into the 'polite' or 'assertive' region;
// the clock and timer are injected for tests.
export function createAnnouncer({
  write,
  now = () => Date.now(),
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (id) => clearTimeout(id),
  gap = PROGRESS_GAP_MS,
}) {
  let lastAt = -Infinity;  // when the polite region last spoke
  let lastText = '';
  let pending = null;
  let timer = null;

  const cancel = () => {
    if (timer !== null) clearTimer(timer);
    timer = null;
    pending = null;
  };
  const speak = (text) => {
    lastAt = now();
    lastText = text;
    write('polite', text);
  };

  return {
    // A stage change or a result.
    status(text) {
      if (!text) return;
      cancel();
      speak(text);
    },
    // A figure that moves on its own; only the newest one is kept.
    progress(text) {
      if (!text || text === lastText) return;
      const wait = lastAt + gap - now();
      if (wait <= 0) {
        cancel();
        speak(text);
        return;
      }
      pending = text;
      if (timer === null) {
        timer = setTimer(() => {
          timer = null;
          const next = pending;
          pending = null;
          if (next && next !== lastText) speak(next);
        }, wait);
      }
    },
    // A failure the user must hear now.
    alert(text) {
      if (text) write('assertive', text);
    },
  };
}

// The regions are emptied first, so that the same words said twice are heard twice.
function writeRegion(kind, text) {
  const el = typeof document !== 'undefined' && document.getElementById('live-' + kind);
  if (!el) return;
  el.textContent = '';
  setTimeout(() => {
    el.textContent = text;
  }, 60);
}

export const announce = createAnnouncer({write: writeRegion});

// Follows one display that changes by itself (a sync, an install). Each
// poll hands it what the display says: {key, status, progress, alert}. A new
// key (a step or a result) is said at once, as an alert or a status; under
// the same key only the progress figure is passed on. A null key says nothing.
export function createSpeaker(to = announce) {
  let last = '';
  return {
    say({key, status, progress, alert}) {
      if (key === null || key === undefined) return;
      if (key === last) {
        if (progress) to.progress(progress);
        return;
      }
      last = key;
      if (alert)
        to.alert(alert);
      else if (status)
        to.status(status);
    },
    // The display opened anew: its first state is said again.
    reset() {
      last = '';
    },
  };
}
