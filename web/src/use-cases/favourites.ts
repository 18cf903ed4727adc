import { queryOptions, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import type { Client } from "../../sdk";
import { useApiClient } from "./api-client-context";
import { DAY_MS, ONE_OFF } from "./query-client";

const KEYS = {
  songs: ["favourite-songs"] as const,
  playlists: ["favourite-playlists"] as const,
};

export function favouriteSongsQuery(client: Client, userId: string | undefined) {
  return queryOptions({
    queryKey: KEYS.songs,
    queryFn: () => client.users.getFavoriteSongs(userId!),
    enabled: !!userId,
    staleTime: DAY_MS,
    refetchInterval: DAY_MS,
  });
}

export function favouritePlaylistsQuery(client: Client, userId: string | undefined) {
  return queryOptions({
    queryKey: KEYS.playlists,
    queryFn: () => client.users.getFavoritePlaylists(userId!),
    enabled: !!userId,
    staleTime: DAY_MS,
    refetchInterval: DAY_MS,
  });
}

export function useFavouriteSongs() {
  const { client, userId } = useApiClient();
  return useQuery(favouriteSongsQuery(client, userId));
}

export function useFavouritePlaylists() {
  const { client, userId } = useApiClient();
  return useQuery(favouritePlaylistsQuery(client, userId));
}

export function makeFavouritesCache(queryClient: QueryClient) {
  return {
    getFavouriteSongs: (client: Client, userId: string) =>
      queryClient.fetchQuery({ ...favouriteSongsQuery(client, userId), ...ONE_OFF }),
    getFavouritePlaylists: (client: Client, userId: string) =>
      queryClient.fetchQuery({ ...favouritePlaylistsQuery(client, userId), ...ONE_OFF }),
    invalidateFavouriteSongsCache: () =>
      queryClient
        .invalidateQueries({ queryKey: KEYS.songs })
        .catch((error) => console.error("Error invalidating favourite songs cache", error)),
    invalidateFavouritePlaylistsCache: () =>
      queryClient
        .invalidateQueries({ queryKey: KEYS.playlists })
        .catch((error) => console.error("Error invalidating favourite playlists cache", error)),
  };
}

export function useFavouritesCache() {
  return makeFavouritesCache(useQueryClient());
}
