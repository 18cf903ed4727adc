// @vitest-environment node
// The "/connectedzone" endpoint with real Socket.IO clients over loopback.
import type { Socket } from "socket.io-client";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { Client } from "../sdk/client";
import { DeviceType, MessageType, PlayStatus, SongProgress } from "../sdk/zone-sync/enums";
import { DEFAULT_PROTOCOL_VERSION } from "../sdk/zone-sync/messages";
import { initialDeviceState, initialQueueState, initialZoneState, type DeviceState } from "../sdk/zone-sync/records";
import { connectZone, control, DEMO, nextEvent, signedInClient, startService, type DevService } from "./test-support";

const ZONE = "zone-lobby";
let service: DevService;
let accessToken: string;
const open: Socket[] = [];

beforeAll(async () => {
  service = await startService();
  accessToken = (await signedInClient(service)).auth.getTokenPair().accessToken!;
});
afterEach(() => {
  for (const socket of open.splice(0)) socket.disconnect();
});
afterAll(async () => {
  await service?.close();
});

function envelope(type: string, deviceId: string, extra: object = {}) {
  return { type, protocolVersion: DEFAULT_PROTOCOL_VERSION, zoneId: ZONE, deviceId, recipient: [], stateUpdateId: Date.now(), ...extra };
}

function device(deviceId: string, name: string, isActive = false): DeviceState {
  return { ...initialDeviceState({ deviceId, name, type: DeviceType.NATIVE }), isActive, version: Date.now() };
}

/** Connects a device and waits for the service's "ack". */
async function join(deviceId: string, zoneId = ZONE) {
  const socket = connectZone(service, { zoneId, deviceId, accessToken });
  open.push(socket);
  const ack = await nextEvent(socket, MessageType.ACK);
  return { socket, ack };
}

function hello(socket: Socket, state: DeviceState, zoneState = initialZoneState(), queueState = initialQueueState()) {
  return socket.emitWithAck(
    MessageType.HELLO,
    envelope(MessageType.HELLO, state.deviceId, { zoneState, queueState, deviceState: state, previousDeviceIds: [] }),
  );
}

