import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke, listen } from "../services/host";
import { DOWNLOADS_FILE, formatStorageSize } from "./fake-downloads";
import type { FakeHost } from "./fake-host";
import { installFakeHost } from "./install";
import { DEFAULT_DEVICE_ID } from "./fake-zone-players";

let host: FakeHost;
let unlisten: (() => void)[] = [];
const seen: { name: string; event: Record<string, any> }[] = [];
const NAMES = ["PLAY_REQUEST_ID_CHANGED", "LOADING", "PLAYING", "PAUSED", "SEEKED", "TIME_UPDATE", "SONG_ENDED", "LOAD_FAILED", "STOPPED", "CHANNEL_VOLUMES_CHANGED"];

beforeEach(async () => {
  vi.useFakeTimers({ now: 1_000_000 });
  host = installFakeHost({ songs: { broken: { fails: true } } });
  seen.length = 0;
  unlisten = [];
  for (const name of NAMES) unlisten.push(await listen<any>(name, (e) => seen.push({ name, event: e.payload.event })));
});
afterEach(() => {
  unlisten.forEach((stop) => stop());
  host.uninstall();
  vi.useRealTimers();
});

const tick = (ms: number) => vi.advanceTimersByTimeAsync(ms);

const pair = { zoneId: "z", deviceId: DEFAULT_DEVICE_ID };
const load = (extra: Record<string, unknown> = {}) =>
  invoke("load", { params: { ...pair, songId: "s1", songSignedUrl: "https://x/s1", songDuration: 5, positionMs: 0, autoplay: true, ...extra } });

describe("simulated zone player", () => {
  it("loads, reports time every 2 s of audio and the song's end", async () => {
    await invoke("init_player", { params: { ...pair, channels: [], isAdvancedMode: false } });
    await load({ positionMs: 1000 });
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.map((s) => s.name)).toEqual(["PLAY_REQUEST_ID_CHANGED", "LOADING", "PLAYING", "SEEKED"]);
    expect(seen[0].event.playRequestId).toBe(1_000_000);
    expect(seen[3].event).toMatchObject({ songId: "s1", positionMs: 1000, eventType: "Seeked", playStatus: 2 });
    await tick(2000);
    expect(seen.at(-1)).toMatchObject({ name: "TIME_UPDATE", event: { positionMs: 3000, songDuration: 5000 } });
    expect(await invoke("pause", { params: pair })).toBe(3000);
    await tick(10_000);
    expect(seen.at(-1)?.name).toBe("PAUSED");
    await invoke("play", { params: pair });
    await tick(2000);
    expect(seen.slice(-2).map((s) => s.name)).toEqual(["PLAYING", "SONG_ENDED"]);
    expect(seen.at(-1)?.event).toMatchObject({ songDuration: 5000, songId: "s1" });
  });

  it("reports LOAD_FAILED for a song that cannot be opened, and for one with no address and no file", async () => {
    await invoke("init_player", { params: { ...pair, channels: [], isAdvancedMode: false } });
    await load({ songId: "broken" });
    await load({ songId: "s2", songSignedUrl: undefined });
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.filter((s) => s.name === "LOAD_FAILED").map((s) => s.event.songId)).toEqual(["broken", "s2"]);
  });

  it("rejects a fractional position the way the host's argument check does", async () => {
    await expect(load({ positionMs: 1.5 })).rejects.toMatch(/invalid args `params` for command `load`/);
  });

  it("keeps channels per player in advanced mode and ignores channels beyond the device", async () => {
    await invoke("init_player", { params: { ...pair, channels: [1], isAdvancedMode: true } });
    await invoke("enable_channel", { params: { ...pair, channel: 0 } });
    await invoke("enable_channel", { params: { ...pair, channel: 7 } });
    await vi.advanceTimersByTimeAsync(0);
    const changes = seen.filter((s) => s.name === "CHANNEL_VOLUMES_CHANGED");
    expect(changes.map((c) => c.event.channelData.map((d: any) => d.enabled))).toEqual([
      [false, true],
      [true, true],
    ]);
  });

  it("takes calls that were not awaited last first when the switch is on", async () => {
    await invoke("init_player", { params: { ...pair, channels: [], isAdvancedMode: false } });
    host.reverseUnawaited = true;
    const loading = load();
    const volume = invoke("set_volume", { params: { ...pair, volume: 0.3 } });
    await vi.advanceTimersByTimeAsync(0);
    await Promise.all([loading, volume]);
    expect(host.handled.slice(-2).map((c) => c.cmd)).toEqual(["set_volume", "load"]);
    // The volume met no song: it is lost.
    host.reverseUnawaited = false;
    expect(await invoke("get_volume", { params: pair })).toBe(1);
  });
});

describe("store and downloads", () => {
  it("shares one instance per file between page writes and the download manager", async () => {
    await invoke("plugin:store|load", { path: DOWNLOADS_FILE });
    await invoke("plugin:store|set_member", { path: DOWNLOADS_FILE, key: "playlists", member: "p1", value: { id: "p1", status: "invoked" } });
    host.downloads.songMs = 10;
    await invoke("download_songs", { params: { playlist: { id: "p1" }, songs: [{ id: "a" }, { id: "b" }] } });
    expect(host.downloadsFile().playlists).toEqual({ p1: { id: "p1", status: "loading" } });
    await vi.advanceTimersByTimeAsync(10);
    expect(host.downloadsFile().songs).toEqual({ a: ["p1"] });
    await vi.advanceTimersByTimeAsync(10);
    expect(await invoke("plugin:store|get", { path: DOWNLOADS_FILE, key: "playlists" })).toEqual({
      p1: { id: "p1", status: "downloaded" },
    });
    expect(await invoke("get_storage_usage")).toBe("2.00 MB");
    host.downloads.undeletableSongs.add("b");
    await expect(
      invoke("delete_songs", { params: { playlist: { id: "p1" }, songs: [{ id: "a" }, { id: "b" }], isPartialDeletion: false } }),
    ).rejects.toMatch(/^Failed to delete audio file: /);
    expect(host.downloadsFile().playlists).toEqual({ p1: { id: "p1", status: "loading" } });
  });

  it.each([
    [0, "0 bytes"],
    [1023, "1023 bytes"],
    [1024, "1.00 KB"],
    [1_048_575, "1024.00 KB"],
    [1_572_864, "1.50 MB"],
    [2 ** 30, "1.00 GB"],
  ])("formats %i bytes as %s", (bytes, text) => {
    expect(formatStorageSize(bytes)).toBe(text);
  });
});
