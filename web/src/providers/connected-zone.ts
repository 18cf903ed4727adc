// One zone connection: the zone-synchronisation client, the zone's player and
// the page stores joined, with the operating system's media keys wired in.
import {
  ContextType,
  DeviceType,
  PlayStatus,
  QueueItemType,
  type Client,
  type ConnectedZoneClient,
  type Context,
  type DeviceState,
  type Mixer,
  type Player,
  type Playlist,
  type QueueItem,
  type QueueState,
  type RepeatMode,
  type ShuffleMode,
  type Song,
} from "../../sdk";
import { getConfig, webRoot } from "../lib/config";
import { debounce } from "../lib/debounce";
import { listen, type UnlistenFn } from "../services/host";
import { StorageService } from "../services/storage-service";
import type { ZoneStateSource } from "./connected-zone-state";

/** What a zone connection uses of the page's queue store. */
export interface QueueManager {
  getQueueData(zoneId: string): { queueState: QueueState; playingQueueIndex: number; repeat: RepeatMode; shuffle: ShuffleMode; context?: Context } | undefined;
  createQueueData(zoneId: string): void;
  setQueue(zoneId: string, queueState: QueueState): void;
  setQueueData(zoneId: string, partial: { repeat?: RepeatMode; shuffle?: ShuffleMode; playingQueueIndex?: number; context?: Context; playlist?: Playlist }): void;
}

/** What a zone connection uses of the page's device store. */
export interface DeviceManager {
  getHomeDevice(zoneId: string): { deviceId: string; name: string } | undefined;
  setHomeDevice(zoneId: string, partial: Partial<DeviceState>): void;
  setSelectedDevice(zoneId: string, device: DeviceState): void;
  setIsLoading(zoneId: string, isLoading: boolean): void;
}

/** What a zone connection needs of the zone's player. */
export interface ZonePlayer extends Player {
  mixer: Mixer;
  state: { positionMs?: number; volume?: number; songId?: string; status?: PlayStatus };
  setState?(partial: Partial<ZonePlayer["state"]>): void;
  setBackupSong(songId: string): Promise<unknown>;
  getCurrentPositionMs(): number | null | undefined;
  connectNewSpeaker(...args: any[]): Promise<unknown>;
  removeSpeaker(...args: any[]): Promise<unknown>;
  clearListeners(): void;
  clearSpeakers(): Promise<unknown> | void;
}

export const QUEUE_DEBOUNCE_MS = 1_000;
export const VOLUME_DEBOUNCE_MS = 500;
export const TRACKED_DEVICE_INTERVAL_MS = 30_000;
const DEFAULT_SEEK_STEP_MS = 10_000;

export const OS_MEDIA_CONTROL_EVENTS = [
  "os-media-controls-play",
  "os-media-controls-pause",
  "os-media-controls-toggle-play-pause",
  "os-media-controls-next",
  "os-media-controls-previous",
  "os-media-controls-stop",
  "os-media-controls-seek-position",
  "os-media-controls-seek-forward",
  "os-media-controls-seek-backward",
  "os-media-controls-set-volume",
] as const;
export type OsMediaControlEventName = (typeof OS_MEDIA_CONTROL_EVENTS)[number];

