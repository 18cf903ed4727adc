// @vitest-environment node
// The zone client's connection, clock, incoming-message filters and device handling.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  activeClient,
  device,
  DEVICE,
  ids,
  incoming,
  makeClient,
  OTHER,
  song,
  songs,
  syncMessage,
  ZONE,
} from "../testing/zone-client";
import { MessageType, PlayStatus, RepeatMode, ShuffleMode } from "./enums";
import { initialZoneState } from "./records";

let warn: ReturnType<typeof vi.spyOn>;
let error: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  vi.spyOn(console, "debug").mockImplementation(() => undefined);
  warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
  error = vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("incoming message filters", () => {
  type Case = [string, (m: ReturnType<typeof incoming>) => object];
  // Each message is one the client would take (a "queue:next" newer than
  // anything it holds) but for the one field under test.
  const dropped: Case[] = [
    ["from this device, even when addressed to it", (m) => ({ ...m, deviceId: DEVICE, recipient: [DEVICE] })],
    ["for another zone", (m) => ({ ...m, zoneId: "zone-2" })],
    ["without a zone", (m) => ({ ...m, zoneId: undefined })],
    ["for another device", (m) => ({ ...m, recipient: ["device-3"] })],
    ["with a stateUpdateId equal to the zone's version", (m) => ({ ...m, stateUpdateId: m.stateUpdateId - 1 })],
  ];

  it.each(dropped)("drops a message %s without recording it", async (_name, change) => {
    const h = await activeClient({ queue: songs("a", "b") });
    const before = structuredClone(h.client.deviceState);
    const message = { ...incoming(h.client, MessageType.NEXT), stateUpdateId: h.client.zoneState.version + 1 };
    await h.client.handleMessage(change(message));
    expect(h.client.deviceState).toEqual(before);
    expect(h.player.calls).toEqual([]);
    expect(h.socket().sent).toEqual([]);
  });

  it("takes a message addressed to this device among others", async () => {
    const h = await activeClient({ queue: songs("a", "b") });
    const message = { ...incoming(h.client, MessageType.NEXT), stateUpdateId: h.client.zoneState.version + 1 };
    await h.client.handleMessage({ ...message, recipient: ["device-3", DEVICE] });
    expect(h.player.loads()).toEqual(["b"]);
  });

  it("accepts a message one newer than the zone's version and records it as heard", async () => {
    const h = await activeClient({ queue: songs("a", "b") });
    const stateUpdateId = h.client.zoneState.version + 1;
    await h.client.handleMessage({ ...incoming(h.client, MessageType.NEXT), stateUpdateId });
    expect(h.player.loads()).toEqual(["b"]);
    expect(h.client.deviceState).toMatchObject({
      lastCommunicationStateUpdateId: stateUpdateId,
      lastCommunicationDeviceId: OTHER,
    });
    expect(h.socket().ofType(MessageType.NOTIFY)).toHaveLength(1);
  });

  const malformedPayload: [string, object][] = [
    ["a seek without a position", { type: MessageType.SEEK }],
    ["a volume given as text", { type: MessageType.SET_VOLUME, volume: "0.3" }],
    ["a repeat mode out of range", { type: MessageType.REPEAT, repeat: 7 }],
    ["an update without a queue", { type: MessageType.UPDATE_QUEUE, newPlayingQueueIndex: 0 }],
    ["a sync without devices", { type: MessageType.SYNC, zoneState: initialZoneState(), queueState: { version: 1, queue: [] } }],
    ["a device list that is not a list", { type: MessageType.SYNC_DEVICES, devices: {} }],
  ];

  it.each(malformedPayload)(
    "records %s as heard, drops it, and warns once for any number of them",
    async (_name, fields) => {
      const h = await activeClient({ queue: songs("a", "b") });
      const before = structuredClone({ zone: h.client.zoneState, queue: h.client.queueState });
      const debug = vi.mocked(console.debug);
      for (let n = 0; n < 3; n++) {
        const message = { ...incoming(h.client, MessageType.PLAY), ...fields };
        await h.client.handleMessage(message);
        expect(h.client.deviceState).toMatchObject({
          lastCommunicationStateUpdateId: message.stateUpdateId,
          lastCommunicationDeviceId: OTHER,
        });
      }
      // Crash reporting turns each warning into a report: one, not one per message.
      expect(warn).toHaveBeenCalledTimes(1);
      expect(debug.mock.calls.filter(([text]) => String(text).startsWith("Ignoring malformed"))).toHaveLength(2);
      expect({ zone: h.client.zoneState, queue: h.client.queueState }).toEqual(before);
      expect(h.player.calls).toEqual([]);
    },
  );

  it("records a message of an unknown type as heard and logs it at debug level only", async () => {
    const h = await activeClient({ queue: songs("a", "b") });
    const before = structuredClone({ zone: h.client.zoneState, queue: h.client.queueState });
    const message = incoming(h.client, "queue:explode");
    await h.client.handleMessage(message);
    expect(h.client.deviceState.lastCommunicationStateUpdateId).toBe(message.stateUpdateId);
    expect(console.debug).toHaveBeenCalledWith("Unknown message type for message:", message);
    expect(warn).not.toHaveBeenCalled();
    expect(error).not.toHaveBeenCalled();
    expect({ zone: h.client.zoneState, queue: h.client.queueState }).toEqual(before);
    expect(h.player.calls).toEqual([]);
  });

  it("drops a message whose envelope is mistyped without recording it", async () => {
    const h = await activeClient({ queue: songs("a", "b") });
    const before = structuredClone(h.client.deviceState);
    await h.client.handleMessage({ ...incoming(h.client, MessageType.PLAY), stateUpdateId: "99999999999999" });
    await h.client.handleMessage({ ...incoming(h.client, MessageType.PLAY), recipient: DEVICE });
    expect(warn).toHaveBeenCalledTimes(2);
    expect(h.client.deviceState).toEqual(before);
    expect(h.player.calls).toEqual([]);
  });

  it("logs an event whose argument is not a message and changes nothing", async () => {
    const h = await activeClient();
    const before = structuredClone(h.client.deviceState);
    h.socket().receive(MessageType.PLAY, "not a message");
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith("Error handling message", expect.any(Error)));
    expect(h.client.deviceState).toEqual(before);
  });

  it("an inactive device records but ignores queue:play, and adopts queue:sync and device:sync", async () => {
    const h = makeClient();
    await h.client.connect({ accessToken: "t" });
    const play = incoming(h.client, MessageType.PLAY);
    await h.client.handleMessage(play);
    expect(h.client.deviceState.lastCommunicationStateUpdateId).toBe(play.stateUpdateId);
    expect(h.player.calls).toEqual([]);

    await h.client.handleMessage({ ...incoming(h.client, MessageType.SYNC_DEVICES), devices: [device(OTHER, { isActive: true })] });
    expect(h.client.devices.map((d) => d.deviceId)).toEqual([OTHER]);

    await h.client.handleMessage(syncMessage(h.client, { queue: songs("a", "b", "c"), index: 7, active: false, status: PlayStatus.PAUSED, positionMs: 1234 }));
    expect(h.client.zoneState.playingQueueIndex).toBe(2);
    expect(h.client.isActive).toBe(false);
    expect(h.player.calls).toContainEqual({ op: "load", songId: "c", positionMs: 1234, autoplay: false });
  });
});

