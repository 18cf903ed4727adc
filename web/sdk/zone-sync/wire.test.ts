// @vitest-environment node
// The zone-synchronisation vocabulary as it goes on the wire, through the
// local music service. Each message is built from the package's constants and
// compared with a hand-written golden form, so a changed enumeration value,
// message text or protocol version fails here; every value of each
// enumeration makes the trip through the service and the client's decoder.
import type { Socket } from "socket.io-client";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { connectZone, control, DEMO, nextEvent, signedInClient, startService, type DevService } from "../../dev-service/test-support";
import { FirstHear, UserType } from "../api/records";
import {
  AudioVersionFormat,
  AudioVersionQuality,
  AudioVersionTrimType,
  ContextType,
  DeviceType,
  MessageType,
  PlayStatus,
  QueueItemType,
  RepeatMode,
  ShuffleMode,
  SongAction,
  SongEndType,
  SongProgress,
} from "./enums";
import {
  DEFAULT_PROTOCOL_VERSION,
  type ActivateMessage,
  type HelloMessage,
  type InitMessage,
  type MessageEnvelope,
  type NotifyMessage,
  type PlaylistPlayedMessage,
  type RepeatMessage,
  type SeekMessage,
  type SetVolumeMessage,
  type ShuffleMessage,
  type SongEndedMessage,
  type SongProgressMessage,
  type SongStartedMessage,
  type UpdateQueueMessage,
  type ZoneSyncMessage,
} from "./messages";
import type { DeviceState, QueueState, ZoneState } from "./records";
import { isKnownMessageType, validateEnvelope, validatePayload } from "./validate";

const ZONE = "zone-spa";
const DEMO_USER_ID = DEMO.userId;
const T = 1_765_000_000_000;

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

async function join(deviceId: string) {
  const socket = connectZone(service, { zoneId: ZONE, deviceId, accessToken });
  open.push(socket);
  const ack = await nextEvent(socket, "ack");
  return { socket, ack };
}

function envelope<T extends MessageType>(type: T, recipient: string[] = []): MessageEnvelope<T> {
  return { type, protocolVersion: DEFAULT_PROTOCOL_VERSION, zoneId: ZONE, deviceId: "device-a", recipient, stateUpdateId: T };
}

/** The golden form: every value written out. */
function golden(type: string, payload: object = {}, recipient: string[] = []) {
  return { type, protocolVersion: "0.0.1", zoneId: ZONE, deviceId: "device-a", recipient, stateUpdateId: T, ...payload };
}

const zoneState: ZoneState = {
  version: T - 10,
  volume: 0.8,
  playStatus: PlayStatus.PLAYING,
  playingQueueIndex: 1,
  positionMs: 1500,
  positionMeasuredAt: T - 20,
  repeat: RepeatMode.SONG,
  shuffle: ShuffleMode.ON,
  context: { type: ContextType.PLAYLIST, id: "playlist-spa" },
};
const zoneGolden = {
  version: T - 10,
  volume: 0.8,
  playStatus: 2,
  playingQueueIndex: 1,
  positionMs: 1500,
  positionMeasuredAt: T - 20,
  repeat: 3,
  shuffle: 2,
  context: { type: 1, id: "playlist-spa" },
};
const favouritesZoneState: ZoneState = {
  ...zoneState,
  playStatus: PlayStatus.PAUSED,
  repeat: RepeatMode.OFF,
  shuffle: ShuffleMode.OFF,
  context: { type: ContextType.FAVOURITES, id: "favourites" },
};
const favouritesZoneGolden = { ...zoneGolden, playStatus: 3, repeat: 1, shuffle: 1, context: { type: 2, id: "favourites" } };
const queueState: QueueState = {
  version: T - 30,
  queue: [
    { id: "song-009", type: QueueItemType.SONG },
    { id: "song-025", type: QueueItemType.SONG, removeAfterPlayback: true },
  ],
};
const queueGolden = {
  version: T - 30,
  queue: [
    { id: "song-009", type: 1 },
    { id: "song-025", type: 1, removeAfterPlayback: true },
  ],
};
const deviceState: DeviceState = {
  version: T - 40,
  deviceId: "device-a",
  name: "Front desk",
  isActive: false,
  type: DeviceType.NATIVE,
  lastCommunicationStateUpdateId: T - 50,
  lastCommunicationDeviceId: "device-b",
};
const deviceGolden = {
  version: T - 40,
  deviceId: "device-a",
  name: "Front desk",
  isActive: false,
  type: 3,
  lastCommunicationStateUpdateId: T - 50,
  lastCommunicationDeviceId: "device-b",
};

