import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PlayStatus, QueueItemType, type Client } from "../../sdk";
import { installFakeHost, type FakeHost } from "../testing";
import { makeDeviceStore } from "../stores/device-store";
import { makeQueueStore } from "../stores/queue-store";
import { createConnectedZone, OS_MEDIA_CONTROL_EVENTS, type ZonePlayer } from "../providers/connected-zone";
import { shareOnlineFlag, useConnectionStore } from "../providers/connection-store";

const song = (id: string) => ({ id, type: QueueItemType.SONG });

function recordingZoneClient() {
  let onConnect: (() => void) | undefined;
  return {
    deviceState: { version: 1, deviceId: "dev-1", name: "Front desk", isActive: false, type: 3 },
    calls: [] as [string, ...unknown[]][],
    ack() {
      onConnect?.();
    },
    setQueueStateCallback() {},
    setDeviceStateCallback() {},
    setZoneStateCallback() {},
    setDevicesCallback() {},
    async connect(options: { accessToken: string; onConnect(): void }) {
      this.calls.push(["connect", options.accessToken]);
      onConnect = options.onConnect;
    },
    disconnect() {
      this.calls.push(["disconnect"]);
    },
    ...Object.fromEntries(
      ["play", "pause", "next", "previous", "seek", "setVolume", "updateQueue", "init", "setIsOnline"].map((name) => [
        name,
        function (this: { calls: unknown[][] }, ...args: unknown[]) {
          this.calls.push([name, ...args]);
          return Promise.resolve();
        },
      ]),
    ),
  } as any;
}

function fakePlayer(): ZonePlayer & { volumes: number[] } {
  const volumes: number[] = [];
  return {
    volumes,
    mixer: { setVolume: async (v: number) => void volumes.push(v), getVolume: async () => volumes.at(-1) ?? 1 },
    state: { status: PlayStatus.PAUSED },
    setBackupSong: async () => undefined,
    getCurrentPositionMs: () => 4_000,
    stop: vi.fn(async () => undefined),
  } as unknown as ZonePlayer & { volumes: number[] };
}

