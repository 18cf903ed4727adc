// The speakers the back end lists, their channels (which zone each plays
// for, at which volume) and the speakers attached to each zone.
import { BackendService, type BackendChannelData, type DeviceInfo } from "../services/backend-service";
import { createPersistedStore } from "./create-store";

export const SPEAKER_STORE_KEY = "speaker-store";

export interface Speaker {
  device: DeviceInfo;
  volume: number;
}

export interface Channel {
  index: number;
  volume: number;
  enabled: boolean;
  zoneId?: string;
}

export interface ConnectedSpeaker {
  speakerId: string;
  initialised: boolean;
}

export function newChannel(index: number): Channel {
  return { index, volume: 1.0, enabled: false };
}

export interface SpeakerStoreState {
  defaultSpeakerId: string;
  defaultSpeaker?: Speaker;
  speakers: Record<string, Speaker>;
  channels: Record<string, Channel[]>;
  connectedSpeakers: Record<string, ConnectedSpeaker[]>;
  loadSpeakers(): Promise<void>;
  updateChannelFromBackendEvent(speakerId: string, zoneId: string, channelData: BackendChannelData[]): void;
  addSpeaker(speakerId: string, speaker: Speaker): void;
  setChannels(speakerId: string, channels: Channel[]): void;
  updateChannel(speakerId: string, index: number, change: Partial<Pick<Channel, "volume" | "enabled" | "zoneId">>): void;
  setSpeakerVolume(speakerId: string, volume: number): void;
  bulkSetChannelVolume(speakerId: string, indexes: number[], volume: number): void;
  getAllSpeakers(): Record<string, Speaker>;
  getAllChannels(): Record<string, Channel[]>;
  getAllConnectedSpeakers(): Record<string, ConnectedSpeaker[]>;
  getSpeaker(speakerId: string): Speaker | undefined;
  getChannels(speakerId: string): Channel[] | undefined;
  getChannel(speakerId: string, index: number): Channel | undefined;
  getConnectedSpeakers(zoneId: string): ConnectedSpeaker[] | undefined;
  getConnectedSpeaker(zoneId: string, speakerId: string): ConnectedSpeaker | undefined;
  resetSpeakers(): void;
  resetChannels(): void;
  addConnectedSpeaker(zoneId: string, speakerId: string): void;
  removeConnectedSpeaker(zoneId: string, speakerId: string): void;
}

/**
 * A channel event's effect on one speaker's channels: a channel of the
 * event's zone, or a free one the event enables, takes the event's state;
 * channels held by other zones and free channels left disabled stay.
 */
export function applyChannelEvent(channels: Channel[], zoneId: string, data: BackendChannelData[]): Channel[] {
  return channels.map((channel) => {
    const entry = data[channel.index];
    if (!entry) return channel;
    const ours = channel.zoneId === zoneId;
    const free = channel.zoneId === undefined && !channel.enabled;
    if (!ours && !(free && entry.enabled)) return channel;
    const next: Channel = { index: channel.index, volume: entry.volume, enabled: entry.enabled };
    if (entry.enabled) next.zoneId = zoneId;
    return next;
  });
}