describe("zone connection", () => {
  it("acknowledges with a timestamp and tells two devices of one zone about both", async () => {
    const a = await join("device-a");
    const b = await join("device-b");
    expect(a.ack).toMatchObject({ type: "ack", zoneId: ZONE, timestamp: expect.any(Number) });

    const syncNamingBoth = (socket: Socket) =>
      nextEvent<any>(socket, MessageType.SYNC_DEVICES, (m) => m.devices.length === 2);
    const bothA = syncNamingBoth(a.socket);
    const bothB = syncNamingBoth(b.socket);
    const reply = await hello(a.socket, device("device-a", "Front desk"));
    await hello(b.socket, device("device-b", "Back office"));

    expect(reply.timestamp).toBeGreaterThan(0);
    for (const sync of [await bothA, await bothB]) {
      expect(sync.devices.map((d: DeviceState) => d.name).sort()).toEqual(["Back office", "Front desk"]);
      expect(sync.type).toBe("device:sync");
    }
  });

  it.each([
    ["a bad token", { zoneId: ZONE, deviceId: "d", accessToken: "nope" }, "Unauthorized"],
    ["an unknown zone", { zoneId: "zone-other", deviceId: "d" }, "Zone not found"],
    ["no device id", { zoneId: ZONE, deviceId: "" }, "deviceId is required"],
  ])("refuses a connection with %s", async (_name, auth, message) => {
    const socket = connectZone(service, { accessToken, ...auth } as never);
    open.push(socket);
    const error = await nextEvent<Error>(socket, "connect_error");
    expect(error.message).toBe(message);
  });

  it("relays queue messages to the zone's other devices only, honouring recipients", async () => {
    const a = await join("device-a");
    const b = await join("device-b");
    const c = await join("device-c");
    const gotPlay = nextEvent<any>(b.socket, MessageType.PLAY);
    const selfHeard: string[] = [];
    a.socket.on(MessageType.PLAY, () => selfHeard.push("a"));
    c.socket.on(MessageType.SEEK, () => selfHeard.push("c"));

    const play = envelope(MessageType.PLAY, "device-a");
    const reply = await a.socket.emitWithAck(MessageType.PLAY, play);
    expect(reply).toEqual({ timestamp: expect.any(Number) });
    expect(await gotPlay).toEqual(play);

    const seek = envelope(MessageType.SEEK, "device-a", { positionMs: 1234, recipient: ["device-b"] });
    const gotSeek = nextEvent<any>(b.socket, MessageType.SEEK);
    await a.socket.emitWithAck(MessageType.SEEK, seek);
    expect((await gotSeek).positionMs).toBe(1234);
    // A round trip on each socket after the relays: nothing else arrived.
    await a.socket.emitWithAck(MessageType.NOTIFY, envelope(MessageType.NOTIFY, "device-a"));
    await c.socket.emitWithAck(MessageType.NOTIFY, envelope(MessageType.NOTIFY, "device-c"));
    expect(selfHeard).toEqual([]);
  });

  it("refuses a message that claims another device", async () => {
    const a = await join("device-a");
    const reply = await a.socket.emitWithAck(MessageType.PLAY, envelope(MessageType.PLAY, "device-b"));
    expect(reply.error).toMatch(/does not match/);
  });

  it("activates another device, deactivates the previous one and syncs the list", async () => {
    const a = await join("device-a");
    const b = await join("device-b");
    await hello(a.socket, device("device-a", "A", true));
    await hello(b.socket, device("device-b", "B"));

    const activated = nextEvent<any>(b.socket, MessageType.ACTIVATE);
    const deactivated = nextEvent<any>(a.socket, MessageType.DEACTIVATE);
    const synced = nextEvent<any>(a.socket, MessageType.SYNC_DEVICES, (m) =>
      m.devices.some((d: DeviceState) => d.deviceId === "device-b" && d.isActive),
    );
    await a.socket.emitWithAck(MessageType.ACTIVATE, envelope(MessageType.ACTIVATE, "device-a", { recipient: ["device-b"] }));

    expect((await activated).deviceId).toBe("device-a");
    expect((await deactivated).recipient).toEqual(["device-a"]);
    const active = (await synced).devices.filter((d: DeviceState) => d.isActive).map((d: DeviceState) => d.deviceId);
    expect(active).toEqual(["device-b"]);
  });

  it("answers a device that activates itself with a queue:sync carrying its active state", async () => {
    const a = await join("device-a");
    const zoneState = { ...initialZoneState(), version: Date.now() - 1000, playStatus: PlayStatus.PAUSED };
    await hello(a.socket, device("device-a", "A"), zoneState);

    const sync = nextEvent<any>(a.socket, MessageType.SYNC);
    await a.socket.emitWithAck(MessageType.ACTIVATE, envelope(MessageType.ACTIVATE, "device-a", { recipient: ["device-a"] }));
    const message = await sync;

    expect(message.deviceState).toMatchObject({ deviceId: "device-a", isActive: true });
    expect(message.zoneState.playStatus).toBe(PlayStatus.PAUSED);
    expect(message.stateUpdateId).toBeGreaterThan(message.zoneState.version);
  });

  it("brings a newly joined device up to date with a queue:sync, and leaves an up-to-date active device alone", async () => {
    const a = await join("device-a");
    const resyncedA: unknown[] = [];
    a.socket.on(MessageType.SYNC, (m) => resyncedA.push(m));
    const queueState = { version: Date.now() - 2000, queue: [{ id: "song-001", type: 1 as const }] };
    const zoneState = { ...initialZoneState(), version: Date.now() - 1000, playStatus: PlayStatus.PLAYING };
    await hello(a.socket, device("device-a", "A", true), zoneState, queueState);
    // Reconnected with the same state, the playing device is not told to reload.
    await hello(a.socket, device("device-a", "A", true), zoneState, queueState);

    const b = await join("device-b");
    const sync = nextEvent<any>(b.socket, MessageType.SYNC);
    await hello(b.socket, device("device-b", "B"));
    const message = await sync;
    expect(message.queueState).toEqual(queueState);
    expect(message.zoneState).toEqual(zoneState);
    expect(message.stateUpdateId).toBeGreaterThan(zoneState.version);
    await a.socket.emitWithAck(MessageType.NOTIFY, envelope(MessageType.NOTIFY, "device-a"));
    expect(resyncedA).toEqual([]);
  });

  it("tells the devices that do not play the zone each change the playing device reports", async () => {
    const a = await join("device-a");
    const b = await join("device-b");
    await hello(a.socket, device("device-a", "A", true));
    await hello(b.socket, device("device-b", "B"));
    const syncedA: unknown[] = [];
    a.socket.on(MessageType.SYNC, (m) => syncedA.push(m));
    const syncedB: any[] = [];
    b.socket.on(MessageType.SYNC, (m) => syncedB.push(m));

    const queueState = { version: Date.now(), queue: [{ id: "song-011", type: 1 as const }, { id: "song-012", type: 1 as const }] };
    const zoneState = { ...initialZoneState(), version: Date.now(), playStatus: PlayStatus.PLAYING, playingQueueIndex: 1 };
    const notify = (from: typeof a, state: DeviceState, zone = zoneState) =>
      from.socket.emitWithAck(MessageType.NOTIFY, envelope(MessageType.NOTIFY, state.deviceId, { zoneState: zone, queueState, deviceState: state }));
    await notify(a, device("device-a", "A", true));
    await vi.waitFor(() => expect(syncedB).toHaveLength(1));
    expect(syncedB[0]).toMatchObject({ zoneState, queueState, deviceState: { deviceId: "device-b", isActive: false } });

    // Nothing new, or news from a device that does not play the zone: no sync.
    await notify(a, device("device-a", "A", true));
    await notify(b, device("device-b", "B"), { ...zoneState, version: zoneState.version + 5 });
    await b.socket.emitWithAck(MessageType.NOTIFY, envelope(MessageType.NOTIFY, "device-b"));
    expect(syncedB).toHaveLength(1);
    expect(syncedA).toEqual([]);
  });

  it("records listening reports for tests to read", async () => {
    await control(service, "DELETE", "reports");
    const a = await join("device-a");
    const songProgress = { event: SongProgress.LISTENED_25, playlistId: "playlist-spa", songId: "song-009", playRequestId: 7 };
    a.socket.emit(MessageType.SONG_PROGRESS, envelope(MessageType.SONG_PROGRESS, "device-a", { songProgress }));
    a.socket.emit(MessageType.PLAYLIST_PLAYED, envelope(MessageType.PLAYLIST_PLAYED, "device-a", { playlistId: "playlist-spa" }));
    await a.socket.emitWithAck(MessageType.NOTIFY, envelope(MessageType.NOTIFY, "device-a"));

    const reports = await control(service, "GET", `reports?zoneId=${ZONE}`);
    expect(reports.map((r: any) => r.type)).toEqual(["song:progress", "playlist:played"]);
    expect(reports[0].message.songProgress).toEqual(songProgress);
  });

  it("drops a connection on request and the client comes back with a new ack", async () => {
    const a = await join("device-a");
    const again = nextEvent(a.socket, MessageType.ACK);
    expect((await control(service, "POST", "drop-sockets", { deviceId: "device-a" })).dropped).toBe(1);
    await again;
    expect((await control(service, "GET", `zones/${ZONE}`)).connectedDeviceIds).toContain("device-a");
  });
});

