// @ts-check
// Turns the seed into the records the web API answers.

/**
 * @param {any} seed
 * @param {{ signMediaUrl: (songId: string) => string, media: Map<string, { format: string }> }} ctx
 */
export function makeCatalogue(seed, ctx) {
  const artists = new Map(seed.artists.map((/** @type {any} */ a) => [a.id, a]));
  const songs = new Map(seed.songs.map((/** @type {any} */ s) => [s.id, s]));
  const playlists = new Map(seed.playlists.map((/** @type {any} */ p) => [p.id, p]));
  const categories = new Map(seed.categories.map((/** @type {any} */ c) => [c.id, c]));

  /**
   * A picture as a path on the service's image host (its web root); the
   * page puts its configured image address and "/" in front.
   * @param {string} name
   */
  const image = (name) => ({ filePath: imagePath(name) });

  /** @param {any} song @param {boolean} withAudio */
  function songRecord(song, withAudio) {
    const record = {
      id: song.id,
      name: song.name,
      durationInSeconds: song.durationInSeconds,
      createdAt: song.createdAt,
      image: image(song.id),
      songArtists: song.artistIds.map((/** @type {string} */ id) => ({ artist: artists.get(id) })),
    };
    if (!withAudio) return record;
    const filePath = ctx.signMediaUrl(song.id);
    const isMp3 = ctx.media.get(song.id)?.format === "mp3";
    return {
      ...record,
      audio: {
        filePath,
        ...(isMp3
          ? {
              audioVersions: [
                { filePath, durationInSeconds: song.durationInSeconds, trimType: 1, format: 1, quality: 1 },
              ],
            }
          : {}),
      },
    };
  }

  /** @param {any} playlist @param {boolean} withAudio */
  function playlistRecord(playlist, withAudio) {
    const { songIds, popularity: _popularity, ...fields } = playlist;
    return {
      ...fields,
      image: image(playlist.id),
      bannerImage: image(`${playlist.id}-banner`),
      song_playlists: songIds
        .filter((/** @type {string} */ id) => songs.has(id))
        .map((/** @type {string} */ id) => ({ song: songRecord(songs.get(id), withAudio) })),
    };
  }

  /** @param {any} category */
  function categoryRecord(category) {
    return {
      id: category.id,
      name: category.name,
      image: image(category.id),
      backgroundColor: category.backgroundColor,
      tagIds: category.tagIds,
    };
  }

  return { artists, songs, playlists, categories, songRecord, playlistRecord, categoryRecord };
}

/** @param {string} name */
export const imagePath = (name) => `images/${name}.svg`;

/**
 * A simple picture for an id: a coloured square with the id's initials.
 * @param {string} id
 */
export function pictureSvg(id) {
  let hash = 0;
  for (const ch of id) hash = (hash * 31 + ch.charCodeAt(0)) >>> 0;
  const hue = hash % 360;
  const label = id
    .replace(/^(song|playlist|category)-/, "")
    .slice(0, 3)
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, "");
  return `<svg xmlns="http://www.w3.org/2000/svg" width="300" height="300" viewBox="0 0 300 300">
<rect width="300" height="300" fill="hsl(${hue} 45% 40%)"/>
<circle cx="150" cy="150" r="90" fill="hsl(${(hue + 40) % 360} 55% 60%)" opacity="0.7"/>
<text x="150" y="170" font-family="sans-serif" font-size="56" text-anchor="middle" fill="#fff">${label}</text>
</svg>
`;
}
