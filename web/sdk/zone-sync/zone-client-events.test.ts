// @vitest-environment node
// The zone client's response to its player's events, its listening reports and its record writes.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { activeClient, ids, makeClient, songs } from "../testing/zone-client";
import { MessageType, PlayerEventType, PlayStatus, SongAction, SongProgress } from "./enums";
import type { PlayerSyncEvent } from "./player";

beforeEach(() => {
  vi.spyOn(console, "debug").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const REQUEST = 1_700_000_000_123;
const event = (type: PlayerSyncEvent["type"], fields: Partial<PlayerSyncEvent> = {}): PlayerSyncEvent => ({
  type,
  playRequestId: REQUEST,
  ...fields,
});

async function playingClient(queue = songs("a", "b", "c"), index = 0) {
  const h = await activeClient({ queue, index, status: PlayStatus.LOADING });
  await h.player.fire(event(PlayerEventType.PLAY_REQUEST_ID_CHANGED));
  return h;
}

describe("which events count", () => {
  it("PLAY_REQUEST_ID_CHANGED takes effect on an inactive device; its other events change nothing", async () => {
    const h = makeClient();
    await h.client.connect({ accessToken: "t" });
    await h.player.fire(event(PlayerEventType.PLAY_REQUEST_ID_CHANGED));
    expect(h.client.playRequestId).toBe(REQUEST);
    const before = structuredClone(h.client.zoneState);
    await h.player.fire(event(PlayerEventType.PLAYING, { songId: "a", positionMs: 10 }));
    expect(h.client.zoneState).toEqual(before);
  });

  it.each([
    ["an older play request, even SONG_ENDED", event(PlayerEventType.SONG_ENDED, { playRequestId: REQUEST - 1 })],
    ["another zone", event(PlayerEventType.SONG_ENDED, { zoneId: "zone-2" })],
  ])("an event of %s changes nothing", async (_name, e) => {
    const h = await playingClient();
    const before = structuredClone(h.client.zoneState);
    await h.player.fire(e);
    expect(h.client.zoneState).toEqual(before);
    expect(h.player.calls).toEqual([]);
  });
});

describe("state from events", () => {
  it("PLAYING sets the position at its measuring time on the service's clock and reports the start once per load", async () => {
    vi.useFakeTimers({ now: 9_000_000 });
    const h = await playingClient();
    h.client.serverTimeDelta = 250;
    await h.player.fire(event(PlayerEventType.PLAYING, { songId: "a", positionMs: 1_500.5, positionMeasuredAt: 8_999_000 }));
    expect(h.client.zoneState).toMatchObject({ playStatus: PlayStatus.PLAYING, positionMs: 1_501, positionMeasuredAt: 8_999_250 });
    await h.player.fire(event(PlayerEventType.PAUSED, { songId: "a", positionMs: 4_999 }));
    await h.player.fire(event(PlayerEventType.PLAYING, { songId: "a", positionMs: 4_999 }));
    expect(h.socket().ofType(MessageType.SONG_STARTED)).toEqual([
      expect.objectContaining({ songStart: { playlistId: "playlist-1", songId: "a", playRequestId: REQUEST } }),
    ]);
    const plays = h.actions.filter((a) => a.action === SongAction.PLAY);
    expect(plays).toHaveLength(2);
    expect(plays[0].idempotencyKey).toBe(plays[1].idempotencyKey);
    expect(h.actions.find((a) => a.action === SongAction.PAUSE)).toMatchObject({ timestampInSeconds: 4 });
  });

  it("offline, the state follows the events and reports go to the connection, but no song action is made", async () => {
    const h = await playingClient();
    h.client.setIsOnline(false);
    await h.player.fire(event(PlayerEventType.PLAYING, { songId: "a", positionMs: 0 }));
    await h.player.fire(event(PlayerEventType.SEEKED, { songId: "a", positionMs: 9_000 }));
    expect(h.client.zoneState).toMatchObject({ playStatus: PlayStatus.PLAYING, positionMs: 9_000 });
    expect(h.socket().ofType(MessageType.SONG_STARTED)).toHaveLength(1);
    expect(h.actions).toEqual([]);
  });

  it("SONG_ENDED reports the end once and moves on; STOPPED stops the zone", async () => {
    const h = await playingClient();
    await h.player.fire(event(PlayerEventType.SONG_ENDED, { songId: "a", duration: 180_000 }));
    expect(h.socket().ofType(MessageType.SONG_ENDED)).toEqual([
      expect.objectContaining({ songEnd: { playlistId: "playlist-1", songId: "a", playRequestId: REQUEST, listenedDuration: 180_000, songEndType: "END" } }),
    ]);
    expect(h.player.loads()).toEqual(["b"]);
    await h.player.fire(event(PlayerEventType.STOPPED));
    expect(h.client.zoneState).toMatchObject({ playStatus: PlayStatus.STOPPED, positionMs: 0 });
  });
});

describe("progress marks", () => {
  it("after a seek from 10 % to 80 %, the next three time updates report 75, 50 and 25, one each", async () => {
    const h = await playingClient();
    const update = (positionMs: number) =>
      h.player.fire(event(PlayerEventType.TIME_UPDATE, { songId: "a", positionMs, duration: 100_000 }));
    await update(10_000);
    for (const position of [80_000, 82_000, 84_000, 86_000]) await update(position);
    expect(h.socket().ofType(MessageType.SONG_PROGRESS).map((m) => m.songProgress.event)).toEqual([
      SongProgress.LISTENED_75,
      SongProgress.LISTENED_50,
      SongProgress.LISTENED_25,
    ]);
  });

  it.each([0, undefined])("a time update with duration %s reports nothing", async (duration) => {
    const h = await playingClient();
    await h.player.fire(event(PlayerEventType.TIME_UPDATE, { songId: "a", positionMs: 5_000, duration }));
    expect(h.socket().ofType(MessageType.SONG_PROGRESS)).toEqual([]);
  });

  it("a new load of the same song reports its marks again", async () => {
    const h = await playingClient(songs("a"), 0);
    await h.player.fire(event(PlayerEventType.TIME_UPDATE, { songId: "a", positionMs: 30_000, duration: 100_000 }));
    await h.client.next(); // queue repeat: the same song again
    await h.player.fire(event(PlayerEventType.TIME_UPDATE, { songId: "a", positionMs: 30_000, duration: 100_000 }));
    expect(h.socket().ofType(MessageType.SONG_PROGRESS)).toHaveLength(2);
  });
});

describe("load failures", () => {
  it("ten failures in a row move on after waits of 0, 50, ... 450 ms; the eleventh pauses and starts the count again", async () => {
    vi.useFakeTimers();
    const h = await playingClient(songs("s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11"));
    for (let n = 0; n < 10; n++) {
      const handled = h.player.fire(event(PlayerEventType.LOAD_FAILED));
      if (n > 0) {
        await vi.advanceTimersByTimeAsync(50 * n - 1);
        expect(h.player.loads()).toHaveLength(n);
      }
      await vi.advanceTimersByTimeAsync(1);
      await handled;
      expect(h.player.loads()).toHaveLength(n + 1);
    }
    await h.player.fire(event(PlayerEventType.LOAD_FAILED));
    expect(h.player.calls.at(-1)).toEqual({ op: "pause" });
    expect(h.client.currentLoadFailures).toBe(0);
    expect(console.error).toHaveBeenCalledWith("Cancelled loading as 10 consecutive load failures occurred");
  });

  it("a failure with a backup song plays it next; a failure of the backup song itself inserts nothing", async () => {
    vi.useFakeTimers();
    const h = await playingClient(songs("a", "b"));
    await h.player.fire(event(PlayerEventType.LOAD_FAILED, { backupSong: "backup" }));
    expect(ids(h.client.queueState.queue)).toEqual(["a", "backup*", "b"]);
    expect(h.player.loads()).toEqual(["backup"]);

    const failed = h.player.fire(event(PlayerEventType.LOAD_FAILED, { backupSong: "backup" }));
    await vi.advanceTimersByTimeAsync(50);
    await failed;
    expect(ids(h.client.queueState.queue)).toEqual(["a", "b"]);
    expect(h.player.loads()).toEqual(["backup", "b"]);
  });

  it("a PLAYING in between starts the count again", async () => {
    vi.useFakeTimers();
    const h = await playingClient();
    await h.player.fire(event(PlayerEventType.LOAD_FAILED));
    expect(h.client.currentLoadFailures).toBe(1);
    await h.player.fire(event(PlayerEventType.PLAYING, { songId: "b" }));
    expect(h.client.currentLoadFailures).toBe(0);
  });
});

describe("preload failures", () => {
  it.each(["FILE_NOT_FOUND", "CANT_PLAY_FORMAT"] as const)("%s is never retried", async (failReason) => {
    const h = await playingClient();
    await h.player.fire(event(PlayerEventType.PRELOAD_FAILED, { failReason }));
    expect(h.player.calls).toEqual([]);
  });

  it("NETWORK_ERROR is retried after 0, 50, 100 ms ... up to ten times", async () => {
    vi.useFakeTimers();
    const h = await playingClient();
    for (let n = 0; n < 10; n++) {
      const handled = h.player.fire(event(PlayerEventType.PRELOAD_FAILED, { failReason: "NETWORK_ERROR" }));
      await vi.advanceTimersByTimeAsync(50 * n);
      await handled;
      expect(h.player.calls.filter((c) => c.op === "preload")).toHaveLength(n + 1);
    }
    await h.player.fire(event(PlayerEventType.PRELOAD_FAILED, { failReason: "NETWORK_ERROR" }));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(h.player.calls.filter((c) => c.op === "preload")).toHaveLength(10);
    expect(h.player.calls[0]).toEqual({ op: "preload", songId: "b" });
  });

  it("CAN_PRELOAD preloads the next song", async () => {
    const h = await playingClient();
    await h.player.fire(event(PlayerEventType.CAN_PRELOAD));
    expect(h.player.calls).toEqual([{ op: "preload", songId: "b" }]);
  });
});

describe("record writes", () => {
  it("twenty commits within one second make one write, 5,000 ms after the first, of the last state", async () => {
    vi.useFakeTimers();
    const h = await activeClient({ queue: songs("a") });
    await vi.advanceTimersByTimeAsync(10_000);
    h.storage.writes.length = 0;
    for (let volume = 1; volume <= 20; volume++) {
      await h.client.setVolume(volume / 20);
      await vi.advanceTimersByTimeAsync(50);
    }
    await vi.advanceTimersByTimeAsync(5_000 - 20 * 50 - 1);
    expect(h.storage.writes.filter((w) => w.key === "zoneState")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    const writes = h.storage.writes.filter((w) => w.key === "zoneState");
    expect(writes).toHaveLength(1);
    expect(writes[0].value).toMatchObject({ volume: 1 });
  });

  it("a change made while a write is in progress is written afterwards", async () => {
    vi.useFakeTimers();
    const h = await activeClient({ queue: songs("a") });
    await vi.advanceTimersByTimeAsync(10_000);
    h.storage.writes.length = 0;
    let release!: () => void;
    h.storage.writeGate = () => new Promise((resolve) => (release = resolve));
    await h.client.setVolume(0.2);
    await vi.advanceTimersByTimeAsync(5_000);
    await h.client.setVolume(0.7); // the write of 0.2 is in progress
    h.storage.writeGate = async () => undefined;
    release();
    await vi.advanceTimersByTimeAsync(5_000);
    const volumes = h.storage.writes.filter((w) => w.key === "zoneState").map((w) => (w.value as { volume: number }).volume);
    expect(volumes).toEqual([0.2, 0.7]);
  });

  it("a failed write is logged with the record and the next commit schedules a new one", async () => {
    vi.useFakeTimers();
    const h = await activeClient({ queue: songs("a") });
    await vi.advanceTimersByTimeAsync(10_000);
    h.storage.writeGate = async () => {
      throw new Error("disk full");
    };
    await h.client.setVolume(0.2);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(console.error).toHaveBeenCalledWith("Could not store Zone State: disk full", expect.objectContaining({ volume: 0.2 }));
    h.storage.writeGate = async () => undefined;
    await h.client.setVolume(0.3);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(h.storage.values.get("zoneState")).toMatchObject({ volume: 0.3 });
  });

  it("eraseStatesFromStorage removes the device, queue and zone states in that order", async () => {
    const h = makeClient();
    await h.client.eraseStatesFromStorage();
    expect(h.storage.writes).toEqual([
      { key: "deviceState", value: undefined },
      { key: "queueState", value: undefined },
      { key: "zoneState", value: undefined },
    ]);
  });
});