describe("adopting the service's state", () => {
  it("a sync with an empty queue adopts the records, devices and volume but loads nothing", async () => {
    const h = makeClient();
    await h.client.connect({ accessToken: "t" });
    await h.client.handleMessage(
      syncMessage(h.client, { queue: [], index: 3, volume: 0.25, devices: [device(OTHER)], active: false }),
    );
    expect(h.client.zoneState).toMatchObject({ playingQueueIndex: 0, volume: 0.25 });
    expect(h.client.devices).toHaveLength(1);
    expect(h.mixer.volume).toBe(0.25);
    expect(h.player.loads()).toEqual([]);
  });

  it("resumes a playing zone at the position now, on the service's clock", async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const h = makeClient();
    await h.client.connect({ accessToken: "t" });
    h.socket().serviceTime = () => Date.now() + 10_000;
    await h.client.refreshDevices(); // volatile: no clock reading
    await h.client.activate(OTHER); // acknowledged: the reply sets the clock
    expect(h.client.serverTimeDelta).toBe(10_000);

    const measuredAt = h.client.now() - 4_000;
    await h.client.handleMessage(syncMessage(h.client, { positionMs: 30_000, positionMeasuredAt: measuredAt }));
    expect(h.player.calls).toContainEqual({ op: "load", songId: "a", positionMs: 34_000, autoplay: true });
  });
});

