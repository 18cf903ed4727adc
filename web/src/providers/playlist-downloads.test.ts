import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Playlist } from "../../sdk";
import {
  DELETE_ERROR,
  DOWNLOAD_ERROR,
  deleteSongs,
  downloadProgress,
  downloadSongs,
  PENDING_RETRY_MS,
  resumePendingDownloads,
  songDownloadData,
  syncLegacyPlaylists,
  updateDownloadedSongsFromPlaylists,
  type DownloadOps,
  type PlaylistDownloadStatus,
} from "./playlist-downloads";

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const song = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  name: id,
  durationInSeconds: 100,
  image: { filePath: `images/${id}.svg` },
  audio: { filePath: `https://media.test/${id}.flac` },
  ...extra,
});
const record = (id: string, songs: ReturnType<typeof song>[]) =>
  ({ id, name: id, image: { filePath: `images/${id}.svg` }, song_playlists: songs.map((s) => ({ song: s })) }) as unknown as Playlist;

function fakeOps(statuses: PlaylistDownloadStatus[] = ["downloaded"], held: string[] = []) {
  const reads = [...statuses];
  const ops = {
    getPlaylistDownloadState: vi.fn(async () => (reads.length > 1 ? reads.shift()! : reads[0]!)),
    getDownloadedSongIds: vi.fn(async () => held),
    downloadSongs: vi.fn(async () => {}),
    deleteSongs: vi.fn(async () => {}),
    findAndDeleteExceedingPlaylistSongs: vi.fn(async () => {}),
    setPlaylistDownload: vi.fn(async () => {}),
    loadPlaylistDownload: vi.fn(),
    loadSongs: vi.fn(),
    cacheImage: vi.fn(async () => "cached"),
    showError: vi.fn(),
    setHandoverFailed: vi.fn(),
  } satisfies DownloadOps;
  let flag = false;
  const busy = { set: vi.fn((v: boolean) => void (flag = v)), get: () => flag };
  return { ops, busy };
}

describe("song download data", () => {
  it("takes the trimmed very-high MP3 version with a file, else the main audio", () => {
    const version = (filePath: string, quality = 1) => ({ filePath, durationInSeconds: 90, trimType: 1, format: 1, quality });
    const data = songDownloadData(
      record("p", [
        song("a", { audio: { filePath: "main-a", audioVersions: [version("trim-a")] } }),
        song("b", { audio: { filePath: "main-b", audioVersions: [version("")] } }),
        song("c", { audio: { filePath: "main-c", audioVersions: [version("high-c", 2)] } }),
        song("d", { audio: undefined }),
      ]),
    );
    expect(data).toEqual([
      { id: "a", signedUrl: "trim-a", duration: 90 },
      { id: "b", signedUrl: "main-b", duration: 100 },
      { id: "c", signedUrl: "main-c", duration: 100 },
    ]);
  });

  it("counts songs held for any playlist", () => {
    const entry = record("p", Array.from({ length: 10 }, (_, i) => song(`s${i}`)));
    expect(downloadProgress(entry, { s0: ["p"], s1: ["other"], s2: ["p"], x: ["p"] })).toEqual({
      progress: 30,
      complete: false,
    });
    expect(downloadProgress(record("p", []), {})).toEqual({ progress: 0, complete: false });
  });
});

describe("downloading a playlist", () => {
  it("records the playlist, hands it over and polls until it is downloaded", async () => {
    const { ops, busy } = fakeOps(["loading", "loading", "downloaded"]);
    await downloadSongs(ops, record("p", [song("a"), song("b")]), busy);
    expect(ops.setPlaylistDownload).toHaveBeenCalledTimes(1);
    expect(ops.downloadSongs).toHaveBeenCalledWith(
      [
        { id: "a", signedUrl: "https://media.test/a.flac", duration: 100 },
        { id: "b", signedUrl: "https://media.test/b.flac", duration: 100 },
      ],
      { id: "p" },
    );
    expect(ops.cacheImage).toHaveBeenCalledWith("images/p.svg");
    await vi.advanceTimersByTimeAsync(2_000);
    expect(busy.get()).toBe(true);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(busy.get()).toBe(false);
    expect(ops.loadPlaylistDownload).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(ops.getPlaylistDownloadState).toHaveBeenCalledTimes(3);
    expect(ops.showError).not.toHaveBeenCalled();
  });

  it("a second click while the first download is under way starts nothing", async () => {
    const { ops, busy } = fakeOps(["invoked", "loading", "downloaded"]);
    const first = downloadSongs(ops, record("p", [song("a")]), busy);
    await downloadSongs(ops, record("p", [song("a")]), busy);
    await first;
    await vi.advanceTimersByTimeAsync(4_000);
    expect(ops.setPlaylistDownload).toHaveBeenCalledTimes(1);
    expect(ops.downloadSongs).toHaveBeenCalledTimes(1);
    expect(busy.get()).toBe(false);
  });

  it("refuses a playlist without songs: error, nothing written or sent", async () => {
    const { ops, busy } = fakeOps();
    await downloadSongs(ops, record("p", []), busy);
    expect(ops.showError).toHaveBeenCalledWith(DOWNLOAD_ERROR);
    expect(ops.setPlaylistDownload).not.toHaveBeenCalled();
    expect(ops.downloadSongs).not.toHaveBeenCalled();
    expect(busy.get()).toBe(false);
  });

  it("ends with one error when the back end never takes the download", async () => {
    const { ops, busy } = fakeOps(["invoked"]);
    await downloadSongs(ops, record("p", [song("a")]), busy);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(ops.showError).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(ops.showError).toHaveBeenCalledTimes(1);
    expect(ops.setHandoverFailed).toHaveBeenLastCalledWith("p", true);
    expect(busy.get()).toBe(false);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(ops.getPlaylistDownloadState).toHaveBeenCalledTimes(5);
  });

  it("ends with one error at once when the command is refused", async () => {
    const { ops, busy } = fakeOps(["invoked"]);
    ops.downloadSongs.mockRejectedValueOnce(new Error("no back end"));
    await downloadSongs(ops, record("p", [song("a")]), busy);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(ops.showError).toHaveBeenCalledTimes(1);
    expect(ops.getPlaylistDownloadState).not.toHaveBeenCalled();
    expect(busy.get()).toBe(false);
  });

  it("removes a download and reports a failed removal", async () => {
    const { ops, busy } = fakeOps();
    await deleteSongs(ops, record("p", [song("a"), song("b")]), busy);
    expect(ops.deleteSongs).toHaveBeenCalledWith([{ id: "a" }, { id: "b" }], { id: "p" }, false);
    expect(ops.loadSongs).toHaveBeenCalled();
    ops.deleteSongs.mockRejectedValueOnce("file busy");
    await deleteSongs(ops, record("p", [song("a")]), busy);
    expect(ops.showError).toHaveBeenCalledWith(DELETE_ERROR);
    expect(busy.get()).toBe(false);
  });
});

