// A stand-in world for the player, speaker, zone and queue screens: one zone
// store, player states, a speaker store, a recording back end, a recording
// zone connection and a query cache over an in-memory catalogue. Used by the
// unit tests and by the browser harness.
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { create } from "zustand";
import {
  ContextType,
  DeviceType,
  initialDeviceState,
  initialQueueState,
  initialZoneState,
  PlayStatus,
  QueueItemType,
  ShuffleMode,
  type Client,
  type Playlist,
  type Song,
  type Zone,
  type DeviceState,
  type ZoneClientSnapshot,
  type ZoneState,
} from "../../../sdk";
import { debounce } from "../../lib/debounce";
import { QUEUE_DEBOUNCE_MS, type ConnectedZoneContext } from "../../providers/connected-zone";
import { useConnectionStore } from "../../providers/connection-store";
import { useDeviceStore, type StoredDevice } from "../../stores/device-store";
import { useQueueStore } from "../../stores/queue-store";
import { useSettingsStore } from "../../stores/settings-store";
import { createZoneStore } from "../../stores/zone-store";
import { ApiClientProvider } from "../../use-cases/api-client-context";
import { createQueryClient } from "../../use-cases/query-client";
import {
  ScreenSourcesProvider,
  type ChannelView,
  type PlayerStateView,
  type ScreenSources,
  type SpeakerBackend,
  type SpeakerView,
} from "../screen-sources";

export interface Call {
  name: string;
  args: unknown[];
}

export const ZONES: Zone[] = [
  { id: "zone-reception", name: "Reception" },
  { id: "zone-spa", name: "Treatment Room" },
];

export function makeSong(n: number): Song {
  return {
    id: `song-${n}`,
    name: `Song number ${n}`,
    durationInSeconds: 180 + n,
    image: { filePath: "" },
    songArtists: [{ artist: { id: `artist-${n}`, name: `Artist ${n}` } }],
  };
}

export function makePlaylist(songs: Song[]): Playlist {
  return {
    id: "playlist-calm",
    position: 0,
    name: "Calm Mornings",
    instrumentation: "",
    genre: "",
    bpm: "",
    description: "",
    playerDescription: "",
    image: { filePath: "" },
    bannerImage: { filePath: "" },
    userId: null,
    song_playlists: songs.map((song) => ({ song })),
  };
}

export interface Fixture {
  calls: Call[];
  sources: ScreenSources;
  queryClient: QueryClient;
  client: Client;
  connection: ConnectedZoneContext;
  zoneState: ZoneState;
  playerStates: ReturnType<typeof makePlayerStates>;
  speakerStore: ReturnType<typeof makeSpeakerStore>;
  /** Songs the catalogue answers; a missing id fails to fetch. */
  songs: Map<string, Song>;
  zones: Zone[];
  /** Set to make the back end's speaker operations and the zone requests fail. */
  failures: { backend: boolean; zones: boolean };
  wrapper(props: { children: ReactNode }): ReactNode;
  setQueue(songIds: string[], playingQueueIndex?: number, playlist?: Playlist): void;
  setDevices(devices: StoredDevice[], homeId?: string): void;
  /** The zone's play status as the zone client holds it. */
  setPlayStatus(status: PlayStatus): void;
}

function makePlayerStates() {
  return create<{ states: Record<string, PlayerStateView>; set(zoneId: string, partial: Partial<PlayerStateView>): void }>()((set) => ({
    states: {},
    set: (zoneId, partial) =>
      set((s) => ({ states: { ...s.states, [zoneId]: { ...{ status: PlayStatus.STOPPED, volume: 1, durationInSeconds: 0 }, ...s.states[zoneId], ...partial } as PlayerStateView } })),
  }));
}

function makeSpeakerStore() {
  return create<{ speakers: Record<string, SpeakerView>; channels: Record<string, ChannelView[]> }>()(() => ({ speakers: {}, channels: {} }));
}

export function speaker(id: string, name: string, channels: number, volume = 1): SpeakerView {
  return { device: { id, host_id: "WASAPI", device_name: name, channels }, volume };
}

