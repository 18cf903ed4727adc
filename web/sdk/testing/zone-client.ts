// Builds zone clients over the recording doubles for the unit tables.
import { vi } from "vitest";
import { MemoryStorage, RecordingMixer, RecordingPlayer, RecordingSocket } from "./zone-fakes";
import { ConnectedZoneClient, type ConnectedZoneClientConfig } from "../zone-sync/connected-zone-client";
import { ContextType, DeviceType, MessageType, PlayStatus, QueueItemType, RepeatMode, ShuffleMode } from "../zone-sync/enums";
import { DEFAULT_PROTOCOL_VERSION } from "../zone-sync/messages";
import { initialDeviceState, type DeviceState, type QueueItem, type ZoneState } from "../zone-sync/records";

export const ZONE = "zone-1";
export const DEVICE = "device-self";
export const OTHER = "device-other";

export const song = (id: string, removeAfterPlayback?: boolean): QueueItem =>
  removeAfterPlayback === undefined
    ? { id, type: QueueItemType.SONG }
    : { id, type: QueueItemType.SONG, removeAfterPlayback };
export const songs = (...ids: string[]) => ids.map((id) => song(id));
export const ids = (queue: QueueItem[]) => queue.map((item) => (item.removeAfterPlayback ? `${item.id}*` : item.id));

export function makeServices() {
  const actions: { songId: string; action: number; timestampInSeconds?: number; idempotencyKey: string }[] = [];
  const services = {
    songs: {
      createAction: vi.fn(async (args: any) => {
        actions.push(args);
      }),
    },
    playlists: {
      getOne: vi.fn(async (id: string) => ({ id, song_playlists: [] as { song: { id: string } }[] }) as any),
    },
    users: {
      getFavoritePlaylists: vi.fn(async () => [] as any[]),
      getFavoriteSongs: vi.fn(async () => [] as any[]),
    },
  };
  return { services, actions };
}

export function makeClient(overrides: Partial<ConnectedZoneClientConfig> = {}) {
  const player = new RecordingPlayer();
  const mixer = new RecordingMixer();
  const storage = new MemoryStorage();
  const sockets: RecordingSocket[] = [];
  const { services, actions } = makeServices();
  const client = new ConnectedZoneClient(
    {
      baseUrl: "http://service.test",
      zoneId: ZONE,
      deviceId: DEVICE,
      deviceName: "Till",
      deviceType: DeviceType.NATIVE,
      userId: "user-1",
      mixer: () => mixer,
      player,
      storageAdapter: storage,
      socketFactory: (url, options) => {
        const socket = new RecordingSocket(url, options);
        sockets.push(socket);
        return socket;
      },
      ...overrides,
    },
    services,
  );
  const socket = () => sockets[sockets.length - 1];
  return { client, player, mixer, storage, sockets, socket, services, actions };
}

export type Harness = ReturnType<typeof makeClient>;

/** A message from another device (or the service), newer than anything the client has seen. */
export function incoming(client: ConnectedZoneClient, type: string, extra: object = {}) {
  return {
    type,
    protocolVersion: DEFAULT_PROTOCOL_VERSION,
    zoneId: ZONE,
    deviceId: OTHER,
    recipient: [] as string[],
    stateUpdateId: Math.max(client.zoneState.version, Date.now()) + 1,
    ...extra,
  };
}

export function device(deviceId: string, fields: Partial<DeviceState> = {}): DeviceState {
  return { ...initialDeviceState({ deviceId, name: deviceId, type: DeviceType.NATIVE }), ...fields };
}

export interface SyncOptions {
  queue?: QueueItem[];
  index?: number;
  repeat?: RepeatMode;
  shuffle?: ShuffleMode;
  status?: PlayStatus;
  positionMs?: number;
  positionMeasuredAt?: number;
  volume?: number;
  active?: boolean;
  devices?: DeviceState[];
  context?: ZoneState["context"] | null;
}

export function syncMessage(client: ConnectedZoneClient, o: SyncOptions = {}) {
  const stateUpdateId = Math.max(client.zoneState.version, Date.now()) + 1;
  const zoneState: ZoneState = {
    version: stateUpdateId - 1,
    volume: o.volume ?? 0.5,
    playStatus: o.status ?? PlayStatus.PLAYING,
    playingQueueIndex: o.index ?? 0,
    positionMs: o.positionMs ?? 0,
    positionMeasuredAt: o.positionMeasuredAt ?? 0,
    repeat: o.repeat ?? RepeatMode.QUEUE,
    shuffle: o.shuffle ?? ShuffleMode.OFF,
    ...(o.context === null ? {} : { context: o.context ?? { type: ContextType.PLAYLIST, id: "playlist-1" } }),
  };
  return {
    ...incoming(client, MessageType.SYNC),
    deviceId: "service",
    stateUpdateId,
    zoneState,
    queueState: { version: stateUpdateId - 1, queue: o.queue ?? songs("a", "b", "c") },
    devices: o.devices ?? [],
    deviceState: { ...client.deviceState, isActive: o.active ?? true },
  };
}

/** A connected client that the service made active with the given queue. */
export async function activeClient(o: SyncOptions = {}, overrides: Partial<ConnectedZoneClientConfig> = {}) {
  const h = makeClient(overrides);
  await h.client.connect({ accessToken: "token" });
  await h.client.handleMessage(syncMessage(h.client, o));
  h.player.clear();
  h.socket().clear();
  h.actions.length = 0;
  h.mixer.set.length = 0;
  return h;
}
