// Lists kept in the browser's local storage as JSON arrays.

// The list under `key`, keeping the entries `keep` accepts; anything
// unreadable counts as none.
export function loadList(key, keep, store = globalThis.localStorage) {
  try {
    const list = JSON.parse((store && store.getItem(key)) || '[]');
    return Array.isArray(list) ? list.filter((d) => d && keep(d)) : [];
  } catch {
    return [];
  }
}

export function saveList(key, list, store = globalThis.localStorage) {
  try {
    if (store) store.setItem(key, JSON.stringify(list));
  } catch {
    // A full or blocked storage only means the list is not kept.
  }
}