describe("service messages sent through the control API", () => {
  it("reach only the named device with a fresh stateUpdateId", async () => {
    const a = await join("device-a");
    const b = await join("device-b");
    const heard: string[] = [];
    a.socket.on(MessageType.DEACTIVATE, () => heard.push("a"));
    const got = nextEvent<any>(b.socket, MessageType.DEACTIVATE);
    const sent = await control(service, "POST", `zones/${ZONE}/send`, { type: "device:deactivate", recipient: ["device-b"] });
    expect(await got).toEqual(sent);
    expect(sent).toMatchObject({ deviceId: "service", zoneId: ZONE, recipient: ["device-b"] });
    await a.socket.emitWithAck(MessageType.NOTIFY, envelope(MessageType.NOTIFY, "device-a"));
    expect(heard).toEqual([]);
  });
});

/** A zone no device has reported on yet. */
async function freshZone(name: string): Promise<string> {
  const client = new Client(service.apiUrl);
  client.auth.setTokenPair(accessToken, null);
  return (await client.accounts.createZone(DEMO.accountId, { name })).id;
}

/**
 * The parts of a zone client that meet the service: hello on every "ack",
 * the clock from acknowledgements, the acceptance tests of incoming messages
 * (own, other zone, other recipient, old), "heard" bookkeeping, adopting
 * "queue:sync" and "device:sync", activation on connect, and notify.
 */
