// @ts-check
// The web API's catalogue: songs, playlists, categories, their action
// reports, the search key and the banners.
import { imagePath } from "../catalogue.js";
import { HttpError } from "../http-util.js";

/** @param {import("../server.js").RouteTable} table @param {import("../server.js").Service} service */
export function catalogueRoutes({ route }, { catalogue, paginate, recordAction, requireSelf, searchKeyOf, seed }) {
  route("GET", "/v1/song", ({ query }) => {
    const categoryId = query.get("categoryId");
    const category = categoryId ? catalogue.categories.get(categoryId) : undefined;
    if (categoryId && !category) throw new HttpError(404, "Category not found");
    const ids = category ? category.songIds : [...catalogue.songs.keys()];
    return paginate(query, ids.map((/** @type {string} */ id) => catalogue.songRecord(catalogue.songs.get(id), false)));
  });
  route("GET", "/v1/song/:id", ({ params }) => {
    const song = catalogue.songs.get(params.id);
    if (!song) throw new HttpError(404, "Song not found");
    return catalogue.songRecord(song, true);
  });
  route("POST", "/v1/song/:id/action", ({ params, user, body, req }) => {
    if (!catalogue.songs.has(params.id)) throw new HttpError(404, "Song not found");
    return recordAction("song", user, params.id, body, req);
  });
  route("GET", "/v1/playlist", ({ query }) => {
    let list = [...catalogue.playlists.values()];
    const categoryId = query.get("categoryId");
    if (categoryId) {
      const category = catalogue.categories.get(categoryId);
      if (!category) throw new HttpError(404, "Category not found");
      list = list.filter((p) => category.playlistIds.includes(p.id));
    }
    const userId = query.get("userId");
    if (userId) list = list.filter((p) => p.userId === userId);
    if (query.get("orderBy") === "createdAt") list.sort((a, b) => b.createdAt.localeCompare(a.createdAt));
    else list.sort((a, b) => a.position - b.position);
    return paginate(query, list.map((p) => catalogue.playlistRecord(p, false)));
  });
  route("GET", "/v1/playlist/popular-playlists", ({ query }) => {
    const list = [...catalogue.playlists.values()].sort((a, b) => b.popularity - a.popularity);
    return paginate(query, list.map((p) => catalogue.playlistRecord(p, false)));
  });
  route("GET", "/v1/playlist/search", ({ query }) => {
    const name = (query.get("name") ?? "").trim().toLowerCase();
    if (!name) throw new HttpError(400, "name is required");
    return [...catalogue.playlists.values()]
      .filter((p) => p.name.toLowerCase().includes(name))
      .map((p) => catalogue.playlistRecord(p, false));
  });
  route("GET", "/v1/playlist/:id", ({ params, query }) => {
    const playlist = catalogue.playlists.get(params.id);
    if (!playlist) throw new HttpError(404, "Playlist not found");
    return catalogue.playlistRecord(playlist, query.get("withAudio") === "true");
  });
  route("POST", "/v1/playlist/:id/action", ({ params, user, body, req }) => {
    if (!catalogue.playlists.has(params.id)) throw new HttpError(404, "Playlist not found");
    return recordAction("playlist", user, params.id, body, req);
  });
  route("GET", "/v1/category", () => [...catalogue.categories.values()].map(catalogue.categoryRecord));
  route("GET", "/v1/category/:id", ({ params }) => {
    const category = catalogue.categories.get(params.id);
    if (!category) throw new HttpError(404, "Category not found");
    return catalogue.categoryRecord(category);
  });
  route("POST", "/v1/category/:id/action", ({ params, user, body, req }) => {
    if (!catalogue.categories.has(params.id)) throw new HttpError(404, "Category not found");
    return recordAction("category", user, params.id, body, req);
  });
  route("GET", "/v1/typesense/api-key/user/:userId", ({ params, user }) => {
    requireSelf(user, params.userId);
    // A per-user key for the search endpoints below.
    return { apiKey: searchKeyOf(user.id) };
  });

  route("GET", "/v1/banner/:page", ({ params, query }) => {
    const type = query.get("type");
    return (seed.banners ?? [])
      .filter((/** @type {any} */ b) => b.page === params.page && (!type || b.type === type))
      .map((/** @type {any} */ banner) => {
        const { imageId, ...fields } = banner;
        return { ...fields, image: { filePath: imagePath(imageId) } };
      });
  });
}