const relayed: [string, ZoneSyncMessage, object][] = [
  [
    "queue:init",
    { ...envelope(MessageType.INIT), zoneState: favouritesZoneState, deviceState, queueState } satisfies InitMessage,
    golden("queue:init", { zoneState: favouritesZoneGolden, deviceState: deviceGolden, queueState: queueGolden }),
  ],
  [
    "queue:update",
    { ...envelope(MessageType.UPDATE_QUEUE), queueState, newPlayingQueueIndex: 1 } satisfies UpdateQueueMessage,
    golden("queue:update", { queueState: queueGolden, newPlayingQueueIndex: 1 }),
  ],
  ["queue:play", envelope(MessageType.PLAY), golden("queue:play")],
  ["queue:pause", envelope(MessageType.PAUSE), golden("queue:pause")],
  ["queue:previous", envelope(MessageType.PREVIOUS), golden("queue:previous")],
  ["queue:next", envelope(MessageType.NEXT), golden("queue:next")],
  ["queue:seek", { ...envelope(MessageType.SEEK), positionMs: 4200 } satisfies SeekMessage, golden("queue:seek", { positionMs: 4200 })],
  ["queue:repeat", { ...envelope(MessageType.REPEAT), repeat: RepeatMode.QUEUE } satisfies RepeatMessage, golden("queue:repeat", { repeat: 2 })],
  ["queue:shuffle", { ...envelope(MessageType.SHUFFLE), shuffle: ShuffleMode.OFF } satisfies ShuffleMessage, golden("queue:shuffle", { shuffle: 1 })],
  [
    "volume:set-volume",
    { ...envelope(MessageType.SET_VOLUME), volume: 0.25 } satisfies SetVolumeMessage,
    golden("volume:set-volume", { volume: 0.25 }),
  ],
  [
    "connection:notify",
    { ...envelope(MessageType.NOTIFY), zoneState, deviceState, queueState } satisfies NotifyMessage,
    golden("connection:notify", { zoneState: zoneGolden, deviceState: deviceGolden, queueState: queueGolden }),
  ],
  [
    "device:activate",
    { ...envelope(MessageType.ACTIVATE, ["device-b"]) } satisfies ActivateMessage,
    golden("device:activate", {}, ["device-b"]),
  ],
];

const reports: [string, ZoneSyncMessage, object][] = [
  [
    "song:started",
    { ...envelope(MessageType.SONG_STARTED), songStart: { playlistId: "playlist-spa", songId: "song-009", playRequestId: 4 } } satisfies SongStartedMessage,
    golden("song:started", { songStart: { playlistId: "playlist-spa", songId: "song-009", playRequestId: 4 } }),
  ],
  [
    "song:progress",
    {
      ...envelope(MessageType.SONG_PROGRESS),
      songProgress: { event: SongProgress.LISTENED_50, playlistId: "", songId: "song-009", playRequestId: 4 },
    } satisfies SongProgressMessage,
    golden("song:progress", { songProgress: { event: "song.listened_50", playlistId: "", songId: "song-009", playRequestId: 4 } }),
  ],
  [
    "song:ended",
    {
      ...envelope(MessageType.SONG_ENDED),
      songEnd: { playlistId: "playlist-spa", songId: "song-009", playRequestId: 4, listenedDuration: 61_000, songEndType: SongEndType.END },
    } satisfies SongEndedMessage,
    golden("song:ended", {
      songEnd: { playlistId: "playlist-spa", songId: "song-009", playRequestId: 4, listenedDuration: 61_000, songEndType: "END" },
    }),
  ],
  [
    "playlist:played",
    { ...envelope(MessageType.PLAYLIST_PLAYED), playlistId: "playlist-spa" } satisfies PlaylistPlayedMessage,
    golden("playlist:played", { playlistId: "playlist-spa" }),
  ],
];

function hello(): HelloMessage {
  return { ...envelope(MessageType.HELLO), zoneState, deviceState, queueState, previousDeviceIds: ["device-gone"] };
}