export function createFixture({ zoneId = ZONES[0].id }: { zoneId?: string } = {}): Fixture {
  const calls: Call[] = [];
  const record = (name: string) => (...args: unknown[]) => {
    calls.push({ name, args });
  };
  const failures = { backend: false, zones: false };
  const songs = new Map<string, Song>();
  for (let n = 1; n <= 5; n++) songs.set(`song-${n}`, makeSong(n));
  const zones = ZONES.map((zone) => ({ ...zone }));

  const zoneStore = createZoneStore({ zone: zones.find((zone) => zone.id === zoneId) });
  const playerStates = makePlayerStates();
  const speakerStore = makeSpeakerStore();
  const refuse = (name: string) => Promise.reject(new Error(`${name} was refused`));
  const backend: SpeakerBackend = {
    async connectChannel(zone, spk, channels, isAdvancedMode) {
      if (!spk) return;
      calls.push({ name: "connectChannel", args: [zone, spk.device.id, channels, isAdvancedMode] });
      if (failures.backend) return refuse("init_player");
      speakerStore.setState((s) => ({
        channels: {
          ...s.channels,
          [spk.device.id]: (s.channels[spk.device.id] ?? []).map((c) => (channels.includes(c.index) ? { ...c, enabled: true, zoneId: zone } : c)),
        },
      }));
    },
    async disconnectChannel(zone, speakerId, channel) {
      calls.push({ name: "disconnectChannel", args: [zone, speakerId, channel] });
      if (failures.backend) return refuse("disable_channel");
      speakerStore.setState((s) => ({
        channels: { ...s.channels, [speakerId]: (s.channels[speakerId] ?? []).map((c) => (c.index === channel ? { index: c.index, volume: c.volume, enabled: false } : c)) },
      }));
    },
    async setChannelVolume(zone, speakerId, channel, volume) {
      calls.push({ name: "setChannelVolume", args: [zone, speakerId, channel, volume] });
      if (failures.backend) return refuse("set_channel_volume");
    },
    async setSpeakerVolume(spk, volume) {
      calls.push({ name: "setSpeakerVolume", args: [spk.device.id, volume] });
      if (failures.backend) return refuse("set_channel_volume");
    },
  };

  const zoneState: ZoneState = { ...initialZoneState(), positionMs: 0, positionMeasuredAt: Date.now() };
  const sendQueue = debounce((queue: unknown, index: number) => calls.push({ name: "zone:updateQueue", args: [queue, index] }), QUEUE_DEBOUNCE_MS);
  // The zone client's state as the screens read it, over zoneState.
  const stateListeners = new Set<() => void>();
  let snapshot: ZoneClientSnapshot | undefined;
  let devicesHeld: DeviceState[] = [];
  let deviceHeld = initialDeviceState({ deviceId: "this-device", name: "Front Desk PC", type: DeviceType.NATIVE });
  const stateChanged = () => {
    snapshot = undefined;
    for (const listener of stateListeners) listener();
  };
  const state = {
    subscribe: (listener: () => void) => {
      stateListeners.add(listener);
      return () => stateListeners.delete(listener);
    },
    getSnapshot: () =>
      (snapshot ??= {
        zoneState: { ...zoneState },
        queueState: initialQueueState(),
        deviceState: deviceHeld,
        devices: devicesHeld,
        isConnectionUp: true,
      }),
  };
  const connection = {
    zoneId,
    isConnected: () => true,
    state,
    player: {
      play: async () => record("play")(),
      pause: async () => record("pause")(),
      seek: async (ms: number) => record("seek")(ms),
      setVolume: (volume: number) => {
        record("setVolume")(volume);
        playerStates.getState().set(zoneId, { volume });
      },
      stop: async () => record("stop")(),
    },
    queue: {
      raw: { zoneState, now: () => Date.now() },
      next: async () => record("next")(),
      prev: async () => record("prev")(),
      repeat: async (mode: number) => record("repeat")(mode),
      shuffle: async (mode: number) => {
        record("shuffle")(mode);
        useQueueStore.getState().setQueueData(zoneId, { shuffle: mode as ShuffleMode });
      },
      updateQueue: (queue: { id: string; type: number }[], index: number) => {
        record("updateQueue")(queue, index);
        useQueueStore.getState().setQueue(zoneId, { queue: queue as never, version: Date.now() });
        useQueueStore.getState().setQueueData(zoneId, { playingQueueIndex: index });
        sendQueue(queue, index);
      },
      initSong: async ({ index }: { index: number }) => record("initSong")(index),
      initPlaylist: async ({ playlist }: { playlist: Playlist }) => record("initPlaylist")(playlist.id),
      initFavoriteSongs: async ({ songs: list }: { songs: { id: string }[] }) => record("initFavoriteSongs")(list.map((s) => s.id)),
      addSongToQueue: async (song: { id: string }) => record("addSongToQueue")(song.id),
      removeSongFromQueue: (index: number) => record("removeSongFromQueue")(index),
    },
    device: { active: (deviceId: string) => record("activate")(deviceId), setDeviceName: async () => undefined },
  } as unknown as ConnectedZoneContext;

  const later = <T,>(value: () => T) => new Promise<T>((ok, fail) => setTimeout(() => {
    try {
      ok(value());
    } catch (error) {
      fail(error);
    }
  }, 0));
  const zoneRequest = <T,>(name: string, args: unknown[], value: () => T) => {
    calls.push({ name, args });
    return later(() => {
      if (failures.zones) throw new Error(`${name} failed`);
      return value();
    });
  };
  const client = {
    accounts: {
      getZones: () => later(() => ({ zones: zones.map((zone) => ({ ...zone })) })),
      createZone: (_account: string, body: { name: string }) =>
        zoneRequest("createZone", [body.name], () => {
          const zone = { id: `zone-${zones.length + 1}`, name: body.name };
          zones.push(zone);
          return zone;
        }),
      updateZone: (_account: string, zoneId: string, body: { name: string }) =>
        zoneRequest("updateZone", [zoneId, body.name], () => {
          const zone = zones.find((z) => z.id === zoneId);
          if (zone) zone.name = body.name;
          return zone;
        }),
      deleteZone: (_account: string, zoneId: string) =>
        zoneRequest("deleteZone", [zoneId], () => {
          zones.splice(zones.findIndex((z) => z.id === zoneId), 1);
        }),
    },
    songs: {
      getOne: (songId: string) =>
        later(() => {
          const song = songs.get(songId);
          if (!song) throw new Error(`no song ${songId}`);
          return song;
        }),
    },
    playlists: { getOne: (playlistId: string) => later(() => ({ ...makePlaylist([...songs.values()]), id: playlistId })) },
    users: {
      getOne: () => later(() => ({ id: "user-demo", firstName: "Dana" })),
      getFavoriteSongs: () => later(() => [...songs.values()].slice(0, 2)),
    },
  } as unknown as Client;

  const queryClient = createQueryClient();
  queryClient.setDefaultOptions({ ...queryClient.getDefaultOptions(), queries: { ...queryClient.getDefaultOptions().queries, retry: false } });

  const sources: ScreenSources = {
    zoneStore,
    usePlayerState: (id) => playerStates((s) => s.states[id]),
    useSpeakerData: () => ({ speakers: speakerStore((s) => s.speakers), channels: speakerStore((s) => s.channels) }),
    backend,
  };

  useConnectionStore.getState().clearConnections();
  useConnectionStore.getState().createConnectionData(zoneId, connection);
  useDeviceStore.setState({ deviceData: {} });
  useQueueStore.setState({ queueData: {} });
  useSettingsStore.setState({ advancedMode: false });
  playerStates.getState().set(zoneId, {});

  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={queryClient}>
      <ApiClientProvider value={{ client, userId: "user-demo", accountId: "account-demo" }}>
        <ScreenSourcesProvider value={sources}>{children}</ScreenSourcesProvider>
      </ApiClientProvider>
    </QueryClientProvider>
  );

  return {
    calls,
    sources,
    queryClient,
    client,
    connection,
    zoneState,
    playerStates,
    speakerStore,
    songs,
    zones,
    failures,
    wrapper,
    setQueue(songIds, playingQueueIndex = 0, playlist) {
      useQueueStore.getState().setQueueData(zoneId, {
        queueState: { queue: songIds.map((id) => ({ id, type: QueueItemType.SONG })), version: Date.now() },
        playingQueueIndex,
        playlist,
        context: playlist ? { type: ContextType.PLAYLIST, id: playlist.id } : { type: ContextType.FAVOURITES, id: "favourites" },
      });
    },
    setPlayStatus(status) {
      zoneState.playStatus = status;
      stateChanged();
    },
    setDevices(devices, homeId) {
      const home = devices.find((d) => d.deviceId === homeId) ?? { deviceId: homeId ?? "this-device", name: "Front Desk PC", version: 0, isActive: false };
      useDeviceStore.setState((s) => ({ deviceData: { ...s.deviceData, [zoneId]: { home, selected: home, devices, isLoading: false } } }));
      // The zone client holds the same list, and this device's own record.
      const asDeviceState = (device: StoredDevice): DeviceState => ({ type: DeviceType.NATIVE, ...device });
      devicesHeld = devices.map(asDeviceState);
      deviceHeld = asDeviceState(home);
      stateChanged();
    },
  };
}