describe("stamps", () => {
  it("a change made after the clock estimate stepped back is still newer than the one before", async () => {
    vi.useFakeTimers({ now: 4_000_000 });
    const h = await activeClient({ queue: songs("a", "b") });
    h.client.serverTimeDelta = 0;
    await h.client.setVolume(0.2);
    const before = h.client.zoneState.version;
    h.client.serverTimeDelta = -40; // a later acknowledgement arrived late
    await h.client.updateQueue(songs("a", "b", "c"), 0);
    expect(h.client.queueState.version).toBeGreaterThan(before);
    expect(h.client.zoneState.version).toBeGreaterThan(h.client.queueState.version);
  });
});

describe("one version clock per device", () => {
  // The service's clock runs a minute ahead of the device's, and no
  // acknowledgement has told the device yet: what it adopts carries versions
  // from the device's future.
  const AHEAD = 60_000;
  type Change = [string, (h: Awaited<ReturnType<typeof activeClient>>) => Promise<unknown>, (h: Awaited<ReturnType<typeof activeClient>>) => number];
  const changes: Change[] = [
    ["a volume change stamps the zone", (h) => h.client.setVolume(0.2), (h) => h.client.zoneState.version],
    ["a queue edit stamps the queue", (h) => h.client.updateQueue(songs("a", "b", "c"), 0), (h) => h.client.queueState.version],
    ["a rename stamps the device", (h) => h.client.setDeviceName("Front desk"), (h) => h.client.deviceState.version],
    ["a notify carries a newer stateUpdateId", (h) => h.client.refreshDevices(), (h) => h.socket().ofType(MessageType.NOTIFY)[0].stateUpdateId],
  ];

  it.each(changes)("after adopting the service's state, %s above every version adopted", async (_name, change, stampOf) => {
    vi.useFakeTimers({ now: 7_000_000 });
    const h = await activeClient({ queue: songs("a", "b") });
    const sync = syncMessage(h.client, { queue: songs("a", "b") });
    const ahead = Date.now() + AHEAD;
    sync.stateUpdateId = ahead + 1;
    sync.zoneState.version = ahead;
    sync.queueState.version = ahead - 5;
    sync.deviceState = { ...sync.deviceState, version: ahead - 10 };
    await h.client.handleMessage(sync);
    h.socket().clear();
    await change(h);
    expect(stampOf(h)).toBeGreaterThan(ahead + 1);
  });

  it("a queue edit from another device adopts that device's version; the next local stamp is above it", async () => {
    vi.useFakeTimers({ now: 8_000_000 });
    const h = await activeClient({ queue: songs("a", "b") });
    const ahead = Date.now() + AHEAD;
    await h.client.handleMessage({
      ...incoming(h.client, MessageType.UPDATE_QUEUE),
      stateUpdateId: ahead,
      queueState: { version: ahead, queue: songs("a", "b", "c") },
      newPlayingQueueIndex: 0,
    });
    expect(h.client.queueState.version).toBe(ahead);
    await h.client.updateQueue(songs("c", "a"), 1);
    expect(h.client.queueState.version).toBeGreaterThan(ahead);
  });
});