class TestZoneClient {
  zoneState = initialZoneState();
  queueState = initialQueueState();
  deviceState: DeviceState;
  devices: DeviceState[] = [];
  serverTimeDelta = 0;
  readonly heard: any[] = [];
  socket!: Socket;

  constructor(
    readonly zoneId: string,
    deviceId: string,
    name: string,
    readonly activateOnConnect = false,
  ) {
    this.deviceState = initialDeviceState({ deviceId, name, type: DeviceType.NATIVE });
  }

  now() {
    return Date.now() + this.serverTimeDelta;
  }

  envelope(type: string, extra: object = {}) {
    return {
      type,
      protocolVersion: DEFAULT_PROTOCOL_VERSION,
      zoneId: this.zoneId,
      deviceId: this.deviceState.deviceId,
      recipient: [],
      stateUpdateId: this.now(),
      ...extra,
    };
  }

  async send(type: string, extra: object = {}) {
    const reply = await this.socket.emitWithAck(type, this.envelope(type, extra));
    expect(reply.error).toBeUndefined();
    this.serverTimeDelta = reply.timestamp - Date.now();
  }

  connect() {
    this.socket = connectZone(service, { zoneId: this.zoneId, deviceId: this.deviceState.deviceId, accessToken });
    open.push(this.socket);
    this.socket.onAny((event: string, message: any) => {
      if (event === MessageType.ACK) {
        void this.send(MessageType.HELLO, {
          zoneState: this.zoneState,
          queueState: this.queueState,
          deviceState: this.deviceState,
          previousDeviceIds: [],
        });
      } else {
        this.handle(message);
      }
    });
  }

  handle(message: any) {
    const self = this.deviceState.deviceId;
    if (message.deviceId === self || message.zoneId !== this.zoneId) return;
    if (message.recipient?.length > 0 && !message.recipient.includes(self)) return;
    if (typeof message.stateUpdateId === "number" && message.stateUpdateId <= this.zoneState.version) return;
    this.deviceState = {
      ...this.deviceState,
      lastCommunicationStateUpdateId: message.stateUpdateId,
      lastCommunicationDeviceId: message.deviceId,
    };
    this.heard.push(message);
    const kinds: string[] = [MessageType.ACTIVATE, MessageType.SYNC, MessageType.SYNC_DEVICES];
    if (!this.deviceState.isActive && !kinds.includes(message.type)) return;
    if (message.type === MessageType.SYNC) {
      this.zoneState = message.zoneState;
      if (message.deviceState) this.deviceState = { ...message.deviceState };
      this.devices = message.devices;
      if (this.activateOnConnect && !this.deviceState.isActive && !this.devices.some((d) => d.isActive)) {
        void this.send(MessageType.ACTIVATE, { recipient: [self] });
      }
      this.queueState = message.queueState;
    } else if (message.type === MessageType.SYNC_DEVICES) {
      this.devices = message.devices;
    }
  }

  notify() {
    this.socket.emit(
      MessageType.NOTIFY,
      this.envelope(MessageType.NOTIFY, { zoneState: this.zoneState, queueState: this.queueState, deviceState: this.deviceState }),
    );
  }
}