describe("zone messages on the wire", () => {
  it.each(relayed)("%s reaches the other device exactly as golden", async (type, message, wire) => {
    const a = await join("device-a");
    const b = await join("device-b");
    if (type === "device:activate") {
      await b.socket.emitWithAck("connection:hello", {
        ...golden("connection:hello", { zoneState: zoneGolden, queueState: queueGolden, previousDeviceIds: [] }),
        deviceId: "device-b",
        deviceState: { ...deviceGolden, deviceId: "device-b", name: "Back office" },
      });
      await a.socket.emitWithAck("connection:hello", hello());
    }
    const received = nextEvent(b.socket, type);
    expect(message).toEqual(wire);
    const reply = await a.socket.emitWithAck(message.type, message);
    expect(reply).toEqual({ timestamp: expect.any(Number) });
    expect(await received).toEqual(wire);
  });

  it.each(reports)("%s is recorded by the service exactly as golden", async (type, message, wire) => {
    await control(service, "DELETE", "reports");
    const a = await join("device-a");
    expect(message).toEqual(wire);
    a.socket.emit(message.type, message);
    await a.socket.emitWithAck("connection:notify", golden("connection:notify", { zoneState: zoneGolden, deviceState: deviceGolden, queueState: queueGolden }));
    const [report] = await control(service, "GET", `reports?type=${type}`);
    expect(report.message).toEqual(wire);
  });

  it("hello, goodbye and the service's ack, queue:sync and device:sync", async () => {
    const b = await join("device-b");
    const a = await join("device-a");
    // Device B may be listed from an earlier test: it leaves the list first.
    await b.socket.emitWithAck("connection:goodbye", { ...golden("connection:goodbye"), deviceId: "device-b" });
    const service = { protocolVersion: "0.0.1", zoneId: ZONE, deviceId: "service", stateUpdateId: expect.any(Number) };
    expect(a.ack).toEqual({ type: "ack", ...service, recipient: ["device-a"], timestamp: expect.any(Number) });

    const message = hello();
    expect(message).toEqual(
      golden("connection:hello", { zoneState: zoneGolden, deviceState: deviceGolden, queueState: queueGolden, previousDeviceIds: ["device-gone"] }),
    );
    const sync = nextEvent(a.socket, "queue:sync");
    const devices = nextEvent(b.socket, "device:sync");
    expect(await a.socket.emitWithAck(message.type, message)).toEqual({ timestamp: expect.any(Number) });
    // The hello's device is inactive, so the service sends it the zone state it now holds: the hello's own.
    expect(await sync).toEqual({
      type: "queue:sync",
      ...service,
      recipient: ["device-a"],
      zoneState: zoneGolden,
      queueState: queueGolden,
      devices: [deviceGolden],
      deviceState: deviceGolden,
    });
    expect(await devices).toEqual({ type: "device:sync", ...service, recipient: [], devices: [deviceGolden] });

    const left = nextEvent(b.socket, "device:sync");
    const goodbye = envelope(MessageType.GOODBYE);
    expect(goodbye).toEqual(golden("connection:goodbye"));
    a.socket.emit(goodbye.type, goodbye);
    expect((await left).devices).toEqual([]);
  });

  it("device:deactivate reaches the device that was active", async () => {
    const a = await join("device-a");
    const b = await join("device-b");
    await a.socket.emitWithAck("connection:hello", { ...hello(), deviceState: { ...deviceState, isActive: true } });
    await b.socket.emitWithAck("connection:hello", { ...hello(), deviceId: "device-b", deviceState: { ...deviceState, deviceId: "device-b" } });
    const deactivated = nextEvent(a.socket, "device:deactivate");
    await b.socket.emitWithAck("device:activate", { ...envelope(MessageType.ACTIVATE, ["device-b"]), deviceId: "device-b" });
    expect(await deactivated).toEqual({
      type: "device:deactivate",
      protocolVersion: "0.0.1",
      zoneId: ZONE,
      deviceId: "service",
      recipient: ["device-a"],
      stateUpdateId: expect.any(Number),
    });
  });
});