export function makeSpeakerStore() {
  return createPersistedStore<SpeakerStoreState>(
    (set, get) => {
      const setChannelList = (speakerId: string, change: (channels: Channel[]) => Channel[]) =>
        set((state) => {
          const channels = state.channels[speakerId];
          return channels ? { channels: { ...state.channels, [speakerId]: change(channels) } } : {};
        });
      return {
        defaultSpeakerId: "",
        defaultSpeaker: undefined,
        speakers: {},
        channels: {},
        connectedSpeakers: {},
        loadSpeakers: async () => {
          try {
            const listed = await BackendService.getSpeakers();
            const fallback = await BackendService.getDefaultSpeaker();
            const { speakers: stored, channels: storedChannels, defaultSpeaker } = get();
            const speakers: Record<string, Speaker> = {};
            const channels: Record<string, Channel[]> = {};
            for (const { device, volume } of listed) {
              const old = storedChannels[device.id] ?? [];
              channels[device.id] = Array.from({ length: device.channels }, (_, i) =>
                old[i] ? { ...old[i] } : newChannel(i),
              );
              speakers[device.id] = { device, volume: stored[device.id]?.volume ?? volume };
            }
            const { id, host_id, device_name, channels: count } = fallback.device;
            set({
              defaultSpeakerId: id,
              defaultSpeaker: defaultSpeaker ?? { device: { id, host_id, device_name, channels: count }, volume: fallback.volume },
              speakers,
              channels,
            });
          } catch (error) {
            console.error("Failed to load speakers:", error);
          }
        },
        updateChannelFromBackendEvent: (speakerId, zoneId, channelData) =>
          setChannelList(speakerId, (channels) =>
            channels.length === 0 ? channels : applyChannelEvent(channels, zoneId, channelData),
          ),
        addSpeaker: (speakerId, speaker) => set((state) => ({ speakers: { ...state.speakers, [speakerId]: speaker } })),
        setChannels: (speakerId, channels) => set((state) => ({ channels: { ...state.channels, [speakerId]: channels } })),
        updateChannel: (speakerId, index, change) =>
          setChannelList(speakerId, (channels) =>
            channels.map((channel) => {
              if (channel.index !== index) return channel;
              const next = { ...channel, ...change };
              if ("zoneId" in change && change.zoneId === undefined) delete next.zoneId;
              return next;
            }),
          ),
        setSpeakerVolume: (speakerId, volume) =>
          set((state) => {
            const speaker = state.speakers[speakerId];
            return speaker ? { speakers: { ...state.speakers, [speakerId]: { ...speaker, volume } } } : {};
          }),
        bulkSetChannelVolume: (speakerId, indexes, volume) =>
          setChannelList(speakerId, (channels) =>
            channels.map((channel) => (indexes.includes(channel.index) ? { ...channel, volume } : channel)),
          ),
        getAllSpeakers: () => get().speakers,
        getAllChannels: () => get().channels,
        getAllConnectedSpeakers: () => get().connectedSpeakers,
        getSpeaker: (speakerId) => get().speakers[speakerId],
        getChannels: (speakerId) => get().channels[speakerId],
        getChannel: (speakerId, index) => get().channels[speakerId]?.find((c) => c.index === index),
        getConnectedSpeakers: (zoneId) => get().connectedSpeakers[zoneId],
        getConnectedSpeaker: (zoneId, speakerId) => get().connectedSpeakers[zoneId]?.find((s) => s.speakerId === speakerId),
        resetSpeakers: () =>
          set((state) => ({
            connectedSpeakers: Object.fromEntries(
              Object.entries(state.connectedSpeakers).map(([zoneId, list]) => [
                zoneId,
                list.map((s) => ({ ...s, initialised: false })),
              ]),
            ),
          })),
        resetChannels: () =>
          set((state) => ({
            channels: Object.fromEntries(
              Object.entries(state.channels).map(([speakerId, list]) => [
                speakerId,
                list.map(({ index, volume }) => ({ index, volume, enabled: false })),
              ]),
            ),
          })),
        addConnectedSpeaker: (zoneId, speakerId) =>
          set((state) => ({
            connectedSpeakers: {
              ...state.connectedSpeakers,
              [zoneId]: [
                ...(state.connectedSpeakers[zoneId] ?? []).filter((s) => s.speakerId !== speakerId),
                { speakerId, initialised: true },
              ],
            },
          })),
        removeConnectedSpeaker: (zoneId, speakerId) =>
          set((state) => ({
            connectedSpeakers: {
              ...state.connectedSpeakers,
              [zoneId]: (state.connectedSpeakers[zoneId] ?? []).filter((s) => s.speakerId !== speakerId),
            },
          })),
      };
    },
    { name: SPEAKER_STORE_KEY },
  );
}

export const useConnectedSpeakerStore = makeSpeakerStore();

/** A channel event for the zone player bridge, outside the screens. */
export function updateChannelFromBackendEvent(speakerId: string, zoneId: string, channelData: BackendChannelData[]): void {
  useConnectedSpeakerStore.getState().updateChannelFromBackendEvent(speakerId, zoneId, channelData);
}
