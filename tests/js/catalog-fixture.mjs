// The catalogue the unit tests share.

// A small catalogue: ids, categories, counts and texts chosen to show ties and the removed rule.
export function play(id, extra = {}) {
  return {
    id,
    slug: `p-${id}`,
    title: {zh: `玩法${id}`, en: `Play ${id}`},
    description: {zh: '', en: ''},
    author: {name: 'Someone'},
    category: 'games',
    publishedAt: `2026-01-${String(id).padStart(2, '0')}T00:00:00Z`,
    downloads: 0,
    hearts: 0,
    comments: 0,
    ...extra,
  };
}

export function catalog() {
  return {
    categories: [
      {key: 'games', name: {zh: '游戏', en: 'Games'}, count: 4},
      {key: 'tools', name: {zh: '工具', en: 'Tools'}, count: 1},
    ],
    topics: [
      {key: 'must-play', name: {zh: '必玩', en: 'Must play'}, ids: [5, 4, 3, 2, 1, 6]},
      {key: 'holiday', name: {zh: '节日', en: 'Holidays'}, ids: [2, 3]},
    ],
    recommendations: [4, 9],
    plays: [
      play(1, {title: {zh: '', en: 'ab racer'}, downloads: 50}),
      play(2, {author: {name: 'CD Studio'}, title: {zh: '', en: 'ab quiz'}, downloads: 50}),
      play(3, {category: 'tools', downloads: 10, description: {zh: '', en: 'cd player'}}),
      play(4, {downloads: 99, removed: true}),
      play(5, {downloads: 1}),
      play(6, {downloads: 70, publishedAt: '2026-02-01T00:00:00Z'}),
    ],
  };
}