export interface ConnectedZoneContext {
  zoneId: string;
  storageAdapter: StorageService;
  connect(): Promise<void>;
  disconnect(): void;
  refreshDevices(): Promise<void>;
  isConnected(): boolean;
  /** The zone client's records, device list and connection state, as one external store. */
  state: ZoneStateSource;
  player: {
    play(): Promise<void>;
    pause(): Promise<void>;
    seek(time: number): Promise<void>;
    setVolume(volume: number): void;
    stop(): Promise<void>;
  };
  queue: {
    raw: ConnectedZoneClient;
    next(): Promise<void>;
    prev(): Promise<void>;
    repeat(mode: RepeatMode): Promise<void>;
    shuffle(mode: ShuffleMode): Promise<void>;
    updateQueue(queue: QueueItem[], newPlayingQueueIndex: number): void;
    initSong(args: { index: number }): Promise<void>;
    initPlaylist(args: { playlist: Playlist; playingQueueIndex?: number }): Promise<void>;
    initFavoriteSongs(args: { songs: Pick<Song, "id">[]; playingQueueIndex?: number }): Promise<void>;
    addSongToQueue(song: Pick<Song, "id">): Promise<void>;
    removeSongFromQueue(index: number): void;
  };
  device: { active(deviceId: string): void; setDeviceName(name: string): Promise<void> };
  connectNewSpeaker: ZonePlayer["connectNewSpeaker"];
  removeSpeaker: ZonePlayer["removeSpeaker"];
  clearPlayerListeners(): void;
  clearPlayerSpeakers(): Promise<unknown> | void;
  setActivateOnConnect(value: boolean): void;
  setActivateOnPlay(value: boolean): void;
  deactivate(): void;
  setIsOnline(isOnline: boolean): void;
  /** Handles one media-control event (exposed for the listeners and tests). */
  handleMediaControl(event: OsMediaControlEventName, payload: unknown): Promise<void>;
}

export interface CreateConnectedZoneArgs {
  isOnline?: boolean;
  client: Client;
  zoneId: string;
  userId: string;
  player?: ZonePlayer;
  queueManager: QueueManager;
  deviceManager: DeviceManager;
  activateOnConnect?: boolean;
  activateOnPlay?: boolean;
  /** Subscribes to a host event; the host bridge's `listen` unless given. */
  listenFn?: typeof listen;
  /** Options passed through to the zone client (tests shorten its waits). */
  clientOverrides?: Record<string, unknown>;
}

function field(payload: unknown, key: string): number | null | undefined {
  if (payload && typeof payload === "object" && key in payload) return (payload as Record<string, number | null>)[key];
  return undefined;
}

