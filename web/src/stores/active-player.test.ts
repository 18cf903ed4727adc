import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import { PlayerEventType, PlayStatus, type PlayerSyncEvent, type Song } from "../../sdk";
import { BackendService, EVENT_TYPE_NAMES, type BackendEvents } from "../services/backend-service";
import { installFakeHost, type FakeHost } from "../testing";
import { DEFAULT_DEVICE_ID } from "../testing/fake-zone-players";
import { ActivePlayer, BACKUP_POLL_MS, createPlayer, SONG_LOOKUP_TIMEOUT_MS, usePlayerStore } from "./active-player";
import { newDevice, useDeviceStore } from "./device-store";
import { useNetworkStore } from "./network-store";
import { usePlaylistDownloadStore } from "./playlist-download-store";
import { useSettingsStore } from "./settings-store";
import { useConnectedSpeakerStore } from "./speaker-store";

const ZONE = "zone-1";
const A = DEFAULT_DEVICE_ID;
const B = "fake-speaker-surround";

const song = (id: string, extra: Partial<Song> = {}): Song =>
  ({
    id,
    name: `Song ${id}`,
    durationInSeconds: 200,
    image: { filePath: `images/${id}.svg` },
    audio: { filePath: `https://media.test/${id}.mp3?Expires=9999999999&Signature=x` },
    songArtists: [{ artist: { id: "ar", name: "Artist" } }],
    ...extra,
  }) as Song;

let host: FakeHost;
let player: ActivePlayer;
let events: PlayerSyncEvent[];
let cache: { getSongById: Mock<(songId: string | undefined) => Promise<Song | undefined>> };

function setActive(active: boolean) {
  useDeviceStore.getState().setSelectedDevice(ZONE, { ...newDevice(), isActive: active });
}

async function attach(...speakerIds: string[]) {
  for (const id of speakerIds) {
    await host.postMessage(JSON.stringify({ cmd: "init_player", args: { params: { zoneId: ZONE, deviceId: id, channels: [], isAdvancedMode: false } } }));
    await player.connectNewSpeaker(id);
  }
}

/** Runs a backup change to its end on the fake clock. */
async function settle(change: Promise<void>): Promise<void> {
  let done = false;
  const watched = change.finally(() => (done = true));
  for (let i = 0; i < 200 && !done; i++) await vi.advanceTimersByTimeAsync(BACKUP_POLL_MS);
  await watched;
}

const commands = (cmd?: string) => host.handled.filter((c) => !cmd || c.cmd === cmd).map((c) => c.args?.params);

beforeEach(async () => {
  vi.useFakeTimers({ now: 1_000_000 });
  vi.spyOn(console, "debug").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  host = installFakeHost();
  usePlayerStore.setState({ players: {} });
  useDeviceStore.setState({ deviceData: {} });
  useSettingsStore.setState({ advancedMode: false });
  useNetworkStore.setState({ isOnline: true });
  usePlaylistDownloadStore.setState({ playlists: {}, songs: {} });
  useConnectedSpeakerStore.setState({ channels: {} });
  cache = { getSongById: vi.fn(async (id: string | undefined) => song(id ?? "")) };
  player = createPlayer({ songCache: cache, zoneId: ZONE });
  await player.init();
  usePlayerStore.getState().createPlayerData(ZONE, player);
  events = [];
  player.addEventListener({ onPlayerEvent: async (e) => void events.push(e) });
  setActive(true);
});