describe("enumerations on the wire", () => {
  // Every value of each enumeration a zone message carries goes from one
  // device through the service to another, and the receiving device's
  // decoder takes it back unchanged.
  const carried: [string, object, (value: any) => ZoneSyncMessage, (message: Record<string, any>) => unknown][] = [
    ["RepeatMode", RepeatMode, (repeat) => ({ ...envelope(MessageType.REPEAT), repeat }) satisfies RepeatMessage, (m) => m.repeat],
    ["ShuffleMode", ShuffleMode, (shuffle) => ({ ...envelope(MessageType.SHUFFLE), shuffle }) satisfies ShuffleMessage, (m) => m.shuffle],
    [
      "PlayStatus",
      PlayStatus,
      (playStatus) => ({ ...envelope(MessageType.NOTIFY), zoneState: { ...zoneState, playStatus }, deviceState, queueState }) satisfies NotifyMessage,
      (m) => m.zoneState.playStatus,
    ],
    [
      "ContextType",
      ContextType,
      (type) => ({ ...envelope(MessageType.INIT), zoneState: { ...zoneState, context: { type, id: "c" } }, deviceState, queueState }) satisfies InitMessage,
      (m) => m.zoneState.context.type,
    ],
    [
      "DeviceType",
      DeviceType,
      (type) => ({ ...envelope(MessageType.NOTIFY), zoneState, deviceState: { ...deviceState, type }, queueState }) satisfies NotifyMessage,
      (m) => m.deviceState.type,
    ],
    [
      "QueueItemType",
      QueueItemType,
      (type) => ({ ...envelope(MessageType.UPDATE_QUEUE), queueState: { version: T, queue: [{ id: "song-009", type }] }, newPlayingQueueIndex: 0 }) satisfies UpdateQueueMessage,
      (m) => m.queueState.queue[0].type,
    ],
  ];

  it.each(carried)("every %s value reaches the other device and its decoder", async (_name, values, carry, read) => {
    const a = await join("device-a");
    const b = await join("device-b");
    for (const value of Object.values(values)) {
      const message = carry(value);
      const received = nextEvent(b.socket, message.type);
      await a.socket.emitWithAck(message.type, message);
      const decoded = (await received) as Record<string, any>;
      expect(validateEnvelope(decoded)).toBeUndefined();
      expect(isKnownMessageType(decoded.type)).toBe(true);
      expect(validatePayload(decoded)).toBeUndefined();
      expect(read(decoded)).toBe(value);
    }
  });

  const reported: [string, object, (value: any) => ZoneSyncMessage, (message: Record<string, any>) => unknown][] = [
    [
      "SongProgress",
      SongProgress,
      (event) => ({ ...envelope(MessageType.SONG_PROGRESS), songProgress: { event, playlistId: "", songId: "s", playRequestId: 1 } }) satisfies SongProgressMessage,
      (m) => m.songProgress.event,
    ],
    [
      "SongEndType",
      SongEndType,
      (songEndType) =>
        ({ ...envelope(MessageType.SONG_ENDED), songEnd: { playlistId: "", songId: "s", playRequestId: 1, listenedDuration: 1, songEndType } }) satisfies SongEndedMessage,
      (m) => m.songEnd.songEndType,
    ],
  ];

  it.each(reported)("every %s value of a listening report is recorded by the service as sent", async (_name, values, carry, read) => {
    await control(service, "DELETE", "reports");
    const a = await join("device-a");
    for (const value of Object.values(values)) {
      const message = carry(value);
      a.socket.emit(message.type, message);
    }
    // The service takes a device's messages in order: once this one is answered, the reports are recorded.
    await a.socket.emitWithAck(MessageType.NOTIFY, { ...envelope(MessageType.NOTIFY), zoneState, deviceState, queueState });
    const type = carry(Object.values(values)[0]).type;
    const recorded = await control(service, "GET", `reports?type=${type}`);
    expect(recorded.map((r: any) => read(r.message))).toEqual(Object.values(values));
  });

  it("every song action the client sends is recorded by the service as that action", async () => {
    await control(service, "DELETE", "reports");
    const client = await signedInClient(service);
    const userId = DEMO_USER_ID;
    const actions = Object.values(SongAction);
    for (const [i, action] of actions.entries()) {
      await client.songs.createAction({ songId: "song-001", userId, action, timestampInSeconds: 1, idempotencyKey: `wire-${i}` });
    }
    const recorded = await control(service, "GET", "reports?type=song:action");
    expect(recorded.map((r: any) => r.body.action)).toEqual(actions);
  });

  it("every FirstHear value a user saves comes back in the user's record", async () => {
    const client = await signedInClient(service);
    for (const firstHear of Object.values(FirstHear)) {
      await client.users.updateUser(DEMO_USER_ID, { firstHear });
      expect((await client.users.getOne(DEMO_USER_ID)).firstHear).toBe(firstHear);
    }
  });

  it("each song's audio versions and each user's type are values the client names", async () => {
    const client = await signedInClient(service);
    const versions = (await client.songs.getOne("song-001")).audio?.audioVersions ?? [];
    expect(versions.length).toBeGreaterThan(0);
    for (const version of versions) {
      expect(Object.values(AudioVersionFormat)).toContain(version.format);
      expect(Object.values(AudioVersionQuality)).toContain(version.quality);
      expect(Object.values(AudioVersionTrimType)).toContain(version.trimType);
    }
    expect(Object.values(UserType)).toContain((await client.users.getOne(DEMO_USER_ID)).userType);
  });
});
