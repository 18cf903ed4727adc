import { infiniteQueryOptions, queryOptions, useInfiniteQuery, useQuery, useQueryClient } from "@tanstack/react-query";
import type { Client, Playlist } from "../../sdk";
import { useApiClient } from "./api-client-context";
import { HOUR_MS, ONE_OFF } from "./query-client";

export interface PlaylistInput {
  playlistId: string | undefined;
  withAudio?: boolean;
}

const KEYS = {
  playlist: ({ playlistId, withAudio = false }: PlaylistInput) =>
    ["GET_PLAYLIST", playlistId, withAudio ? "true" : "false"] as const,
  popular: ["popularPlaylists"] as const,
  newPlaylists: ["newPlaylists"] as const,
  // Search results live apart from every other query, whatever the text.
  search: (name: string) => ["SEARCH_PLAYLISTS", name] as const,
};

export function getPlaylistQuery({ client, input }: { client: Client; input: PlaylistInput }) {
  return queryOptions({
    queryKey: KEYS.playlist(input),
    queryFn: () => client.playlists.getOne(input.playlistId!, input.withAudio ?? false),
    enabled: !!input.playlistId,
    staleTime: HOUR_MS,
  });
}

export function useGetPlaylist(input: PlaylistInput) {
  const { client } = useApiClient();
  return useQuery(getPlaylistQuery({ client, input }));
}

export function useLazyGetPlaylist() {
  const { client } = useApiClient();
  const queryClient = useQueryClient();
  return (input: PlaylistInput) => queryClient.fetchQuery({ ...getPlaylistQuery({ client, input }), ...ONE_OFF });
}

export function popularPlaylistsQuery(client: Client) {
  return queryOptions({ queryKey: KEYS.popular, queryFn: () => client.playlists.getPopularPlaylists() });
}

export function usePopularPlaylist() {
  const { client } = useApiClient();
  return useQuery(popularPlaylistsQuery(client));
}

export function searchResultsQuery(client: Client, name: string) {
  return queryOptions({
    queryKey: KEYS.search(name),
    queryFn: () => client.playlists.search(name),
    enabled: name !== "",
    staleTime: HOUR_MS,
  });
}

export function useSearchResults(name: string) {
  const { client } = useApiClient();
  return useQuery(searchResultsQuery(client, name));
}

export const NEW_PLAYLISTS_PAGE_SIZE = 30;

/**
 * The new playlists, 30 a page from page 1; after an empty page there is no
 * next one. Fresh for 1 ms, so every screen that starts to use it refetches.
 */
export function newPlaylistsQuery(client: Client) {
  return infiniteQueryOptions({
    queryKey: KEYS.newPlaylists,
    initialPageParam: 1,
    queryFn: ({ pageParam }) => client.playlists.getNewPlaylists({ page: pageParam, pageSize: NEW_PLAYLISTS_PAGE_SIZE }),
    getNextPageParam: (lastPage: Playlist[], allPages: Playlist[][]) =>
      lastPage.length > 0 ? allPages.length + 1 : undefined,
    staleTime: 1,
  });
}

export function useFetchNewPlaylists() {
  const { client } = useApiClient();
  const query = useInfiniteQuery(newPlaylistsQuery(client));
  const playlists = (query.data?.pages ?? []).flat().filter((p): p is Playlist => !!p);
  return { ...query, playlists };
}
