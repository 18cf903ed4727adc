// @vitest-environment node
// The "/connectedzone" endpoint with real Socket.IO clients over loopback.
import type { Socket } from "socket.io-client";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { DeviceType, MessageType, PlayStatus, SongProgress } from "../sdk/zone-sync/enums";
import { DEFAULT_PROTOCOL_VERSION } from "../sdk/zone-sync/messages";
import { initialDeviceState, initialQueueState, initialZoneState, type DeviceState } from "../sdk/zone-sync/records";
import { connectZone, control, nextEvent, signedInClient, startService, type DevService } from "./test-support";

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
    const zoneState = { ...initialZoneState(), version: Date.now(), playStatus: PlayStatus.PAUSED };
    await hello(a.socket, device("device-a", "A"), zoneState);

    const sync = nextEvent<any>(a.socket, MessageType.SYNC);
    await a.socket.emitWithAck(MessageType.ACTIVATE, envelope(MessageType.ACTIVATE, "device-a", { recipient: ["device-a"] }));
    const message = await sync;

    expect(message.deviceState).toMatchObject({ deviceId: "device-a", isActive: true });
    expect(message.zoneState.playStatus).toBe(PlayStatus.PAUSED);
    expect(message.stateUpdateId).toBeGreaterThan(message.zoneState.version);
  });

  it("brings a newly joined device up to date with a queue:sync", async () => {
    const a = await join("device-a");
    const queueState = { version: Date.now(), queue: [{ id: "song-001", type: 1 as const }] };
    const zoneState = { ...initialZoneState(), version: Date.now() + 5, playStatus: PlayStatus.PLAYING };
    await hello(a.socket, device("device-a", "A", true), zoneState, queueState);

    const b = await join("device-b");
    const sync = nextEvent<any>(b.socket, MessageType.SYNC);
    await hello(b.socket, device("device-b", "B"));
    const message = await sync;
    expect(message.queueState).toEqual(queueState);
    expect(message.zoneState).toEqual(zoneState);
    expect(message.stateUpdateId).toBeGreaterThan(zoneState.version);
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
