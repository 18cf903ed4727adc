// Songs, cached one by one so that signed addresses are reused while they
// have more than an hour left.
import { queryOptions, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import type { Client, Song } from "../../sdk";
import { useApiClient } from "./api-client-context";
import { DAY_MS, HOUR_MS, ONE_OFF } from "./query-client";

const KEYS = {
  song: (songId: string | undefined) => ["GET_SONG", songId] as const,
  songs: (songIds: readonly string[]) => ["GET_SONGS", songIds] as const,
};

/** Expiry of a signed address: its "Expires" parameter (Unix seconds), else 24 hours after `fetchedAt`. */
export function songExpiry(song: Song | undefined, fetchedAt: number): number {
  const filePath = song?.audio?.filePath;
  if (filePath) {
    try {
      const expires = new URL(filePath, "http://relative.invalid").searchParams.get("Expires");
      if (expires !== null && expires !== "" && Number.isFinite(Number(expires))) return Number(expires) * 1000;
    } catch {
      // not an address: no expiry of its own
    }
  }
  return fetchedAt + DAY_MS;
}

/** Fresh until an hour before the signed address expires; stale at once without data. */
export function songStaleTime(song: Song | undefined, fetchedAt: number): number {
  if (!song) return 0;
  return Math.max(0, songExpiry(song, fetchedAt) - fetchedAt - HOUR_MS);
}

export function getSongQuery(client: Client, songId: string | undefined) {
  return queryOptions({
    queryKey: KEYS.song(songId),
    queryFn: () => {
      if (!songId) throw new Error("Song ID is undefined");
      return client.songs.getOne(songId);
    },
    enabled: !!songId,
    staleTime: (query) => songStaleTime(query.state.data, query.state.dataUpdatedAt),
    gcTime: DAY_MS,
  });
}

/** The songs that could be fetched, in the order of the ids. */
export function getSongsQuery(queryClient: QueryClient, client: Client, songIds: readonly string[]) {
  return queryOptions({
    queryKey: KEYS.songs(songIds),
    queryFn: async () => {
      const songs = await Promise.all(
        songIds.map((id) => fetchSong(queryClient, client, id).catch(() => undefined)),
      );
      return songs.filter((song): song is Song => !!song);
    },
    staleTime: HOUR_MS,
    refetchInterval: HOUR_MS,
  });
}

function fetchSong(queryClient: QueryClient, client: Client, songId: string): Promise<Song> {
  return queryClient.fetchQuery({ ...getSongQuery(client, songId), ...ONE_OFF });
}

export function useGetSong(songId: string | undefined, enabled = true) {
  const { client } = useApiClient();
  return useQuery({ ...getSongQuery(client, songId), enabled });
}

export function useGetSongs(songIds: readonly string[], enabled = true) {
  const { client } = useApiClient();
  const queryClient = useQueryClient();
  return useQuery({ ...getSongsQuery(queryClient, client, songIds), enabled });
}

export interface SongCache {
  /** The cached song while fresh, else a fresh fetch (no retry); nothing without an id. */
  getSongById(songId: string | undefined): Promise<Song | undefined>;
  prefetchSong(songId: string | undefined): Promise<void>;
  getSongQuery(songId: string | undefined): ReturnType<typeof getSongQuery>;
  getSongsQuery(songIds: readonly string[]): ReturnType<typeof getSongsQuery>;
}

export function makeSongCache(queryClient: QueryClient, client: Client): SongCache {
  return {
    getSongById: async (songId) => (songId ? fetchSong(queryClient, client, songId) : undefined),
    prefetchSong: async (songId) => {
      if (songId) await queryClient.prefetchQuery({ ...getSongQuery(client, songId), ...ONE_OFF });
    },
    getSongQuery: (songId) => getSongQuery(client, songId),
    getSongsQuery: (songIds) => getSongsQuery(queryClient, client, songIds),
  };
}

export function useSongCache(): SongCache {
  const { client } = useApiClient();
  return makeSongCache(useQueryClient(), client);
}
