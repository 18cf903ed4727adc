import { queryOptions, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import type { Client, Playlist, Song } from "../../sdk";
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

/** What the favourites lists need of the selected zone; absent without a connection. */
export interface FavouritesZoneQueue {
  /** True while the zone's queue runs under the favourites context. */
  playsFavourites(): boolean;
  addSongToQueue(song: Song): void;
  removeSongFromQueue(songId: string): void;
}

export interface FavouritesOptions {
  queue?: FavouritesZoneQueue;
  /** Called with the text of a refused change. */
  onError: (message: string) => void;
}

const messageOf = (error: unknown) =>
  error instanceof Error && error.message ? error.message : "Something went wrong";

/**
 * The signed-in user's favourite songs and playlists as this screen holds
 * them: fetched once, changed at once by the handlers and put back, with a
 * message, when the service refuses the change.
 */
export function useFavourites({ queue, onError }: FavouritesOptions) {
  const { client, userId } = useApiClient();
  const cache = useFavouritesCache();
  const [songs, setSongsState] = useState<Song[]>([]);
  const [playlists, setPlaylistsState] = useState<Playlist[]>([]);
  const [isLoading, setIsLoading] = useState(false);
  // The lists as last set, so that quick successive changes each see the one before.
  const current = useRef({ songs, playlists });
  const setSongs = (next: Song[]) => {
    current.current.songs = next;
    setSongsState(next);
  };
  const setPlaylists = (next: Playlist[]) => {
    current.current.playlists = next;
    setPlaylistsState(next);
  };

  useEffect(() => {
    if (!userId) return;
    let gone = false;
    setIsLoading(true);
    (async () => {
      try {
        const favouritePlaylists = await cache.getFavouritePlaylists(client, userId);
        const favouriteSongs = await cache.getFavouriteSongs(client, userId);
        if (gone) return;
        setPlaylists(favouritePlaylists ?? []);
        setSongs(favouriteSongs ?? []);
      } catch (error) {
        console.error("Error fetching favourites:", error);
      } finally {
        if (!gone) setIsLoading(false);
      }
    })();
    return () => {
      gone = true;
    };
    // Fetched once per screen and user.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [client, userId]);

  async function change<T>(
    list: "songs" | "playlists",
    next: (before: T[]) => T[],
    call: () => Promise<void>,
    invalidate: () => Promise<void>,
    zoneStep?: () => void,
  ) {
    const before = current.current[list] as unknown as T[];
    const set = (list === "songs" ? setSongs : setPlaylists) as (value: T[]) => void;
    set(next(before));
    zoneStep?.();
    try {
      await call();
      await invalidate();
    } catch (error) {
      set(before);
      onError(messageOf(error));
    }
  }

  return {
    isLoading,
    songs,
    playlists,
    isFavouriteSong: (songId: string) => songs.some((s) => s.id === songId),
    isFavouritedPlaylist: (playlistId: string) => playlists.some((p) => p.id === playlistId),
    handleAddSongToFavourites: (song: Song) =>
      change<Song>(
        "songs",
        (before) => [...before, song],
        () => client.users.addFavoriteSong(userId!, song.id),
        cache.invalidateFavouriteSongsCache,
        () => {
          if (queue?.playsFavourites()) queue.addSongToQueue(song);
        },
      ),
    handleDeleteSongFromFavourites: (song: Song) =>
      change<Song>(
        "songs",
        (before) => before.filter((s) => s.id !== song.id),
        () => client.users.removeFavoriteSong(userId!, song.id),
        cache.invalidateFavouriteSongsCache,
        () => {
          if (queue?.playsFavourites()) queue.removeSongFromQueue(song.id);
        },
      ),
    handleAddPlaylistToFavourites: (playlist: Playlist) =>
      change<Playlist>(
        "playlists",
        (before) => [...before, playlist],
        () => client.users.addFavoritePlaylist(userId!, playlist.id),
        cache.invalidateFavouritePlaylistsCache,
      ),
    handleDeletePlaylistFromFavourites: (playlist: Playlist) =>
      change<Playlist>(
        "playlists",
        (before) => before.filter((p) => p.id !== playlist.id),
        () => client.users.removeFavoritePlaylist(userId!, playlist.id),
        cache.invalidateFavouritePlaylistsCache,
      ),
  };
}
