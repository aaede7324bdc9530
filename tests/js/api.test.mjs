// Unit tests of the API client: what a request carries and how answers and
// refusals come back.

import assert from 'node:assert/strict';
import {afterEach, describe, it} from 'node:test';

import {api, ApiError, setApiHeader} from '../../web/lib/api.js';

const realFetch = globalThis.fetch;
afterEach(() => {
  globalThis.fetch = realFetch;
});

// Answers every request with `status` and `text`, recording the requests.
function serve(status, text, statusText = '') {
  const sent = [];
  globalThis.fetch = async (url, init) => {
    sent.push({url, ...init});
    return {ok: status >= 200 && status < 300, status, statusText, text: async () => text};
  };
  return sent;
}

describe('api', () => {
  it('sends the page token on every request and a JSON body on a POST', async () => {
    setApiHeader('X-Plays-Token', 'tok');
    const sent = serve(200, '{"ok":true}');
    assert.deepEqual(await api('state'), {ok: true});
    await api('sync/start', {});
    assert.deepEqual(sent[0], {url: '/api/state', headers: {'X-Plays-Token': 'tok'}});
    assert.deepEqual(sent[1], {
      url: '/api/sync/start',
      method: 'POST',
      headers: {'X-Plays-Token': 'tok', 'Content-Type': 'application/json'},
      body: '{}',
    });
    // The body's header stays with its request.
    await api('state');
    assert.deepEqual(sent[2].headers, {'X-Plays-Token': 'tok'});
  });

  it('answers null for an empty body and rejects a refusal with its code, message and status', async () => {
    serve(200, '');
    assert.equal(await api('flash/reset', {}), null);

    const cases = [
      // [status, body, status text, message, code]
      [400, '{"code":"busy","error":"a task runs"}', 'Bad Request', 'a task runs', 'busy'],
      [403, 'Forbidden\n', 'Forbidden', 'Forbidden\n', null],
      [500, '', 'Internal Server Error', 'Internal Server Error', null],
      [400, '{"error":"no code"}', 'Bad Request', 'no code', undefined],
    ];
    for (const [status, text, statusText, message, code] of cases) {
      serve(status, text, statusText);
      const err = await api('x').then(() => null, (e) => e);
      assert.ok(err instanceof ApiError, text);
      assert.deepEqual([err.message, err.code, err.status], [message, code, status], text);
    }
  });
});