describe("re-check on opening", () => {
  it.each([
    ["a song gained on the service: full download", "downloaded", ["a"], ["a", "b"], "download"],
    ["a song lost on the service: partial removal", "downloaded", ["a", "b", "c"], ["a", "b"], "trim"],
    ["in line: nothing", "downloaded", ["a", "b"], ["a", "b"], "none"],
    ["still loading: a poll, no download", "loading", [], ["a", "b"], "poll"],
  ] as const)("%s", async (_, status, held, songIds, expected) => {
    const { ops, busy } = fakeOps([status, "downloaded"], [...held]);
    await updateDownloadedSongsFromPlaylists(ops, record("p", songIds.map((id) => song(id))), busy);
    expect(ops.downloadSongs).toHaveBeenCalledTimes(expected === "download" ? 1 : 0);
    if (expected === "trim") expect(ops.findAndDeleteExceedingPlaylistSongs).toHaveBeenCalledWith(["a", "b"], { id: "p" });
    else expect(ops.findAndDeleteExceedingPlaylistSongs).not.toHaveBeenCalled();
    expect(busy.get()).toBe(expected === "poll" || expected === "download");
  });
});

describe("resuming pending downloads", () => {
  it("downloads the loading entries one after another; an unfetchable one holds up nothing", async () => {
    const states = new Map<string, PlaylistDownloadStatus>();
    const fetchPlaylist = vi.fn(async (id: string) => {
      if (id === "bad") throw new Error("offline");
      return record(id, [song(`${id}-1`)]);
    });
    const ops = {
      fetchPlaylist,
      downloadSongs: vi.fn(async (_songs: unknown, { id }: { id: string }) => void states.set(id, "loading")),
      getPlaylistDownloadState: vi.fn(async (id: string) => states.get(id) ?? "not_downloaded"),
      loadPlaylistDownload: vi.fn(),
    };
    const stop = resumePendingDownloads(ops, {
      bad: { status: "loading" },
      a: { status: "loading" },
      backup: { status: "loading" },
      inv: { status: "invoked" },
      gone: { status: "deleting" }, // a removal the back end finishes at its start
      b: { status: "loading" },
      done: { status: "downloaded" },
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(ops.downloadSongs.mock.calls.map(([, p]) => p.id)).toEqual(["a"]);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(ops.downloadSongs).toHaveBeenCalledTimes(1);
    states.set("a", "downloaded");
    await vi.advanceTimersByTimeAsync(1_500);
    expect(ops.downloadSongs.mock.calls.map(([, p]) => p.id)).toEqual(["a", "b"]);
    expect(ops.loadPlaylistDownload).toHaveBeenCalledTimes(1);
    states.delete("b"); // failed in the back end: the entry is gone
    await vi.advanceTimersByTimeAsync(1_500);
    expect(ops.loadPlaylistDownload).toHaveBeenCalledTimes(2);
    // Only "bad" is left: it is retried later, not in a tight loop.
    const fetchesBefore = fetchPlaylist.mock.calls.length;
    await vi.advanceTimersByTimeAsync(PENDING_RETRY_MS - 1);
    expect(fetchPlaylist.mock.calls.length - fetchesBefore).toBeLessThanOrEqual(1);
    stop();
    expect(fetchPlaylist.mock.calls.every(([id]) => ["bad", "a", "b"].includes(id))).toBe(true);
  });
});

describe("legacy entries", () => {
  it("writes each fetched record as downloaded and leaves an unfetchable one", async () => {
    const setPlaylist = vi.fn();
    const cacheImage = vi.fn(async () => "cached");
    await syncLegacyPlaylists(
      {
        fetchPlaylist: async (id) => {
          if (id === "gone") throw new Error("404");
          return record(id, [song(`${id}-1`)]);
        },
        setPlaylist,
        cacheImage,
      },
      ["old", "gone"],
    );
    expect(setPlaylist).toHaveBeenCalledTimes(1);
    expect(setPlaylist).toHaveBeenCalledWith(expect.objectContaining({ id: "old", status: "downloaded" }));
    expect(cacheImage).toHaveBeenCalledWith("images/old-1.svg");
    expect(cacheImage).toHaveBeenCalledWith("images/old.svg");
  });
});
