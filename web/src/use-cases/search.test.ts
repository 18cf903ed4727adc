// @vitest-environment node
// The page's search client against the local music service's search endpoint.
import { readFileSync } from "node:fs";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { DEFAULT_SEED_PATH } from "../../dev-service/server.js";
import { DEMO, signedInClient, startService, type DevService } from "../../dev-service/test-support";
import { HITS_PER_PAGE, makeSearchClient, resetSearchAnalytics, SEARCH_COLLECTION } from "./search";

let service: DevService;
let apiKey: string;

beforeAll(async () => {
  // 31 playlists named "Zephyr <n>", besides the seed's own.
  const seed = JSON.parse(readFileSync(DEFAULT_SEED_PATH, "utf8"));
  for (let i = 1; i <= 31; i++) {
    seed.playlists.push({
      ...seed.playlists[0],
      id: `playlist-zephyr-${i}`,
      name: `Zephyr ${i}`,
      description: "",
      genre: "Drone",
      position: 100 + i,
    });
  }
  service = await startService({ seed });
  ({ apiKey } = await (await signedInClient(service)).typesense.getApiKey(DEMO.userId));
});
afterAll(async () => {
  await service?.close();
});
afterEach(() => {
  resetSearchAnalytics();
  vi.useRealTimers();
});

const settings = () => ({ HOST: "127.0.0.1", PORT: service.port, TLS: false });
const request = (text: string, page = 0) => ({ collection: SEARCH_COLLECTION, text, page, hitsPerPage: HITS_PER_PAGE });

describe("search client", () => {
  it("answers a blank text empty without contacting the service", async () => {
    const track = vi.fn();
    // Nothing listens on port 9: a request would fail.
    const client = makeSearchClient({ HOST: "127.0.0.1", PORT: 9, TLS: false }, apiKey, track);
    const [result] = await client.search([request("   ")]);
    expect(result).toEqual({
      hits: [],
      nbHits: 0,
      processingTimeMS: 0,
      hitsPerPage: 0,
      nbPages: 0,
      page: 0,
      query: "",
      params: "",
    });
    expect(track).not.toHaveBeenCalled();
  });

  it("pages 31 matches by 15 and gives hits without a picture none", async () => {
    const client = makeSearchClient(settings(), apiKey, () => {});
    const pages = await Promise.all([0, 1, 2].map(async (p) => (await client.search([request("zephyr", p)]))[0]!));
    expect(pages.map((p) => p.hits.length)).toEqual([15, 15, 1]);
    expect(pages[0]).toMatchObject({ nbHits: 31, nbPages: 3, page: 0 });
    expect(new Set(pages.flatMap((p) => p.hits.map((h) => h.id))).size).toBe(31);
    expect(pages[0]!.hits[0]).toMatchObject({ imageUrl: expect.stringMatching(/^images\//) });
  });

  it("reports only the last search of a burst, 500 ms after it", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const track = vi.fn();
    const client = makeSearchClient(settings(), apiKey, track);
    for (const text of ["c", "ca", "cal", "calm"]) await client.search([request(text)]);
    await vi.advanceTimersByTimeAsync(499);
    expect(track).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(track).toHaveBeenCalledTimes(1);
    expect(track).toHaveBeenCalledWith({ query: "calm", hitCount: 1 });
  });

  it("fails a search with a refused key", async () => {
    const client = makeSearchClient(settings(), "forged", () => {});
    await expect(client.search([request("calm")])).rejects.toBeTruthy();
  });
});