describe("zone connection", () => {
  let host: FakeHost;
  let zoneClient: ReturnType<typeof recordingZoneClient>;
  let tokens: { accessToken: string | null };
  let listeners: Map<string, (event: { payload: unknown }) => void>;

  beforeEach(() => {
    host = installFakeHost();
    vi.useFakeTimers();
    zoneClient = recordingZoneClient();
    tokens = { accessToken: "first-token" };
    listeners = new Map();
  });
  afterEach(() => {
    vi.useRealTimers();
    host.uninstall();
    useConnectionStore.getState().clearConnections();
  });

  function make(options: { home?: boolean } = {}) {
    const deviceStore = makeDeviceStore();
    const queueStore = makeQueueStore();
    if (options.home !== false) deviceStore.getState().createDeviceData("z1");
    const player = fakePlayer();
    const client = { http: { getTokenPair: () => tokens }, getConnectedZoneClient: () => zoneClient } as unknown as Client;
    const connection = createConnectedZone({
      client,
      zoneId: "z1",
      userId: "u1",
      player,
      queueManager: queueStore.getState(),
      deviceManager: deviceStore.getState(),
      listenFn: (async (name: string, callback: (event: { payload: unknown }) => void) => {
        listeners.set(name, callback);
        return () => listeners.delete(name);
      }) as any,
    });
    return { connection, player, queueStore };
  }

  it("refuses a zone without a home device", () => {
    expect(() => make({ home: false })).toThrow("Skipping ConnectedZoneClient creation: no home device available");
  });

  it("connects with the access token current at connection time, not the one of creation", async () => {
    const { connection } = make();
    tokens.accessToken = "refreshed-token";
    await connection.connect();
    expect(zoneClient.calls[0]).toEqual(["connect", "refreshed-token"]);
  });

  it("sends the last of several quick queue edits once, 1,000 ms after the last, and shows each at once", async () => {
    const { connection, queueStore } = make();
    connection.queue.updateQueue([song("a")], 0);
    expect(queueStore.getState().getQueueState("z1")).toBeUndefined(); // not connected yet: ignored
    await connection.connect();
    zoneClient.ack();
    for (const [i, queue] of [[song("a")], [song("a"), song("b")], [song("b")]].entries()) {
      connection.queue.updateQueue(queue, 0);
      expect(queueStore.getState().getQueueState("z1")?.queue).toEqual(queue);
      if (i < 2) await vi.advanceTimersByTimeAsync(300);
    }
    await vi.advanceTimersByTimeAsync(999);
    expect(zoneClient.calls.filter((c: unknown[]) => c[0] === "updateQueue")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(zoneClient.calls.filter((c: unknown[]) => c[0] === "updateQueue")).toEqual([["updateQueue", [song("b")], 0]]);
  });

  it("sets every volume step on the player at once and sends the last to the zone 500 ms after it", async () => {
    const { connection, player } = make();
    for (let step = 1; step <= 10; step++) {
      connection.player.setVolume(0.2 + step * 0.06);
      await vi.advanceTimersByTimeAsync(40);
    }
    expect(player.volumes).toHaveLength(10);
    await vi.advanceTimersByTimeAsync(460);
    expect(zoneClient.calls.filter((c: unknown[]) => c[0] === "setVolume")).toEqual([["setVolume", 0.2 + 10 * 0.06]]);
  });

  it.each([
    ["os-media-controls-toggle-play-pause", "TogglePlayPause", ["play"]],
    ["os-media-controls-next", "Next", ["next"]],
    ["os-media-controls-seek-position", { SeekPosition: 250 }, ["seek", 250]],
    ["os-media-controls-seek-forward", { SeekForward: null }, ["seek", 14_000]],
    ["os-media-controls-seek-backward", { SeekBackward: null }, ["seek", -6_000]],
    ["os-media-controls-seek-backward", { SeekBackward: 1_000 }, ["seek", 3_000]],
    ["os-media-controls-set-volume", { SetVolume: 0.4 }, ["setVolume", 0.4]],
  ])("media key %s %j reaches the zone client as %j", async (event, payload, expected) => {
    const { connection } = make();
    await connection.connect();
    expect([...listeners.keys()]).toEqual([...OS_MEDIA_CONTROL_EVENTS]);
    listeners.get(event)!({ payload });
    await vi.advanceTimersByTimeAsync(0);
    expect(zoneClient.calls.at(-1)).toEqual(expected);
  });

  it.each([{ SetVolume: null }, {}, "SetVolume"])("a volume key without a level (%j) leaves the volume alone", async (payload) => {
    const { connection } = make();
    await connection.connect();
    listeners.get("os-media-controls-set-volume")!({ payload });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(zoneClient.calls.filter((c: unknown[]) => c[0] === "setVolume")).toEqual([]);
  });

  it("stops only the player on the stop key, and listens again after a disconnect and reconnect", async () => {
    const { connection, player } = make();
    await connection.connect();
    listeners.get("os-media-controls-stop")!({ payload: "Stop" });
    expect(player.stop).toHaveBeenCalledTimes(1);
    connection.disconnect();
    expect(listeners.size).toBe(0);
    await connection.connect();
    expect(listeners.size).toBe(10);
  });

  it("removes a queue item and lowers the playing index only when the item lay before it; adds a song once", async () => {
    const { connection, queueStore } = make();
    queueStore.getState().setQueue("z1", { version: 1, queue: ["a", "b", "c", "d", "e", "f"].map(song) });
    queueStore.getState().setQueueData("z1", { playingQueueIndex: 5 });
    connection.queue.removeSongFromQueue(2);
    expect(zoneClient.calls.at(-1)).toEqual(["updateQueue", ["a", "b", "d", "e", "f"].map(song), 4]);
    connection.queue.removeSongFromQueue(5);
    expect(zoneClient.calls.at(-1)).toEqual(["updateQueue", ["a", "b", "c", "d", "e"].map(song), 5]);
    const before = zoneClient.calls.length;
    await connection.queue.addSongToQueue({ id: "c" });
    expect(zoneClient.calls.length).toBe(before);
    await connection.queue.addSongToQueue({ id: "g" });
    expect(zoneClient.calls.at(-1)).toEqual(["updateQueue", [...["a", "b", "c", "d", "e", "f"].map(song), song("g")], 5]);
  });

  it("hands the online flag to every stored connection", () => {
    const { connection } = make();
    useConnectionStore.getState().createConnectionData("z1", connection);
    shareOnlineFlag(false);
    expect(zoneClient.calls.at(-1)).toEqual(["setIsOnline", false]);
  });
});
