import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Client, Playlist, Song } from "../../sdk";
import { useFavourites, type FavouritesZoneQueue } from "./favourites";
import { useFetchNewPlaylists } from "./playlists";
import { queryWrapper, testQueryClient } from "./query-testing";

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.restoreAllMocks();
});

const song = (id: string) => ({ id, name: id, durationInSeconds: 60 }) as Song;
const playlist = (id: string) => ({ id, name: id }) as Playlist;

describe("new playlists", () => {
  it("fetches pages of 30 from page 1 and stops after an empty page", async () => {
    const pages = [Array.from({ length: 30 }, (_, i) => playlist(`a${i}`)), [playlist("b0")], []];
    const getNewPlaylists = vi.fn(async ({ page }: { page: number }) => pages[page - 1] ?? []);
    const client = { playlists: { getNewPlaylists } } as unknown as Client;
    const { result } = renderHook(() => useFetchNewPlaylists(), { wrapper: queryWrapper(testQueryClient(), client) });
    await waitFor(() => expect(result.current.playlists).toHaveLength(30));
    await act(() => result.current.fetchNextPage());
    await waitFor(() => expect(result.current.playlists).toHaveLength(31));
    await act(() => result.current.fetchNextPage());
    await waitFor(() => expect(result.current.hasNextPage).toBe(false));
    expect(result.current.playlists).toHaveLength(31);
    expect(getNewPlaylists.mock.calls.map(([p]) => p)).toEqual([
      { page: 1, pageSize: 30 },
      { page: 2, pageSize: 30 },
      { page: 3, pageSize: 30 },
    ]);
  });
});

describe("favourites", () => {
  function setUp(users: Record<string, unknown> = {}, queue?: FavouritesZoneQueue) {
    const order: string[] = [];
    const client = {
      users: {
        getFavoritePlaylists: vi.fn(async () => (order.push("playlists"), [playlist("p1")])),
        getFavoriteSongs: vi.fn(async () => (order.push("songs"), [song("s1"), song("s2")])),
        addFavoriteSong: vi.fn(async () => {}),
        removeFavoriteSong: vi.fn(async () => {}),
        addFavoritePlaylist: vi.fn(async () => {}),
        removeFavoritePlaylist: vi.fn(async () => {}),
        ...users,
      },
    } as unknown as Client;
    const onError = vi.fn();
    const hook = renderHook(() => useFavourites({ queue, onError }), {
      wrapper: queryWrapper(testQueryClient(), client, { userId: "u1" }),
    });
    return { client, onError, order, ...hook };
  }

  it("reads the playlists, then the songs", async () => {
    const { result, order } = setUp();
    await waitFor(() => expect(result.current.songs).toHaveLength(2));
    expect(order).toEqual(["playlists", "songs"]);
    expect(result.current.isLoading).toBe(false);
    expect(result.current.isFavouritedPlaylist("p1")).toBe(true);
    expect(result.current.isFavouriteSong("s3")).toBe(false);
  });

  it("puts a refused addition back with one error", async () => {
    const addFavoriteSong = vi.fn(async () => {
      throw new Error("Song limit reached");
    });
    const { result, onError } = setUp({ addFavoriteSong });
    await waitFor(() => expect(result.current.songs).toHaveLength(2));
    let done!: Promise<void>;
    act(() => {
      done = result.current.handleAddSongToFavourites(song("s3"));
    });
    expect(result.current.isFavouriteSong("s3")).toBe(true);
    await act(() => done);
    expect(result.current.songs.map((s) => s.id)).toEqual(["s1", "s2"]);
    expect(onError).toHaveBeenCalledTimes(1);
    expect(onError).toHaveBeenCalledWith("Song limit reached");
  });

  it("changes the zone's queue only while it plays the favourites", async () => {
    let playsFavourites = false;
    const queue = { playsFavourites: () => playsFavourites, addSongToQueue: vi.fn(), removeSongFromQueue: vi.fn() };
    const { result } = setUp({}, queue);
    await waitFor(() => expect(result.current.songs).toHaveLength(2));
    await act(() => result.current.handleAddSongToFavourites(song("s3")));
    expect(queue.addSongToQueue).not.toHaveBeenCalled();
    playsFavourites = true;
    await act(() => result.current.handleAddSongToFavourites(song("s4")));
    await act(() => result.current.handleDeleteSongFromFavourites(song("s1")));
    expect(queue.addSongToQueue).toHaveBeenCalledWith(song("s4"));
    expect(queue.removeSongFromQueue).toHaveBeenCalledWith("s1");
    expect(result.current.songs.map((s) => s.id)).toEqual(["s2", "s3", "s4"]);
  });

  it("puts a refused removal back and says 'Something went wrong' for an error without text", async () => {
    const removeFavoritePlaylist = vi.fn(async () => {
      throw new Error("");
    });
    const { result, onError } = setUp({ removeFavoritePlaylist });
    await waitFor(() => expect(result.current.playlists).toHaveLength(1));
    await act(() => result.current.handleDeletePlaylistFromFavourites(playlist("p1")));
    expect(result.current.playlists.map((p) => p.id)).toEqual(["p1"]);
    expect(onError).toHaveBeenCalledWith("Something went wrong");
  });

  it("keeps empty lists when the first fetch fails", async () => {
    const { result } = setUp({
      getFavoritePlaylists: vi.fn(async () => {
        throw new Error("offline");
      }),
    });
    // The failure is logged, then the hook's state settles in a render of its own.
    await waitFor(() => {
      expect(console.error).toHaveBeenCalledWith("Error fetching favourites:", expect.any(Error));
      expect(result.current.isLoading).toBe(false);
    });
    expect(result.current.songs).toEqual([]);
  });
});