describe("a fresh zone", () => {
  it("starts from the initial records: a device that activates itself gets them whole", async () => {
    const zoneId = await freshZone("Fresh activate");
    const socket = connectZone(service, { zoneId, deviceId: "device-a", accessToken });
    open.push(socket);
    await nextEvent(socket, MessageType.ACK);
    const state = device("device-a", "A");
    const joined = nextEvent<any>(socket, MessageType.SYNC);
    await socket.emitWithAck(
      MessageType.HELLO,
      envelope(MessageType.HELLO, "device-a", { zoneId, zoneState: initialZoneState(), queueState: initialQueueState(), deviceState: state, previousDeviceIds: [] }),
    );
    expect((await joined).zoneState).toEqual(initialZoneState());

    const sync = nextEvent<any>(socket, MessageType.SYNC);
    const reply = await socket.emitWithAck(
      MessageType.ACTIVATE,
      envelope(MessageType.ACTIVATE, "device-a", { zoneId, recipient: ["device-a"] }),
    );
    expect(reply.error).toBeUndefined();
    const message = await sync;
    expect(message.zoneState).toEqual(initialZoneState());
    expect(message.queueState).toEqual(initialQueueState());
    expect(message.deviceState).toMatchObject({ deviceId: "device-a", isActive: true });
    expect(message.devices).toEqual([message.deviceState]);
  });

  it("lets a device activate on connect, and its partner hear its notifies", async () => {
    const zoneId = await freshZone("Fresh pair");
    const a = new TestZoneClient(zoneId, "device-a", "Front desk", true);
    a.connect();
    await vi.waitFor(() => expect(a.deviceState.isActive).toBe(true));

    const b = new TestZoneClient(zoneId, "device-b", "Back office", true);
    b.connect();
    await vi.waitFor(() => expect(b.devices.map((d) => d.deviceId).sort()).toEqual(["device-a", "device-b"]));
    expect(b.heard.some((m) => m.type === MessageType.SYNC)).toBe(true);
    expect(b.deviceState.isActive).toBe(false);
    expect(b.devices.find((d) => d.deviceId === "device-a")?.isActive).toBe(true);

    // B hears A's notify directly ...
    a.notify();
    const fromA = () => b.heard.find((m) => m.type === MessageType.NOTIFY && m.deviceId === "device-a");
    await vi.waitFor(() => expect(fromA()).toBeDefined());
    const heardAt = fromA().stateUpdateId;
    expect(b.deviceState.lastCommunicationStateUpdateId).toBeGreaterThanOrEqual(heardAt);
    // ... and A learns from the device list when B last heard anyone.
    b.notify();
    await vi.waitFor(() =>
      expect(a.devices.find((d) => d.deviceId === "device-b")?.lastCommunicationStateUpdateId).toBeGreaterThanOrEqual(heardAt),
    );
    const seen = a.devices.find((d) => d.deviceId === "device-b")!.lastCommunicationStateUpdateId!;
    expect(Date.now() - seen).toBeLessThan(90_000);
  });
});

describe("the service's clock", () => {
  it.each([
    ["a stateUpdateId", (ahead: number) => ({ stateUpdateId: ahead })],
    ["a zone state version", (ahead: number) => ({ zoneState: { ...initialZoneState(), version: ahead } })],
  ])("stamps its own messages with its own time when a client sends %s an hour ahead", async (_name, fields) => {
    const zoneId = await freshZone("Clock");
    const socket = connectZone(service, { zoneId, deviceId: "device-a", accessToken });
    open.push(socket);
    await nextEvent(socket, MessageType.ACK);
    const ahead = Date.now() + 3600_000;
    const devices = nextEvent<any>(socket, MessageType.SYNC_DEVICES);
    await socket.emitWithAck(
      MessageType.HELLO,
      envelope(MessageType.HELLO, "device-a", { zoneId, deviceState: device("device-a", "A"), previousDeviceIds: [], ...fields(ahead) }),
    );
    const before = Date.now();
    const sent = await control(service, "POST", `zones/${zoneId}/send`, { type: "device:deactivate", recipient: ["device-a"] });
    for (const stamp of [(await devices).stateUpdateId, sent.stateUpdateId]) {
      expect(stamp).toBeLessThan(before + 60_000);
    }
  });
});