export function createConnectedZone({
  isOnline,
  client,
  zoneId,
  userId,
  player,
  queueManager,
  deviceManager,
  activateOnConnect = true,
  activateOnPlay = false,
  listenFn = listen,
  clientOverrides = {},
}: CreateConnectedZoneArgs): ConnectedZoneContext {
  const accessToken = client.http.getTokenPair().accessToken ?? "";
  const storageAdapter = new StorageService(zoneId);
  const home = deviceManager.getHomeDevice(zoneId);
  if (!home) throw new Error("Skipping ConnectedZoneClient creation: no home device available");
  if (!player) throw new Error("Skipping ConnectedZoneClient creation: no player available");

  const zoneClient = client.getConnectedZoneClient({
    isOnline,
    zoneId,
    mixer: () => player.mixer,
    player,
    baseUrl: webRoot(getConfig().ENDPOINT),
    userId,
    deviceId: home.deviceId,
    deviceName: home.name,
    deviceType: DeviceType.NATIVE,
    storageAdapter,
    activateOnConnect,
    activateOnPlay,
    trackedDeviceInterval: TRACKED_DEVICE_INTERVAL_MS,
    ...clientOverrides,
  });

  zoneClient.setQueueStateCallback((queueState) => {
    queueManager.setQueue(zoneId, queueState);
    const first = queueState.queue[0];
    if (first) player.setBackupSong(first.id)?.catch?.((error: unknown) => console.error("Could not set the backup song", error));
  });
  zoneClient.setDeviceStateCallback((device) => deviceManager.setSelectedDevice(zoneId, device));
  zoneClient.setZoneStateCallback((state) => {
    queueManager.setQueueData(zoneId, {
      repeat: state.repeat,
      shuffle: state.shuffle,
      playingQueueIndex: state.playingQueueIndex,
      context: state.context,
    });
    setPlayerState({ volume: state.volume });
  });

  function setPlayerState(partial: Partial<ZonePlayer["state"]>) {
    if (player!.setState) player!.setState(partial);
    else Object.assign(player!.state, partial);
  }
  const mergeHome = () => {
    deviceManager.setHomeDevice(zoneId, { ...zoneClient.deviceState });
  };
  mergeHome();
  deviceManager.setSelectedDevice(zoneId, { ...(deviceManager.getHomeDevice(zoneId) as DeviceState) });

  let connected = false;
  let unlisteners: UnlistenFn[] = [];
  let listenersRegistered = false;

  const sendQueue = debounce((queue: QueueItem[], index: number) => zoneClient.updateQueue(queue, index), QUEUE_DEBOUNCE_MS);
  const sendVolume = debounce((volume: number) => zoneClient.setVolume(volume), VOLUME_DEBOUNCE_MS);

  const queueData = () => {
    queueManager.createQueueData(zoneId);
    return queueManager.getQueueData(zoneId)!;
  };

  async function startQueue(context: Context | undefined, queue: QueueItem[], index: number) {
    const data = queueData();
    if (!context) return;
    await zoneClient.init({
      context,
      queue: { queue, version: Date.now() },
      autoplay: true,
      playingQueueIndex: index,
      repeat: data.repeat,
      shuffle: data.shuffle,
    });
    setPlayerState({ songId: queue[index]?.id });
  }

  async function handleMediaControl(event: OsMediaControlEventName, payload: unknown): Promise<void> {
    switch (event) {
      case "os-media-controls-play":
        return zoneClient.play();
      case "os-media-controls-pause":
        return zoneClient.pause();
      case "os-media-controls-toggle-play-pause":
        return player!.state.status === PlayStatus.PLAYING ? zoneClient.pause() : zoneClient.play();
      case "os-media-controls-next":
        return zoneClient.next();
      case "os-media-controls-previous":
        return zoneClient.previous();
      case "os-media-controls-stop":
        return player!.stop();
      case "os-media-controls-seek-position":
        return zoneClient.seek(field(payload, "SeekPosition") ?? 0);
      case "os-media-controls-seek-forward":
        return zoneClient.seek((player!.getCurrentPositionMs() ?? 0) + (field(payload, "SeekForward") ?? DEFAULT_SEEK_STEP_MS));
      case "os-media-controls-seek-backward":
        return zoneClient.seek((player!.getCurrentPositionMs() ?? 0) - (field(payload, "SeekBackward") ?? DEFAULT_SEEK_STEP_MS));
      case "os-media-controls-set-volume": {
        // No level (the controls could not read one) is no request to go silent.
        const volume = field(payload, "SetVolume");
        if (typeof volume !== "number" || !Number.isFinite(volume)) return;
        return zoneClient.setVolume(volume);
      }
    }
  }

  const context: ConnectedZoneContext = {
    zoneId,
    storageAdapter,
    isConnected: () => connected,
    state: zoneClient,
    async connect() {
      try {
        await zoneClient.connect({
          // The token current now, not the one of creation: a refresh in
          // between replaced it.
          accessToken: client.http.getTokenPair().accessToken ?? accessToken,
          onConnect: () => {
            connected = true;
          },
          onDisconnect: () => {
            connected = false;
          },
        });
      } finally {
        mergeHome();
      }
      if (listenersRegistered) return;
      for (const name of OS_MEDIA_CONTROL_EVENTS) {
        try {
          unlisteners.push(
            await listenFn(name, (event) => {
              handleMediaControl(name, event.payload).catch((error) => console.error(`Media control ${name} failed`, error));
            }),
          );
        } catch (error) {
          console.error("Failed to subscribe to OSMediaControlEvent: ", name, error);
        }
      }
      listenersRegistered = true;
    },
    disconnect() {
      try {
        for (const unlisten of unlisteners) unlisten();
      } catch (error) {
        console.error("Error unsubscribing from OSMediaControlEventListeners", error);
      }
      unlisteners = [];
      listenersRegistered = false;
      return zoneClient.disconnect();
    },
    refreshDevices: () => zoneClient.refreshDevices(),
    player: {
      play: () => zoneClient.play(),
      pause: () => zoneClient.pause(),
      async seek(time) {
        setPlayerState({ positionMs: time });
        await zoneClient.seek(time);
      },
      setVolume(volume) {
        player.mixer.setVolume(volume).catch((error) => console.error("Could not set the volume", error));
        sendVolume(volume);
      },
      stop: () => player.stop(),
    },
    queue: {
      raw: zoneClient,
      next: () => zoneClient.next(),
      prev: () => zoneClient.previous(),
      repeat: (mode) => zoneClient.repeat(mode),
      shuffle: (mode) => zoneClient.shuffle(mode),
      updateQueue(queue, newPlayingQueueIndex) {
        if (!connected) return;
        queueManager.setQueue(zoneId, { queue, version: Date.now() });
        queueManager.setQueueData(zoneId, { playingQueueIndex: newPlayingQueueIndex });
        sendQueue(queue, newPlayingQueueIndex);
      },
      async initSong({ index }) {
        const data = queueData();
        const queue = data.queueState.queue;
        if (!queue[index] || !data.context) return;
        await startQueue(data.context, queue, index);
      },
      async initPlaylist({ playlist, playingQueueIndex = 0 }) {
        queueManager.setQueueData(zoneId, { playlist });
        const queue = (playlist.song_playlists ?? []).map((entry) => ({ id: entry.song.id, type: QueueItemType.SONG }));
        await startQueue({ type: ContextType.PLAYLIST, id: playlist.id }, queue, playingQueueIndex);
      },
      async initFavoriteSongs({ songs, playingQueueIndex = 0 }) {
        queueManager.setQueueData(zoneId, { playlist: undefined });
        const queue = songs.map((song) => ({ id: song.id, type: QueueItemType.SONG }));
        await startQueue({ type: ContextType.FAVOURITES, id: "favourites" }, queue, playingQueueIndex);
      },
      async addSongToQueue(song) {
        const data = queueData();
        const queue = data.queueState.queue;
        if (queue.some((item) => item.id === song.id)) return;
        await zoneClient.updateQueue([...queue, { id: song.id, type: QueueItemType.SONG }], data.playingQueueIndex);
      },
      removeSongFromQueue(index) {
        const data = queueManager.getQueueData(zoneId);
        if (!data) return;
        const queue = data.queueState.queue.filter((_, i) => i !== index);
        const playing = index < data.playingQueueIndex ? Math.max(0, data.playingQueueIndex - 1) : data.playingQueueIndex;
        zoneClient.updateQueue(queue, playing).catch((error) => console.error("Could not remove the song from the queue", error));
      },
    },
    device: {
      active(deviceId) {
        deviceManager.setIsLoading(zoneId, true);
        zoneClient
          .activate(deviceId)
          .catch((error) => console.error("Error activating device", error))
          .finally(() => deviceManager.setIsLoading(zoneId, false));
      },
      async setDeviceName(name) {
        deviceManager.setHomeDevice(zoneId, { name });
        await zoneClient.setDeviceName(name);
      },
    },
    connectNewSpeaker: (...args) => player.connectNewSpeaker(...args),
    removeSpeaker: (...args) => player.removeSpeaker(...args),
    clearPlayerListeners: () => player.clearListeners(),
    clearPlayerSpeakers: () => player.clearSpeakers(),
    setActivateOnConnect: (value) => zoneClient.setActivateOnConnect(value),
    setActivateOnPlay: (value) => zoneClient.setActivateOnPlay(value),
    deactivate: () => zoneClient.deactivate(),
    setIsOnline: (value) => zoneClient.setIsOnline(value),
    handleMediaControl,
  };
  return context;
}
