// The one way the interface talks to the program: JSON over /api/, with the
// headers the entry module sets once it has read them from the page.

export class ApiError extends Error {
  constructor(message, code, status) {
    super(message);
    this.name = 'ApiError';
    this.code = code;
    this.status = status;
  }
}

const headers = {};

// The program's token for this page, which every request to it carries in
// TOKEN_HEADER; it travels in the page, never in a URL. Empty without a page.
export const TOKEN_HEADER = 'X-Plays-Token';

export function pageToken() {
  const meta = globalThis.document?.querySelector('meta[name="plays-token"]');
  return meta ? meta.content : '';
}

// Adds a header to every request (the page's API token).
export function setApiHeader(name, value) {
  headers[name] = value;
}

// GET /api/<path>, or POST with `body` as JSON. Resolves to the parsed answer
// (null when empty); a refusal rejects with an ApiError holding the server's
// error code.
export async function api(path, body) {
  const init = {headers: {...headers}};
  if (body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch('/api/' + path, init);
  const text = await res.text();
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (!res.ok) throw new ApiError((data && data.error) || text || res.statusText, data && data.code, res.status);
  return data;
}
