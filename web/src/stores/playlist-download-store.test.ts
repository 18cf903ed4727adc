import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, type FakeHost } from "../testing";
import { DOWNLOADS_FILE } from "../services/downloads-file";
import { makePlaylistDownloadStore, type DownloadedPlaylist } from "./playlist-download-store";

let host: FakeHost;
let store: ReturnType<typeof makePlaylistDownloadStore>;
const record = (id: string, extra: Partial<DownloadedPlaylist> = {}) =>
  ({ id, name: `Playlist ${id}`, position: 1, song_playlists: [], ...extra }) as unknown as DownloadedPlaylist;

beforeEach(() => {
  host = installFakeHost();
  store = makePlaylistDownloadStore();
});
afterEach(() => {
  host.uninstall();
  vi.restoreAllMocks();
});

const file = () => host.file(DOWNLOADS_FILE);

describe("playlist download store", () => {
  it("finds legacy entries in key order and clears the flag once the last is upgraded", async () => {
    file().set("playlists", { old1: "downloaded", p2: record("p2", { status: "downloaded" }), old3: 5 });
    await store.getState().loadPlaylistDownload();
    expect(store.getState()).toMatchObject({ hasLegacyPlaylists: true, playlistsNeedingUpdate: ["old1", "old3"] });
    await store.getState().setPlaylist(record("old1", { status: "downloaded" }));
    expect(store.getState()).toMatchObject({ hasLegacyPlaylists: true, playlistsNeedingUpdate: ["old3"] });
    await store.getState().setPlaylist(record("old3", { status: "downloaded" }));
    expect(store.getState()).toMatchObject({ hasLegacyPlaylists: false, playlistsNeedingUpdate: [] });
    expect(file().get("playlists")).toEqual(store.getState().playlists);
  });

  it("records a new download as invoked, but a stored record keeps its own status", async () => {
    await store.getState().setPlaylistDownload(record("fresh"));
    await store.getState().setPlaylistDownload(record("kept", { status: "downloaded" }));
    expect(file().get("playlists")).toMatchObject({ fresh: { status: "invoked" }, kept: { status: "downloaded" } });
  });

  it("a back-end change survives a page write", async () => {
    file().set("playlists", { p1: { status: "loading" } });
    await store.getState().loadPlaylistDownload();
    // The download manager finishes p1 between the page's reading and writing.
    host.beforeTake = ({ cmd }) => {
      const writing = cmd === "plugin:store|set" || cmd === "plugin:store|set_member";
      if (writing && (file().get("playlists") as any).p1.status === "loading") {
        file().set("playlists", { ...(file().get("playlists") as object), p1: { status: "downloaded" } });
      }
    };
    await store.getState().setPlaylistDownload(record("p2"));
    expect(file().get("playlists")).toEqual({ p1: { status: "downloaded" }, p2: { ...record("p2"), status: "invoked" } });
    expect(store.getState().playlists).toEqual(file().get("playlists"));
  });

  it("a file without the keys empties the playlists, keeps the rest, and a failed read changes nothing", async () => {
    file().set("playlists", { old: "x" });
    file().set("songs", { s1: ["old"] });
    await store.getState().loadPlaylistDownload();
    await store.getState().loadSongs();
    file().clear();
    await store.getState().loadPlaylistDownload();
    await store.getState().loadSongs();
    expect(store.getState()).toMatchObject({
      playlists: {},
      songs: { s1: ["old"] },
      hasLegacyPlaylists: true,
      playlistsNeedingUpdate: ["old"],
    });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    file().set("playlists", { p: record("p", { status: "downloaded" }) });
    host.unreadable.add(DOWNLOADS_FILE);
    await store.getState().loadPlaylistDownload();
    expect(store.getState().playlists).toEqual({});
  });
});