describe("connecting", () => {
  it("opens one websocket connection to the zone namespace, whatever the number of connects", async () => {
    const h = makeClient();
    await Promise.all([h.client.connect({ accessToken: "t" }), h.client.connect({ accessToken: "t" })]);
    expect(h.sockets).toHaveLength(1);
    expect(h.socket().url).toBe("http://service.test/connectedzone");
    expect(h.socket().options).toMatchObject({ transports: ["websocket"], reconnectionDelay: 1000, reconnectionDelayMax: 5000 });
    expect(await h.socket().auth()).toEqual({ zoneId: ZONE, deviceId: DEVICE, accessToken: "t" });
  });

  it("restores the stored records and resumes a playing queue before opening the connection", async () => {
    vi.useFakeTimers({ now: 5_000_000 });
    const h = makeClient();
    h.storage.values.set("deviceState", device("stored-id", { name: "Stored", isActive: true }));
    h.storage.values.set("queueState", { version: 5, queue: songs("x", "y") });
    h.storage.values.set("zoneState", {
      ...initialZoneState(),
      version: 5,
      playingQueueIndex: 1,
      playStatus: PlayStatus.PLAYING,
      positionMs: 1_000,
      positionMeasuredAt: Date.now() - 2_000,
      repeat: RepeatMode.OFF,
      shuffle: ShuffleMode.ON,
      context: { type: 1, id: "p" },
    });
    const zoneStates: unknown[] = [];
    h.client.setZoneStateCallback((z) => zoneStates.push(z));
    await h.client.connect({ accessToken: "t" });
    expect(h.player.calls[0]).toEqual({ op: "load", songId: "y", positionMs: 3_000, autoplay: true });
    expect(await h.socket().auth()).toMatchObject({ deviceId: "stored-id" });
    expect(zoneStates.length).toBeGreaterThan(0);
    expect(h.client.zoneState).toMatchObject({ repeat: RepeatMode.OFF, shuffle: ShuffleMode.ON, playingQueueIndex: 1 });
  });

  it("keeps its own records when the stored ones cannot be read", async () => {
    const h = makeClient();
    h.storage.failReads = true;
    await h.client.connect({ accessToken: "t" });
    expect(h.client.deviceState.deviceId).toBe(DEVICE);
    expect(h.sockets).toHaveLength(1);
  });

  it("a disconnect while the stored state is read leaves no connection and no timers", async () => {
    vi.useFakeTimers();
    const h = makeClient();
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    h.storage.getDeviceState = async () => {
      await gate;
      return undefined;
    };
    const onDisconnect = vi.fn();
    const connecting = h.client.connect({ accessToken: "t", onDisconnect });
    h.client.disconnect();
    release();
    await connecting;
    expect(h.sockets).toHaveLength(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("disconnect says goodbye, stops the player and calls onDisconnect once; without connect it does nothing", async () => {
    const h = makeClient();
    const onDisconnect = vi.fn();
    h.client.disconnect();
    expect(onDisconnect).not.toHaveBeenCalled();
    await h.client.connect({ accessToken: "t", onDisconnect });
    h.client.disconnect();
    h.client.disconnect();
    expect(h.socket().ofType(MessageType.GOODBYE)).toHaveLength(1);
    expect(h.socket().disconnected).toBe(true);
    expect(h.player.calls).toContainEqual({ op: "stop" });
    expect(h.player.listeners.size).toBe(0);
    expect(onDisconnect).toHaveBeenCalledTimes(1);
  });

  it("presents the current access token on every reconnection and refreshes it after a refusal", async () => {
    vi.useFakeTimers();
    let token = "old";
    const refresh = vi.fn(async () => {
      token = "new";
    });
    const h = makeClient({ getAccessToken: () => token, refreshAccessToken: refresh });
    await h.client.connect({ accessToken: "old" });
    const socket = h.socket();
    (socket as { active: boolean }).active = false;
    socket.fire("connect_error", new Error("Unauthorized"));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(socket.connects).toBe(1);
    expect(await socket.auth()).toMatchObject({ accessToken: "new" });

    // Signed out meanwhile: no further attempt.
    token = "";
    refresh.mockImplementation(async () => {
      throw new Error("No refresh token found");
    });
    socket.fire("connect_error", new Error("Unauthorized"));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(socket.connects).toBe(1);
  });
});

describe("reconnecting", () => {
  it("opens a connection the service ended again, waiting longer each time until an ack, and not after disconnect", async () => {
    vi.useFakeTimers();
    const h = makeClient();
    const ups: boolean[] = [];
    h.client.setConnectionCallback((up) => ups.push(up));
    await h.client.connect({ accessToken: "t" });
    const socket = h.socket();
    const serverEnds = () => {
      (socket as { active: boolean }).active = false;
      socket.connected = false;
      socket.fire("disconnect", "io server disconnect");
    };
    const comesBack = () => {
      (socket as { active: boolean }).active = true;
      socket.connected = true;
      socket.fire("connect");
    };
    socket.fire("connect");
    expect(h.client.isConnectionUp).toBe(true);

    // Waits 1 s, then 2 s: the service refuses or ends again before any ack.
    serverEnds();
    expect(h.client.isConnectionUp).toBe(false);
    await vi.advanceTimersByTimeAsync(999);
    expect(socket.connects).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(socket.connects).toBe(1);
    serverEnds();
    await vi.advanceTimersByTimeAsync(1_999);
    expect(socket.connects).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(socket.connects).toBe(2);

    // An ack starts the waits over.
    comesBack();
    socket.receive(MessageType.ACK, {});
    serverEnds();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(socket.connects).toBe(3);
    expect(ups).toEqual([true, false, true, false]);

    serverEnds();
    h.client.disconnect();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(socket.connects).toBe(3);
  });
});

describe("the held state as one external store", () => {
  it("answers the same snapshot until a change, tells subscribers of each change, and shares nothing with the client", async () => {
    const h = makeClient();
    const calls = vi.fn();
    const unsubscribe = h.client.subscribe(calls);
    const first = h.client.getSnapshot();
    expect(h.client.getSnapshot()).toBe(first);

    await h.client.connect({ accessToken: "t" });
    h.socket().fire("connect");
    expect(h.client.getSnapshot().isConnectionUp).toBe(true);
    await h.client.handleMessage(syncMessage(h.client, { queue: songs("a", "b"), devices: [device(OTHER)], active: false }));
    const synced = h.client.getSnapshot();
    expect(synced).not.toBe(first);
    expect(synced).toMatchObject({
      zoneState: h.client.zoneState,
      queueState: h.client.queueState,
      deviceState: h.client.deviceState,
      devices: h.client.devices,
    });
    expect(calls.mock.calls.length).toBeGreaterThan(3);

    synced.queueState.queue.push(song("z"));
    expect(ids(h.client.queueState.queue)).toEqual(["a", "b"]);

    unsubscribe();
    calls.mockClear();
    await h.client.setDeviceName("Front desk");
    expect(calls).not.toHaveBeenCalled();
    expect(h.client.getSnapshot().deviceState.name).toBe("Front desk");
  });
});

describe("saying hello", () => {
  it("names tracked devices silent for three intervals or more, never itself, and forgets them once acknowledged", async () => {
    vi.useFakeTimers({ now: 10_000_000 });
    const h = makeClient({ trackedDeviceInterval: 30_000 });
    for (const [id, age] of [["old", 90_000], ["recent", 60_000], [DEVICE, 500_000]] as const) {
      await h.storage.addTrackedDevice(id);
      await h.storage.setTrackedDeviceState({ deviceId: id, lastCommunicationTime: Date.now() - age });
    }
    const onConnect = vi.fn();
    await h.client.connect({ accessToken: "t", onConnect });
    h.socket().receive(MessageType.ACK, {});
    await vi.waitFor(() => expect(h.storage.values.get("tracked")).not.toContain("old"));
    expect(onConnect).toHaveBeenCalledTimes(1);
    const [hello] = h.socket().ofType(MessageType.HELLO);
    expect(hello).toMatchObject({ previousDeviceIds: ["old"], zoneId: ZONE, deviceId: DEVICE, protocolVersion: "0.0.1" });
    expect(h.storage.values.get("tracked")).toEqual(["recent", DEVICE]);
  });

  it("offline, an ack brings onConnect and a hello that sends nothing, and previous devices are still forgotten", async () => {
    vi.useFakeTimers({ now: 10_000_000 });
    const h = makeClient({ isOnline: false });
    await h.storage.addTrackedDevice("old");
    await h.storage.setTrackedDeviceState({ deviceId: "old", lastCommunicationTime: 0 });
    const onConnect = vi.fn();
    await h.client.connect({ accessToken: "t", onConnect });
    h.socket().receive(MessageType.ACK, {});
    await vi.waitFor(() => expect(h.storage.values.get("tracked")).toEqual([DEVICE]));
    expect(onConnect).toHaveBeenCalled();
    expect(h.socket().ofType(MessageType.HELLO)).toEqual([]);
  });
});

describe("timers", () => {
  it("notifies every notifyInterval and stores a heartbeat every trackedDeviceInterval", async () => {
    vi.useFakeTimers({ now: 0 });
    const h = makeClient({ notifyInterval: 200, trackedDeviceInterval: 300 });
    await h.client.connect({ accessToken: "t" });
    await vi.advanceTimersByTimeAsync(650);
    expect(h.socket().ofType(MessageType.NOTIFY)).toHaveLength(3);
    expect(h.storage.values.get(`tracked-${DEVICE}`)).toEqual({ deviceId: DEVICE, lastCommunicationTime: 600 });
    // Notifies are volatile: lost while the connection is down; reports wait in the buffer.
    h.socket().connected = false;
    h.socket().clear();
    await vi.advanceTimersByTimeAsync(400);
    expect(h.socket().ofType(MessageType.NOTIFY)).toEqual([]);
    h.client.disconnect();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("devices", () => {
  it.each([
    [["Player 12"], "Player 12 (2)"],
    [["Player 12", "Player 12 (4)"], "Player 12 (5)"],
    [["Player 1"], "Player 12"],
  ])("with others named %j, Player 12 becomes %s", async (others, expected) => {
    const h = makeClient({ deviceName: "Player 12" });
    await h.client.connect({ accessToken: "t" });
    const devices = others.map((name, i) => device(`other-${i}`, { name }));
    await h.client.handleMessage({ ...incoming(h.client, MessageType.SYNC_DEVICES), devices: [...devices, h.client.deviceState] });
    expect(h.client.deviceState.name).toBe(expected);
  });

  it("offline, activate with another device's id makes this device active", async () => {
    const h = makeClient({ isOnline: false });
    await h.client.activate(OTHER);
    expect(h.client.isActive).toBe(true);
  });

  it("online, activate sends device:activate to the one device and waits for the acknowledgement", async () => {
    const h = makeClient();
    await h.client.connect({ accessToken: "t" });
    await h.client.activate(OTHER);
    expect(h.socket().ofType(MessageType.ACTIVATE)).toEqual([expect.objectContaining({ recipient: [OTHER] })]);
    expect(h.client.isActive).toBe(false);
  });

  it("before connecting, an inactive device's command fails with Socket is not connected", async () => {
    const h = makeClient({ activateOnPlay: false });
    await expect(h.client.pause()).rejects.toThrow("Socket is not connected");
  });

  it("activation on connect asks the service to activate this device when no device is active", async () => {
    const h = makeClient({ activateOnConnect: true });
    await h.client.connect({ accessToken: "t" });
    await h.client.handleMessage(syncMessage(h.client, { active: false, devices: [device(OTHER)] }));
    await vi.waitFor(() => expect(h.socket().ofType(MessageType.ACTIVATE)).toHaveLength(1));
    expect(h.socket().ofType(MessageType.ACTIVATE)[0].recipient).toEqual([DEVICE]);
  });

  it("becoming active resumes the held queue at the position now; device:deactivate stops the player", async () => {
    vi.useFakeTimers({ now: 2_000_000 });
    const h = makeClient();
    await h.client.connect({ accessToken: "t" });
    await h.client.handleMessage(
      syncMessage(h.client, { active: false, queue: songs("a", "b"), index: 1, positionMs: 10_000, positionMeasuredAt: Date.now() }),
    );
    h.player.clear();
    vi.advanceTimersByTime(5_000);
    await h.client.handleMessage(incoming(h.client, MessageType.ACTIVATE, { recipient: [DEVICE] }));
    expect(h.client.isActive).toBe(true);
    expect(h.player.calls[0]).toEqual({ op: "load", songId: "b", positionMs: 15_000, autoplay: true });
    expect(ids(h.client.queueState.queue)).toEqual(["a", "b"]);

    await h.client.handleMessage(incoming(h.client, MessageType.DEACTIVATE));
    expect(h.client.isActive).toBe(false);
    expect(h.player.calls.at(-1)).toEqual({ op: "stop" });
  });
});

describe("queues", () => {
  it("a failing item is logged and dropped, and the next item is handled", async () => {
    const h = await activeClient({ queue: songs("a", "b") });
    h.player.pause = async () => {
      throw new Error("player gone");
    };
    await h.client.pause();
    expect(error).toHaveBeenCalledWith("Error processing command queue", expect.any(Error));
    await h.client.next();
    expect(h.player.loads()).toEqual(["b"]);
  });

  it("handles commands one at a time in the order they came", async () => {
    const h = await activeClient({ queue: songs("a", "b", "c", "d") });
    let release: ((position: number) => void) | undefined;
    h.player.pause = () => new Promise((resolve) => (release = resolve));
    const pausing = h.client.pause();
    const nexting = h.client.next();
    await vi.waitFor(() => expect(release).toBeDefined());
    expect(h.player.loads()).toEqual([]);
    release!(42);
    await Promise.all([pausing, nexting]);
    expect(h.player.loads()).toEqual(["b"]);
    expect(h.client.zoneState.playingQueueIndex).toBe(1);
  });
});
