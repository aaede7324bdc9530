'use strict';

// The interface frame. The page reads its API token from the meta tag the
// server fills in and sends it back with every API call.
const TOKEN = document.querySelector('meta[name="plays-token"]').content;

async function api(path, body) {
  const init = { headers: { 'X-Plays-Token': TOKEN } };
  if (body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch('/api/' + path, init);
  const data = await res.json().catch(() => null);
  if (!res.ok) {
    const err = new Error((data && data.error) || res.statusText);
    err.code = (data && data.code) || 'other';
    throw err;
  }
  return data;
}

document.getElementById('app').textContent = 'AI Solvenar 玩法社区';
