// @ts-check
// A small search service over the catalogue's playlists, answering the
// part of the search service's HTTP API that the page's search client uses:
// GET /collections/<name>/documents/search and POST /multi_search, with the
// per-user key in the "x-typesense-api-key" header (or query parameter).
import { HttpError } from "./http-util.js";

export const SEARCH_COLLECTION = "playlists";
const SEARCHABLE = new Set(["name", "genre", "description", "bpm", "instrumentation", "categoryNames", "artistNames"]);
const DEFAULT_PER_PAGE = 10;
const MAX_PER_PAGE = 250;

/**
 * The documents of the "playlists" collection, made from the catalogue.
 * `imageUrl` is a path on the image host, as the web API's pictures are.
 * @param {ReturnType<typeof import("./catalogue.js").makeCatalogue>} catalogue
 */
export function playlistDocuments(catalogue) {
  const categories = [...catalogue.categories.values()];
  return [...catalogue.playlists.values()]
    .sort((a, b) => a.position - b.position)
    .map((p) => {
      const artistNames = new Set();
      for (const songId of p.songIds) {
        for (const artistId of catalogue.songs.get(songId)?.artistIds ?? []) {
          const name = catalogue.artists.get(artistId)?.name;
          if (name) artistNames.add(name);
        }
      }
      return {
        id: p.id,
        name: p.name,
        genre: p.genre ?? "",
        description: p.description ?? "",
        bpm: p.bpm ?? "",
        instrumentation: p.instrumentation ?? "",
        categoryNames: categories.filter((c) => c.playlistIds.includes(p.id)).map((c) => c.name),
        artistNames: [...artistNames],
        ...(p.image === null ? {} : { imageUrl: `images/${p.id}.svg` }),
      };
    });
}

/** @param {string} text */
const words = (text) => text.toLowerCase().split(/[^\p{L}\p{N}]+/u).filter(Boolean);

/**
 * One search of a collection, with the service's parameter names. Every word
 * of `q` must begin a word of one of the `query_by` fields; a document's score
 * is the sum of the weights of the fields that hold a word, and ties keep the
 * collection's order. "*" matches everything.
 * @param {any[]} documents
 * @param {Record<string, unknown>} params
 */
export function searchDocuments(documents, params) {
  if (typeof params.q !== "string") throw new HttpError(400, "Parameter `q` is required.");
  const fields = String(params.query_by ?? "")
    .split(",")
    .map((f) => f.trim())
    .filter(Boolean);
  if (params.q !== "*" && fields.length === 0) throw new HttpError(400, "No search fields specified for the query.");
  for (const field of fields) {
    if (!SEARCHABLE.has(field)) throw new HttpError(404, `Could not find a field named \`${field}\` in the schema.`);
  }
  const weights = String(params.query_by_weights ?? "")
    .split(",")
    .filter(Boolean)
    .map(Number);
  if (weights.length > 0 && (weights.length !== fields.length || weights.some((w) => !Number.isFinite(w) || w < 0))) {
    throw new HttpError(400, "Number of weights in `query_by_weights` does not match number of `query_by` fields.");
  }
  const perPage = params.per_page === undefined ? DEFAULT_PER_PAGE : Number(params.per_page);
  const page = params.page === undefined ? 1 : Number(params.page);
  if (!Number.isInteger(perPage) || perPage < 0 || perPage > MAX_PER_PAGE) {
    throw new HttpError(422, `Only upto ${MAX_PER_PAGE} hits can be fetched per page.`);
  }
  if (!Number.isInteger(page) || page < 1) throw new HttpError(422, "Parameter `page` must be an unsigned integer.");

  const terms = params.q === "*" ? [] : words(params.q);
  /** @type {{ document: any, score: number }[]} */
  const matches = [];
  for (const document of documents) {
    if (params.q === "*") {
      matches.push({ document, score: 0 });
      continue;
    }
    if (terms.length === 0) continue;
    const fieldWords = fields.map((f) => words([document[f] ?? ""].flat().join(" ")));
    const allFound = terms.every((t) => fieldWords.some((ws) => ws.some((w) => w.startsWith(t))));
    if (!allFound) continue;
    let score = 0;
    fieldWords.forEach((ws, i) => {
      if (terms.some((t) => ws.some((w) => w.startsWith(t)))) score += weights[i] ?? 1;
    });
    matches.push({ document, score });
  }
  matches.sort((a, b) => b.score - a.score);
  const pageHits = matches.slice((page - 1) * perPage, page * perPage);
  return {
    facet_counts: [],
    found: matches.length,
    out_of: documents.length,
    page,
    request_params: { collection_name: SEARCH_COLLECTION, per_page: perPage, q: params.q },
    search_time_ms: 0,
    hits: pageHits.map(({ document, score }) => ({ document, highlights: [], text_match: score })),
  };
}
