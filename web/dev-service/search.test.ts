// @vitest-environment node
// The local search endpoints, driven through the search client the page uses.
import { Client as SearchClient } from "typesense";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { searchDocuments } from "./search.js";
import { control, DEMO, signedInClient, startService, type DevService } from "./test-support";

let service: DevService;
let apiKey: string;

const QUERY_BY = "name,genre,description,bpm,instrumentation,categoryNames,artistNames";
const WEIGHTS = "3,2,2,2,2,2,1";

function searchClient(key: string) {
  const { port } = service;
  return new SearchClient({
    nodes: [{ host: "127.0.0.1", port, protocol: "http" }],
    apiKey: key,
    numRetries: 0,
    connectionTimeoutSeconds: 5,
    logLevel: "silent",
  });
}

function searchPlaylists(key: string, q: string, page = 1, perPage = 15) {
  return searchClient(key)
    .collections("playlists")
    .documents()
    .search({ q, query_by: QUERY_BY, query_by_weights: WEIGHTS, prioritize_exact_match: false, per_page: perPage, page });
}

beforeAll(async () => {
  service = await startService();
  const client = await signedInClient(service);
  ({ apiKey } = await client.typesense.getApiKey(DEMO.userId));
});
afterAll(async () => {
  await service?.close();
});

describe("search endpoint", () => {
  it("finds playlists by a word's beginning, with their picture path", async () => {
    const answer = await searchPlaylists(apiKey, "cal");
    expect(answer.found).toBe(1);
    expect(answer.hits?.[0]?.document).toMatchObject({
      id: "playlist-morning",
      name: "Morning Calm",
      imageUrl: "images/playlist-morning.svg",
    });
  });

  it("answers no hits for a text that matches nothing", async () => {
    const answer = await searchPlaylists(apiKey, "zzz");
    expect(answer).toMatchObject({ found: 0, hits: [], page: 1 });
  });

  it("pages the hits in score order", async () => {
    const all = await searchPlaylists(apiKey, "*", 1, 250);
    const first = await searchPlaylists(apiKey, "*", 1, 4);
    const second = await searchPlaylists(apiKey, "*", 2, 4);
    expect(first.found).toBe(all.found);
    const ids = [...(first.hits ?? []), ...(second.hits ?? [])].map((h) => (h.document as { id: string }).id);
    expect(ids).toEqual(all.hits?.map((h) => (h.document as { id: string }).id));
  });

  it("refuses a missing or forged key, and fails while switched off", async () => {
    await expect(searchPlaylists("not-a-key", "calm")).rejects.toMatchObject({ httpStatus: 401 });
    await control(service, "POST", "search", { ok: false });
    try {
      await expect(searchPlaylists(apiKey, "calm")).rejects.toMatchObject({ httpStatus: 503 });
    } finally {
      await control(service, "POST", "search", { ok: true });
    }
  });

  it("answers a multi-search per search, with an error entry for a bad one", async () => {
    const answer = await searchClient(apiKey).multiSearch.perform({
      searches: [
        { collection: "playlists", q: "lounge", query_by: QUERY_BY },
        { collection: "songs", q: "lounge", query_by: QUERY_BY },
      ],
    });
    expect(answer.results[0]).toMatchObject({ found: 1 });
    expect(answer.results[1]).toMatchObject({ code: 404 });
  });
});

describe("scoring", () => {
  const docs = [
    { id: "a", name: "Quiet", description: "a river walk" },
    { id: "b", name: "River", description: "quiet" },
  ];
  it("ranks a match in a heavier field first and keeps order on ties", () => {
    const result = searchDocuments(docs, { q: "river", query_by: "name,description", query_by_weights: "3,2" });
    expect(result.hits.map((h) => h.document.id)).toEqual(["b", "a"]);
    const tie = searchDocuments(docs, { q: "river", query_by: "name,description", query_by_weights: "1,1" });
    expect(tie.hits.map((h) => h.document.id)).toEqual(["a", "b"]);
  });

  it.each([
    [{ query_by: "name" }, 400],
    [{ q: "x" }, 400],
    [{ q: "x", query_by: "colour" }, 404],
    [{ q: "x", query_by: "name", query_by_weights: "1,2" }, 400],
    [{ q: "x", query_by: "name", per_page: 251 }, 422],
    [{ q: "x", query_by: "name", page: 0 }, 422],
  ])("refuses %j with %i", (params, status) => {
    expect(() => searchDocuments(docs, params)).toThrow(expect.objectContaining({ status }));
  });
});

describe("refusals", () => {
  it("refuses a web-API route on request and answers again when cleared", async () => {
    const client = await signedInClient(service);
    const path = `/v1/user/${DEMO.userId}/favorites/songs`;
    await control(service, "POST", "refuse", { method: "POST", path, status: 422 });
    await expect(client.users.addFavoriteSong(DEMO.userId, "song-001")).rejects.toMatchObject({ status: 422 });
    await control(service, "POST", "refuse", { method: "POST", path, status: null });
    await expect(client.users.addFavoriteSong(DEMO.userId, "song-001")).resolves.toBeUndefined();
  });
});
