import { queryOptions, useQuery, useQueryClient } from "@tanstack/react-query";
import type { Client } from "../../sdk";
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
