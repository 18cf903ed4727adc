// @vitest-environment node
// Commands, queue moves, shuffling and song actions of the zone client.
import { validate as isUuid, version as uuidVersion } from "uuid";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { activeClient, ids, makeClient, song, songs } from "../testing/zone-client";
import { ContextType, MessageType, PlayStatus, RepeatMode, ShuffleMode, SongAction } from "./enums";

beforeEach(() => {
  vi.spyOn(console, "debug").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const actionNames = (actions: { action: number }[]) =>
  actions.map((a) => Object.entries(SongAction).find(([, v]) => v === a.action)![0]);

describe("next and previous by repeat mode", () => {
  type Case = [string, "next" | "previous", number, RepeatMode, { load?: string; index?: number; stopped?: boolean; actions: string[] }];
  const cases: Case[] = [
    ["next in the middle", "next", 1, RepeatMode.OFF, { load: "c", index: 2, actions: ["NEXT"] }],
    ["next at the end, queue repeat", "next", 2, RepeatMode.QUEUE, { load: "a", index: 0, actions: ["NEXT"] }],
    ["next at the end, no repeat", "next", 2, RepeatMode.OFF, { stopped: true, actions: [] }],
    ["next at the end, song repeat", "next", 2, RepeatMode.SONG, { load: "c", index: 2, actions: ["REPEAT", "NEXT"] }],
    ["previous in the middle", "previous", 1, RepeatMode.OFF, { load: "a", index: 0, actions: ["PREVIOUS"] }],
    ["previous at the start, queue repeat", "previous", 0, RepeatMode.QUEUE, { load: "c", index: 2, actions: ["PREVIOUS"] }],
    ["previous at the start, no repeat", "previous", 0, RepeatMode.OFF, { load: "a", index: 0, actions: ["REPEAT", "PREVIOUS"] }],
    ["previous in song repeat", "previous", 1, RepeatMode.SONG, { load: "b", index: 1, actions: ["REPEAT", "PREVIOUS"] }],
  ];

  it.each(cases)("%s", async (_name, op, index, repeat, expected) => {
    const h = await activeClient({ queue: songs("a", "b", "c"), index, repeat, positionMs: 61_500 });
    await h.client[op]();
    if (expected.stopped) {
      expect(h.client.zoneState).toMatchObject({ playStatus: PlayStatus.STOPPED, positionMs: 0 });
      expect(h.player.calls).toContainEqual({ op: "stop" });
    } else {
      expect(h.player.calls).toContainEqual({ op: "load", songId: expected.load, positionMs: 0, autoplay: true });
      expect(h.client.zoneState.playingQueueIndex).toBe(expected.index);
    }
    expect(actionNames(h.actions)).toEqual(expected.actions);
    expect(h.socket().ofType(MessageType.NOTIFY)).toHaveLength(1);
  });

  it("next reports the position the song was left at; previous reports 0", async () => {
    const h = await activeClient({ queue: songs("a", "b", "c"), index: 1, status: PlayStatus.PAUSED, positionMs: 61_900 });
    await h.client.next();
    expect(h.actions[0]).toMatchObject({ songId: "b", action: SongAction.NEXT, timestampInSeconds: 61 });
    await h.client.previous();
    expect(h.actions[1]).toMatchObject({ songId: "b", action: SongAction.PREVIOUS, timestampInSeconds: 0 });
  });

  it("offline, moves on without creating song actions", async () => {
    const h = await activeClient({ queue: songs("a", "b"), repeat: RepeatMode.SONG });
    h.client.setIsOnline(false);
    await h.client.next();
    expect(h.player.loads()).toEqual(["a"]);
    expect(h.actions).toEqual([]);
  });
});

describe("backup items", () => {
  it.each([
    ["in the middle", ["a", "b*", "c"], 1, ["a", "c"], "c", 1],
    ["at the start: the song after it is not skipped", ["b*", "c", "d"], 0, ["c", "d"], "c", 0],
    ["as the only item", ["b*"], 0, [], undefined, 0],
  ] as const)("moving on from a backup item %s", async (_name, queue, index, after, plays, newIndex) => {
    const items = queue.map((id) => (id.endsWith("*") ? song(id.slice(0, -1), true) : song(id)));
    const h = await activeClient({ queue: items, index });
    await h.client.next();
    expect(ids(h.client.queueState.queue)).toEqual(after);
    if (plays) {
      expect(h.player.loads()).toEqual([plays]);
      expect(h.client.zoneState.playingQueueIndex).toBe(newIndex);
    } else {
      expect(h.player.loads()).toEqual([]);
      expect(h.client.zoneState.playStatus).toBe(PlayStatus.STOPPED);
    }
  });
});

describe("queue updates", () => {
  it("an update of an empty queue is dropped", async () => {
    const h = await activeClient({ queue: [] });
    await h.client.updateQueue(songs("x"), 0);
    expect(h.client.queueState.queue).toEqual([]);
  });

  it("without an index, the playing item is found again by id, type and removeAfterPlayback", async () => {
    const h = await activeClient({ queue: [song("a"), song("b", false), song("c")], index: 1 });
    await h.client.handleUpdateQueue([song("b"), song("c"), song("b", false)]);
    expect(h.client.zoneState.playingQueueIndex).toBe(2);
    await h.client.handleUpdateQueue(songs("x", "y"));
    expect(h.client.zoneState.playingQueueIndex).toBe(-1);
  });

  it("an index beyond the new queue is kept; next then stops and previous goes to the item before it", async () => {
    const h = await activeClient({ queue: songs("a", "b", "c"), index: 2 });
    await h.client.updateQueue(songs("a", "b"), 2);
    expect(h.client.zoneState.playingQueueIndex).toBe(2);
    await h.client.next();
    expect(h.client.zoneState.playStatus).toBe(PlayStatus.STOPPED);

    const g = await activeClient({ queue: songs("a", "b", "c"), index: 2 });
    await g.client.updateQueue(songs("a", "b"), 2);
    await g.client.previous();
    expect(g.player.loads()).toEqual(["b"]);
  });

  it("a replaced queue preloads the next song; a local update gets a new version, a remote one keeps its own", async () => {
    const h = await activeClient({ queue: songs("a", "b") });
    await h.client.updateQueue(songs("a", "z"), 0);
    await vi.waitFor(() => expect(h.player.calls).toContainEqual({ op: "preload", songId: "z" }));
    expect(h.client.queueState.version).toBeGreaterThan(0);

    const remote = { type: MessageType.UPDATE_QUEUE, queueState: { version: 1234, queue: songs("q", "r") }, newPlayingQueueIndex: 1 };
    await h.client.handleMessage({
      ...remote,
      protocolVersion: "0.0.1",
      zoneId: "zone-1",
      deviceId: "device-other",
      recipient: [],
      stateUpdateId: h.client.zoneState.version + 1,
    });
    expect(h.client.queueState).toEqual({ version: 1234, queue: songs("q", "r") });
    expect(h.client.zoneState.playingQueueIndex).toBe(1);
  });

  it("an inactive device sends its edit to the zone with a fresh version", async () => {
    vi.useFakeTimers({ now: 7_000_000 });
    const h = makeClient({ activateOnPlay: false });
    await h.client.connect({ accessToken: "t" });
    await h.client.updateQueue(songs("a", "b"), 1);
    expect(h.socket().ofType(MessageType.UPDATE_QUEUE)).toEqual([
      expect.objectContaining({ queueState: { version: 7_000_000, queue: songs("a", "b") }, newPlayingQueueIndex: 1 }),
    ]);
    expect(h.client.queueState.queue).toEqual([]);
  });
});

describe("shuffle", () => {
  it("on: the playing item keeps its index and the queue keeps its items", async () => {
    const queue = songs("a", "b", "c", "d", "e", "f");
    const h = await activeClient({ queue, index: 3 });
    await h.client.shuffle(ShuffleMode.ON);
    expect(h.client.zoneState).toMatchObject({ shuffle: ShuffleMode.ON, playingQueueIndex: 3 });
    expect(h.client.queueState.queue[3].id).toBe("d");
    expect(ids(h.client.queueState.queue).sort()).toEqual(ids(queue));
  });

  it("on, with the playing song also earlier in the queue: the index moves to its first occurrence", async () => {
    const h = await activeClient({ queue: songs("a", "x", "b", "x"), index: 3 });
    await h.client.shuffle(ShuffleMode.ON);
    expect(h.client.zoneState.playingQueueIndex).toBe(1);
    expect(h.client.queueState.queue[1].id).toBe("x");
  });

  it("off: the context's songs first in their present order, the others behind them", async () => {
    const h = await activeClient({ queue: songs("c", "x", "a", "y", "b"), index: 2, shuffle: ShuffleMode.ON });
    h.services.playlists.getOne.mockResolvedValue({ song_playlists: ["a", "b", "c"].map((id) => ({ song: { id } })) });
    await h.client.shuffle(ShuffleMode.OFF);
    expect(h.services.playlists.getOne).toHaveBeenCalledWith("playlist-1", false);
    // [c, a, b] from the playlist, then [x, y]; the playing "a" keeps index 2.
    expect(ids(h.client.queueState.queue)).toEqual(["c", "b", "a", "x", "y"]);
    expect(h.client.zoneState.playingQueueIndex).toBe(2);
    expect(h.client.zoneState).toMatchObject({ shuffle: ShuffleMode.OFF });
  });

  it("off with the favourites: favourite playlists' songs then favourite songs count as the context", async () => {
    const h = await activeClient({
      queue: songs("s1", "x", "y", "p1"),
      index: 0,
      shuffle: ShuffleMode.ON,
      context: { type: ContextType.FAVOURITES, id: "favourites" },
    });
    h.services.users.getFavoritePlaylists.mockResolvedValue([{ song_playlists: [{ song: { id: "p1" } }, {}] }]);
    h.services.users.getFavoriteSongs.mockResolvedValue([{ id: "s1" }]);
    await h.client.shuffle(ShuffleMode.OFF);
    expect(ids(h.client.queueState.queue)).toEqual(["s1", "p1", "x", "y"]);
  });

  it.each([
    ["offline, off only changes the mode", { offline: true, queue: songs("b", "a"), mode: ShuffleMode.OFF }, ShuffleMode.OFF, ["b", "a"]],
    ["with an empty queue, nothing changes", { queue: [], mode: ShuffleMode.ON }, ShuffleMode.OFF, []],
    ["off without a context, nothing changes", { queue: songs("b", "a"), mode: ShuffleMode.OFF, noContext: true }, ShuffleMode.ON, ["b", "a"]],
  ] as const)("%s", async (_name, o, expectedMode, expectedQueue) => {
    const start = o.mode === ShuffleMode.OFF ? ShuffleMode.ON : ShuffleMode.OFF;
    const h = await activeClient({ queue: [...o.queue], shuffle: start, context: "noContext" in o ? null : undefined });
    if ("offline" in o) h.client.setIsOnline(false);
    await h.client.shuffle(o.mode);
    expect(h.client.zoneState.shuffle).toBe(expectedMode);
    expect(ids(h.client.queueState.queue)).toEqual(expectedQueue);
    expect(h.services.playlists.getOne).not.toHaveBeenCalled();
  });
});

describe("play, pause, seek, volume and repeat", () => {
  it("pause waits for the player's position; play resumes from it", async () => {
    vi.useFakeTimers({ now: 3_000_000 });
    const h = await activeClient({ queue: songs("a"), status: PlayStatus.PLAYING });
    h.player.pausePosition = 12_345;
    await h.client.pause();
    expect(h.client.zoneState).toMatchObject({ playStatus: PlayStatus.PAUSED, positionMs: 12_345, positionMeasuredAt: Date.now() });
    await h.client.pause();
    expect(h.player.calls.filter((c) => c.op === "pause")).toHaveLength(1);
    vi.advanceTimersByTime(1_000);
    await h.client.play();
    expect(h.client.zoneState).toMatchObject({ playStatus: PlayStatus.PLAYING, positionMs: 12_345, positionMeasuredAt: Date.now() });
    expect(h.client.positionNow()).toBe(12_345);
    vi.advanceTimersByTime(500);
    expect(h.client.positionNow()).toBe(12_845);
  });

  it("seek raises a negative position to 0 and keeps the play status", async () => {
    const h = await activeClient({ queue: songs("a"), status: PlayStatus.PAUSED });
    await h.client.seek(-20);
    expect(h.player.calls).toEqual([{ op: "seek", positionMs: 0 }]);
    expect(h.client.zoneState).toMatchObject({ positionMs: 0, playStatus: PlayStatus.PAUSED });
  });

  it.each([
    [0.3, 0.3],
    [-1, 0],
    [0, 0],
  ])("setVolume(%s) hands the mixer %s", async (volume, applied) => {
    const h = await activeClient({ queue: songs("a") });
    await h.client.setVolume(volume);
    expect(h.mixer.set).toEqual([applied]);
    expect(h.client.zoneState.volume).toBe(applied);
  });

  it("setVolume above 1 fails before anything is queued or sent", async () => {
    const h = await activeClient({ queue: songs("a") });
    await expect(h.client.setVolume(1.5)).rejects.toThrow("Volume can't be greater than 1");
    expect(h.mixer.set).toEqual([]);
    expect(h.socket().sent).toEqual([]);
  });

  it("a remote volume above 1 is clamped", async () => {
    const h = await activeClient({ queue: songs("a") });
    await h.client.handleMessage({
      type: MessageType.SET_VOLUME,
      volume: 3,
      protocolVersion: "0.0.1",
      zoneId: "zone-1",
      deviceId: "device-other",
      recipient: [],
      stateUpdateId: h.client.zoneState.version + 1,
    });
    expect(h.mixer.volume).toBe(1);
  });

  it("repeat commits only a change", async () => {
    const h = await activeClient({ queue: songs("a"), repeat: RepeatMode.QUEUE });
    const version = h.client.zoneState.version;
    await h.client.repeat(RepeatMode.QUEUE);
    expect(h.client.zoneState.version).toBe(version);
    await h.client.repeat(RepeatMode.SONG);
    expect(h.client.zoneState.repeat).toBe(RepeatMode.SONG);
  });
});

describe("starting a queue", () => {
  it("a first queue starts at the zone's initial volume 0.5, taken in the given order, and activates on play", async () => {
    const h = makeClient();
    await h.client.connect({ accessToken: "t" });
    await h.client.init({
      context: { type: ContextType.PLAYLIST, id: "p9" },
      queue: { version: 1, queue: songs("c", "a", "b") },
      autoplay: true,
      playingQueueIndex: 1,
      repeat: RepeatMode.OFF,
      shuffle: ShuffleMode.ON,
    });
    expect(h.client.isActive).toBe(true);
    expect(h.mixer.set.at(-1)).toBe(0.5);
    expect(ids(h.client.queueState.queue)).toEqual(["c", "a", "b"]);
    expect(h.player.calls).toContainEqual({ op: "load", songId: "a", positionMs: 0, autoplay: true });
    expect(h.socket().ofType(MessageType.PLAYLIST_PLAYED)).toEqual([expect.objectContaining({ playlistId: "p9" })]);
  });

  it("an inactive device sends queue:init with its zone state and the new queue", async () => {
    const h = makeClient({ activateOnPlay: false });
    await h.client.connect({ accessToken: "t" });
    await h.client.init({
      context: { type: ContextType.PLAYLIST, id: "p9" },
      queue: { version: 1, queue: songs("a") },
      autoplay: true,
      playingQueueIndex: 4,
      repeat: RepeatMode.SONG,
      shuffle: ShuffleMode.OFF,
    });
    const [init] = h.socket().ofType(MessageType.INIT);
    expect(init.zoneState).toMatchObject({ context: { type: 1, id: "p9" }, playingQueueIndex: 4, repeat: RepeatMode.SONG, volume: 0.5 });
    expect(init.queueState).toEqual({ version: 1, queue: songs("a") });
    expect(h.player.calls).toEqual([]);
  });

  it("a remote queue:init without a context is refused", async () => {
    const h = await activeClient({ queue: songs("a") });
    const { context: _c, ...zoneState } = h.client.zoneState;
    await h.client.handleMessage({
      type: MessageType.INIT,
      zoneState,
      deviceState: h.client.deviceState,
      queueState: { version: 1, queue: songs("z") },
      protocolVersion: "0.0.1",
      zoneId: "zone-1",
      deviceId: "device-other",
      recipient: [],
      stateUpdateId: h.client.zoneState.version + 1,
    });
    expect(ids(h.client.queueState.queue)).toEqual(["a"]);
    expect(console.error).toHaveBeenCalledWith("Error processing remote message queue", expect.any(Error));
  });
});

describe("idempotency keys", () => {
  it("one action word within one play request keeps its key; a new request or another client gets new keys", () => {
    const a = makeClient().client;
    const b = makeClient().client;
    a.playRequestId = b.playRequestId = 111;
    const first = a.idempotencyKey(SongAction.PAUSE);
    expect(isUuid(first) && uuidVersion(first)).toBe(5);
    expect(a.idempotencyKey(SongAction.PAUSE)).toBe(first);
    expect(a.idempotencyKey(SongAction.PLAY)).not.toBe(first);
    expect(b.idempotencyKey(SongAction.PAUSE)).not.toBe(first);
    a.playRequestId = 112;
    expect(a.idempotencyKey(SongAction.PAUSE)).not.toBe(first);
  });
});
