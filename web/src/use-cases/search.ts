// Playlist search over the search service, with the per-user key the web API
// hands out. The key lives only inside the search client.
import { useInfiniteQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { Client as TypesenseClient } from "typesense";
import { useApiClient } from "./api-client-context";

export const SEARCH_COLLECTION = "playlists";
export const HITS_PER_PAGE = 15;
export const ANALYTICS_DEBOUNCE_MS = 500;
export const SEARCH_PARAMETERS = {
  query_by: "name,genre,description,bpm,instrumentation,categoryNames,artistNames",
  query_by_weights: "3,2,2,2,2,2,1",
  prioritize_exact_match: false,
} as const;

/** A document of the "playlists" collection, as the page reads it. */
export interface TypesensePlaylist {
  id: string;
  name: string;
  imageUrl?: string;
}

export interface SearchRequest {
  collection: string;
  text: string;
  /** From 0. */
  page: number;
  hitsPerPage: number;
}

export interface SearchResult {
  hits: TypesensePlaylist[];
  nbHits: number;
  processingTimeMS: number;
  hitsPerPage: number;
  nbPages: number;
  /** From 0. */
  page: number;
  query: string;
  params: string;
}

export interface SearchClient {
  search(requests: SearchRequest[]): Promise<SearchResult[]>;
}

export interface SearchSettings {
  HOST: string;
  PORT: number;
  TLS: boolean;
}

export type SearchAnalytics = (event: { query: string; hitCount: number }) => void;

const emptyResult = (): SearchResult => ({
  hits: [],
  nbHits: 0,
  processingTimeMS: 0,
  hitsPerPage: 0,
  nbPages: 0,
  page: 0,
  query: "",
  params: "",
});

// One pending analytics event for the page's life: a burst of searches
// reports only its last answer.
let analyticsTimer: ReturnType<typeof setTimeout> | undefined;
function reportSearch(track: SearchAnalytics, event: { query: string; hitCount: number }) {
  if (analyticsTimer !== undefined) clearTimeout(analyticsTimer);
  analyticsTimer = setTimeout(() => {
    analyticsTimer = undefined;
    track(event);
  }, ANALYTICS_DEBOUNCE_MS);
}

/** Drops a pending analytics event (tests). */
export function resetSearchAnalytics(): void {
  if (analyticsTimer !== undefined) clearTimeout(analyticsTimer);
  analyticsTimer = undefined;
}

/**
 * A search client for one node. A first request whose text is blank is
 * answered empty without contacting the service; every answered request is
 * reported to the analytics (debounced).
 */
export function makeSearchClient(settings: SearchSettings, apiKey: string, track: SearchAnalytics): SearchClient {
  const service = new TypesenseClient({
    nodes: [{ host: settings.HOST, port: settings.PORT, protocol: settings.TLS ? "https" : "http" }],
    apiKey,
    numRetries: 0,
    connectionTimeoutSeconds: 10,
    logLevel: "silent",
  });
  return {
    async search(requests) {
      if ((requests[0]?.text ?? "").trim() === "") return requests.map(emptyResult);
      const answer = await service.multiSearch.perform<[TypesensePlaylist]>({
        searches: requests.map((r) => ({
          collection: r.collection,
          q: r.text,
          ...SEARCH_PARAMETERS,
          per_page: r.hitsPerPage,
          page: r.page + 1,
        })),
      });
      const results = requests.map((request, i): SearchResult => {
        const result = answer.results[i] as
          | { hits?: { document: TypesensePlaylist }[]; found?: number; search_time_ms?: number; error?: string }
          | undefined;
        if (!result || result.error !== undefined) throw new Error(result?.error ?? "Search failed");
        const found = result.found ?? 0;
        return {
          hits: (result.hits ?? []).map((h) => h.document),
          nbHits: found,
          processingTimeMS: result.search_time_ms ?? 0,
          hitsPerPage: request.hitsPerPage,
          nbPages: request.hitsPerPage > 0 ? Math.ceil(found / request.hitsPerPage) : 0,
          page: request.page,
          query: request.text,
          params: "",
        };
      });
      requests.forEach((request, i) => {
        reportSearch(track, { query: request.text, hitCount: results[i]?.hits.length ?? 0 });
      });
      return results;
    },
  };
}

/**
 * The search client of the signed-in user, made again when the web-API client
 * or the user changes; none while settings or the key are missing.
 */
export function useTypesenseSearchClient(
  settings: SearchSettings & { ENV: string },
  track: SearchAnalytics,
): SearchClient | undefined {
  const { client, userId } = useApiClient();
  const [searchClient, setSearchClient] = useState<SearchClient>();
  const { HOST, PORT, TLS, ENV } = settings;
  useEffect(() => {
    setSearchClient(undefined);
    if (!userId || !HOST || !PORT || !ENV) return;
    let gone = false;
    client.typesense
      .getApiKey(userId)
      .then(({ apiKey }) => {
        if (gone || !apiKey) return;
        setSearchClient(makeSearchClient({ HOST, PORT, TLS }, apiKey, track));
      })
      .catch((error: unknown) => console.error("Error fetching API key:", error));
    return () => {
      gone = true;
    };
    // `track` is read when the client is made; it is not a reason to make another.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [client, userId, HOST, PORT, TLS, ENV]);
  return searchClient;
}

/** The pages of hits for a text, 15 at a time; a new text starts from the first page. */
export function useSearchHits(searchClient: SearchClient | undefined, text: string) {
  return useInfiniteQuery({
    queryKey: ["typesense", SEARCH_COLLECTION, text],
    enabled: searchClient !== undefined,
    initialPageParam: 0,
    queryFn: async ({ pageParam }) => {
      const [result] = await searchClient!.search([
        { collection: SEARCH_COLLECTION, text, page: pageParam, hitsPerPage: HITS_PER_PAGE },
      ]);
      return result ?? emptyResult();
    },
    getNextPageParam: (last) => (last.page + 1 < last.nbPages ? last.page + 1 : undefined),
    retry: false,
    staleTime: 0,
    gcTime: 0,
  });
}