afterEach(() => {
  delete window.__QUORVALUNE_CONFIG__;
  player.clearListeners();
  host.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("song lookup", () => {
  it("gives up after 3 s and loads without address and duration", async () => {
    await attach(A);
    cache.getSongById.mockImplementation(() => new Promise((resolve) => setTimeout(() => resolve(song("slow")), 3500)));
    const loading = player.load("slow", 0, true);
    await vi.advanceTimersByTimeAsync(SONG_LOOKUP_TIMEOUT_MS - 1);
    expect(commands("load")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await loading;
    expect(commands("load")).toEqual([{ zoneId: ZONE, deviceId: A, songId: "slow", positionMs: 0, autoplay: true }]);
    expect(player.getState().durationInSeconds).toBeUndefined();
  });

  it("offline, finds the song in the downloaded playlists in the store's order", async () => {
    await attach(A);
    useNetworkStore.setState({ isOnline: false });
    usePlaylistDownloadStore.setState({
      playlists: {
        legacy: "downloaded" as never,
        p1: { id: "p1", status: "downloaded", song_playlists: [{ song: song("s", { durationInSeconds: 11 }) }] } as never,
        p2: { id: "p2", status: "downloaded", song_playlists: [{ song: song("s", { durationInSeconds: 22 }) }] } as never,
      },
    });
    await player.load("s", 0, false);
    expect(commands("load")[0]).toMatchObject({ songDuration: 11 });
    await player.load("unknown", 0, false);
    expect(commands("load")[1]).not.toHaveProperty("songSignedUrl");
  });
});

describe("inactive device", () => {
  it("keeps the state only: a paused load at 42 s answers 42000 on pause", async () => {
    setActive(false);
    await attach(A);
    await player.load("s1", 42_000, false);
    expect(host.handled.filter((c) => c.cmd !== "init_player")).toEqual([]);
    expect(player.getState()).toMatchObject({ songId: "s1", positionMs: 42_000, status: PlayStatus.PAUSED });
    expect(await player.pause()).toBe(42_000);
  });

  it("on the active device without speakers: pause answers 0, volume 1, a load sends nothing", async () => {
    await player.load("s1", 0, true);
    expect(await player.pause()).toBe(0);
    expect(await player.mixer.getVolume()).toBe(1);
    expect(host.handled).toEqual([]);
  });
});

describe("speakers", () => {
  it("the first speaker is the main one; removing it makes the next one main", async () => {
    await player.connectNewSpeaker("A");
    await player.connectNewSpeaker("B");
    await player.connectNewSpeaker("C");
    await player.removeSpeaker("A");
    expect(player.mainSpeaker).toBe("B");
    await player.removeSpeaker("A");
    expect(player.getSpeakerIds()).toEqual(["B", "C"]);
  });

  it.each([
    ["playing", PlayStatus.PLAYING, 15_000, true],
    ["paused", PlayStatus.PAUSED, 10_000, false],
  ])("a speaker attached while %s loads the song on that speaker only", async (_, status, positionMs, autoplay) => {
    await attach(A);
    player.setState({ songId: "S", status, positionMs: 10_000, positionMeasuredAt: Date.now() - 5_000 });
    await host.postMessage(JSON.stringify({ cmd: "init_player", args: { params: { zoneId: ZONE, deviceId: B, channels: [], isAdvancedMode: false } } }));
    await player.connectNewSpeaker(B);
    expect(commands("load")).toEqual([
      expect.objectContaining({ deviceId: B, songId: "S", positionMs, autoplay }),
    ]);
  });

  it("a rejected load on each of two speakers gives two LOAD_FAILED with the backup song", async () => {
    await attach(A, B);
    await settle(player.setBackupSong("backup-song"));
    host.fail("load", "Failed to send command: channel closed");
    player.setState({ playRequestId: 77 });
    await player.load("s1", 0, true);
    await vi.advanceTimersByTimeAsync(0);
    expect(events.filter((e) => e.type === PlayerEventType.LOAD_FAILED)).toEqual([
      { type: PlayerEventType.LOAD_FAILED, playRequestId: 77, failReason: "UNKNOWN", zoneId: ZONE, backupSong: "backup-song" },
      { type: PlayerEventType.LOAD_FAILED, playRequestId: 77, failReason: "UNKNOWN", zoneId: ZONE, backupSong: "backup-song" },
    ]);
  });

  it("sends each speaker's set_volume only after its load, also when calls are taken in reverse", async () => {
    await attach(A, B);
    await player.mixer.setVolume(0.4);
    host.reverseUnawaited = true;
    await player.load("s1", 0, true);
    await vi.advanceTimersByTimeAsync(10);
    const order = host.handled.filter((c) => c.cmd === "load" || c.cmd === "set_volume").slice(-4);
    for (const id of [A, B]) {
      const mine = order.filter((c) => c.args.params.deviceId === id).map((c) => c.cmd);
      expect(mine).toEqual(["load", "set_volume"]);
    }
    expect(host.players.get(ZONE, A)?.volume()).toBe(0.4);
    expect(host.players.get(ZONE, B)?.volume()).toBe(0.4);
  });
});

describe("event translation", () => {
  const base = { channelData: null, songId: "s1", playRequestId: 9, eventType: "", positionMs: 1200, positionMeasuredAt: 5000, playStatus: null, songDuration: null };
  const send = (name: string, fields: Record<string, unknown> = {}, deviceId = A, playerId = ZONE) =>
    host.emit(name, {
      zone_id: playerId,
      device_id: deviceId,
      event: { ...base, eventType: EVENT_TYPE_NAMES[name as BackendEvents], playerId, deviceId, ...fields },
    });

  beforeEach(async () => {
    await attach(A, B);
    player.setState({ songId: "old", status: PlayStatus.PAUSED, positionMs: 0, positionMeasuredAt: 1 });
  });

  it.each<[string, Record<string, unknown>, PlayerSyncEvent | undefined, Record<string, unknown>]>([
    ["PLAY_REQUEST_ID_CHANGED", {}, { type: PlayerEventType.PLAY_REQUEST_ID_CHANGED, playRequestId: 9, zoneId: ZONE }, { playRequestId: 9 }],
    ["STOPPED", {}, { type: PlayerEventType.STOPPED, playRequestId: 9, zoneId: ZONE }, { songId: "", positionMs: 0, positionMeasuredAt: 1_000_000, status: PlayStatus.STOPPED }],
    ["LOADING", {}, { type: PlayerEventType.LOADING, playRequestId: 9, positionMs: 1200, songId: "s1", zoneId: ZONE }, { songId: "s1", positionMs: 1200, positionMeasuredAt: 5000, playRequestId: 9, status: PlayStatus.LOADING }],
    ["PLAYING", {}, { type: PlayerEventType.PLAYING, playRequestId: 9, positionMeasuredAt: 5000, positionMs: 1200, songId: "s1", zoneId: ZONE }, { positionMs: 1200, positionMeasuredAt: 5000, status: PlayStatus.PLAYING }],
    ["PAUSED", {}, { type: PlayerEventType.PAUSED, playRequestId: 9, positionMeasuredAt: 5000, positionMs: 1200, songId: "s1", zoneId: ZONE }, { status: PlayStatus.PAUSED, positionMs: 1200 }],
    ["SEEKED", {}, { type: PlayerEventType.SEEKED, playRequestId: 9, positionMs: 1200, positionMeasuredAt: 5000, songId: "s1", zoneId: ZONE }, { positionMs: 1200, status: PlayStatus.PAUSED }],
    ["SONG_ENDED", {}, { type: PlayerEventType.SONG_ENDED, playRequestId: 9, songId: "s1", zoneId: ZONE, duration: 0 }, { songId: "old" }],
    ["LOAD_FAILED", {}, { type: PlayerEventType.LOAD_FAILED, playRequestId: 9, failReason: "UNKNOWN", zoneId: ZONE }, { songId: "old" }],
    ["TIME_UPDATE", { songDuration: 200_000 }, { type: PlayerEventType.TIME_UPDATE, playRequestId: 9, positionMs: 1200, songId: "s1", duration: 200_000, positionMeasuredAt: 5000 }, { positionMs: 0 }],
    ["TIME_UPDATE", { songId: "", songDuration: 200_000 }, undefined, {}],
  ])("%s %j", (name, fields, emitted, state) => {
    let stateSeen: unknown;
    player.addEventListener({ onPlayerEvent: async () => void (stateSeen = player.getState().positionMs) });
    send(name, fields);
    expect(events).toEqual(emitted ? [emitted] : []);
    expect(player.getState()).toMatchObject(state);
    // Listeners see the state as it was before the event.
    if (emitted && name !== "PLAY_REQUEST_ID_CHANGED") expect(stateSeen).toBe(0);
  });

  it("drops events of other speakers and zones, but takes channel events of any speaker of the zone", () => {
    useConnectedSpeakerStore.setState({ channels: { [B]: [{ index: 0, volume: 1, enabled: false }] } });
    send("PLAYING", {}, B);
    send("PLAYING", {}, A, "other-zone");
    send("CHANNEL_VOLUMES_CHANGED", { channelData: [{ volume: 0.5, enabled: true }] }, B);
    send("CHANNEL_VOLUMES_CHANGED", { channelData: [{ volume: 0.2, enabled: true }] }, B, "other-zone");
    expect(events).toEqual([]);
    expect(useConnectedSpeakerStore.getState().channels[B]).toEqual([{ index: 0, volume: 0.5, enabled: true, zoneId: ZONE }]);
  });
});

describe("backup song", () => {
  const backupCommands = () =>
    host.handled
      .filter((c) => c.cmd === "download_songs" || c.cmd === "delete_songs")
      .map((c) => [c.cmd, c.args.params.songs.map((s: { id: string }) => s.id), c.args.params.playlist.id, c.args.params.isPartialDeletion]);
  const heldByBackup = () =>
    Object.entries((host.downloadsFile().songs ?? {}) as Record<string, string[]>)
      .filter(([, playlists]) => playlists.includes("backup"))
      .map(([id]) => id)
      .sort();

  it("records the new song first and only then deletes the previous one", async () => {
    host.downloads.songMs = 1_000;
    await settle(player.setBackupSong("b1"));
    await settle(player.setBackupSong("b1"));
    const changing = player.setBackupSong("b2");
    // Until the new song is recorded the previous one is the backup song, and its file stays.
    await vi.advanceTimersByTimeAsync(900);
    expect(player.getBackupSongId()).toBe("b1");
    expect(heldByBackup()).toEqual(["b1"]);
    await settle(changing);
    expect(backupCommands()).toEqual([
      ["download_songs", ["b1"], "backup", undefined],
      ["download_songs", ["b2"], "backup", undefined],
      ["delete_songs", ["b1"], "backup", true],
    ]);
    expect(commands("download_songs")[1].songs[0]).toEqual({ id: "b2", signedUrl: song("b2").audio!.filePath, duration: 200 });
    expect(player.getBackupSongId()).toBe("b2");
    expect(heldByBackup()).toEqual(["b2"]);
  });

  it("keeps the previous backup song and its file when the new download fails, and tries again when asked", async () => {
    await settle(player.setBackupSong("b1"));
    host.downloads.failingSongs.add("b2");
    await settle(player.setBackupSong("b2"));
    expect(player.getBackupSongId()).toBe("b1");
    expect(heldByBackup()).toEqual(["b1"]);
    expect(commands("delete_songs")).toEqual([]);

    host.downloads.failingSongs.delete("b2");
    await settle(player.setBackupSong("b2"));
    expect(player.getBackupSongId()).toBe("b2");
    expect(heldByBackup()).toEqual(["b2"]);
  });

  it("a newer choice made mid-download cancels that download and leaves only the newest song", async () => {
    await settle(player.setBackupSong("b1"));
    host.downloads.songMs = 2_000;
    const second = player.setBackupSong("b2");
    await vi.advanceTimersByTimeAsync(500);
    const third = player.setBackupSong("b3");
    await settle(Promise.all([second, third]).then(() => undefined));
    // The fake manager cannot cancel: b2 may land after its removal; the real one is tested against the back end.
    expect(backupCommands().slice(1)).toEqual([
      ["download_songs", ["b2"], "backup", undefined],
      ["delete_songs", ["b2"], "backup", true],
      ["download_songs", ["b3"], "backup", undefined],
      ["delete_songs", ["b1"], "backup", true],
    ]);
    expect(player.getBackupSongId()).toBe("b3");
  });

  it("choosing the recorded song again mid-download keeps it and drops the other", async () => {
    await settle(player.setBackupSong("b1"));
    host.downloads.songMs = 2_000;
    const second = player.setBackupSong("b2");
    await vi.advanceTimersByTimeAsync(500);
    await player.setBackupSong("b1");
    await settle(second);
    expect(backupCommands().slice(1)).toEqual([
      ["download_songs", ["b2"], "backup", undefined],
      ["delete_songs", ["b2"], "backup", true],
    ]);
    expect(player.getBackupSongId()).toBe("b1");
  });

  it("keeps the previous backup song and its file when the new one cannot be fetched", async () => {
    await settle(player.setBackupSong("b1"));
    cache.getSongById.mockResolvedValueOnce(undefined);
    await expect(player.setBackupSong("b2")).rejects.toThrow("Backup Song could not be fetched");
    expect(commands("delete_songs")).toEqual([]);
    expect(player.getBackupSongId()).toBe("b1");
  });

  it("a load of the backup song uses its record without asking the cache", async () => {
    await attach(A);
    await settle(player.setBackupSong("b1"));
    cache.getSongById.mockClear();
    await player.load("b1", 0, true);
    expect(cache.getSongById).not.toHaveBeenCalled();
    expect(commands("load")[0]).toMatchObject({ songSignedUrl: song("b1").audio!.filePath });
  });
});

describe("now playing", () => {
  const nowPlaying = () => host.handled.filter((c) => c.cmd.startsWith("set_now_playing"));

  it("feeds the overlay from the main speaker's events in simple mode", async () => {
    window.__QUORVALUNE_CONFIG__ = { IMAGE_URL: "http://img.test" };
    await attach(A);
    await player.load("s1", 0, true);
    await vi.advanceTimersByTimeAsync(0);
    await player.mixer.setVolume(0.5);
    await vi.advanceTimersByTimeAsync(0);
    expect(nowPlaying().map((c) => c.cmd)).toEqual([
      "set_now_playing_metadata",
      "set_now_playing_playback_status",
      "set_now_playing_playback_status",
      "set_now_playing_volume",
    ]);
    expect(nowPlaying()[0].args.params.metadata).toEqual({
      title: "Song s1",
      artist: "Artist",
      album: "Quorvalune",
      // The picture's whole address: the back end fetches it.
      artwork: "http://img.test/images/s1.svg",
      duration: 200_000,
    });
    expect(nowPlaying()[2].args.params.status).toEqual({ play_status: PlayStatus.PLAYING, position_ms: 0 });
  });

  it("sends the loading status while the metadata call is still unanswered", async () => {
    // The back end answers the metadata once the cover has arrived, which may take long.
    vi.spyOn(BackendService, "setNowPlayingMetadata").mockReturnValue(new Promise<void>(() => undefined));
    await attach(A);
    await player.load("s1", 0, true);
    await vi.advanceTimersByTimeAsync(0);
    expect(BackendService.setNowPlayingMetadata).toHaveBeenCalledTimes(1);
    const statuses = nowPlaying().map((c) => c.args.params.status.play_status);
    expect(statuses).toEqual([PlayStatus.LOADING, PlayStatus.PLAYING]);
  });

  it("sends nothing to the overlay in advanced mode", async () => {
    useSettingsStore.setState({ advancedMode: true });
    await attach(A);
    await player.load("s1", 5_000, true);
    await player.mixer.setVolume(0.5);
    await player.pause();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(host.events.map((e) => e.event)).toContain("SEEKED");
    expect(nowPlaying()).toEqual([]);
  });
});
