// The page's side of the back end: the 22 command names, one operation per
// command that builds its params, the records that cross, and the player and
// media-control events the page listens to.
import type { PlayStatus, User } from "../../sdk";
import { invoke, listen, type HostEvent, type UnlistenFn } from "./host";

type ValueOf<T> = T[keyof T];

export const BackendCommand = {
  GET_SPEAKERS: "get_speakers",
  GET_DEFAULT_SPEAKER: "get_default_speaker",
  INIT_PLAYER: "init_player",
  ENABLE_CHANNEL: "enable_channel",
  DISABLE_CHANNEL: "disable_channel",
  LOAD_SONG: "load",
  PLAY_SONG: "play",
  SEEK_TRACK: "seek",
  PAUSE_SONG: "pause",
  STOP_SONG: "stop",
  SET_VOLUME: "set_volume",
  GET_VOLUME: "get_volume",
  SET_CHANNEL_VOLUME: "set_channel_volume",
  CLEAR_STORAGE: "clear_storage",
  GET_STORAGE_USAGE: "get_storage_usage",
  DOWNLOAD_SONGS: "download_songs",
  DELETE_SONGS: "delete_songs",
  CLEAR_ZONE_PLAYERS: "clear_zone_players",
  SET_SENTRY_USER: "set_sentry_user",
  SET_NOW_PLAYING_METADATA: "set_now_playing_metadata",
  SET_NOW_PLAYING_VOLUME: "set_now_playing_volume",
  SET_NOW_PLAYING_PLAYBACK_STATUS: "set_now_playing_playback_status",
} as const;
export type BackendCommand = ValueOf<typeof BackendCommand>;

export const BackendEvents = {
  PLAY_REQUEST_ID_CHANGED: "PLAY_REQUEST_ID_CHANGED",
  STOPPED: "STOPPED",
  LOADING: "LOADING",
  PLAYING: "PLAYING",
  PAUSED: "PAUSED",
  SEEKED: "SEEKED",
  SONG_ENDED: "SONG_ENDED",
  LOAD_FAILED: "LOAD_FAILED",
  TIME_UPDATE: "TIME_UPDATE",
  CHANNEL_VOLUMES_CHANGED: "CHANNEL_VOLUMES_CHANGED",
} as const;
export type BackendEvents = ValueOf<typeof BackendEvents>;

export const OSMediaControlEvents = {
  OS_MEDIA_CONTROLS_PLAY: "os-media-controls-play",
  OS_MEDIA_CONTROLS_PAUSE: "os-media-controls-pause",
  OS_MEDIA_CONTROLS_TOGGLE_PLAY_PAUSE: "os-media-controls-toggle-play-pause",
  OS_MEDIA_CONTROLS_NEXT: "os-media-controls-next",
  OS_MEDIA_CONTROLS_PREVIOUS: "os-media-controls-previous",
  OS_MEDIA_CONTROLS_STOP: "os-media-controls-stop",
  OS_MEDIA_CONTROLS_SEEK_POSITION: "os-media-controls-seek-position",
  OS_MEDIA_CONTROLS_SEEK_FORWARD: "os-media-controls-seek-forward",
  OS_MEDIA_CONTROLS_SEEK_BACKWARD: "os-media-controls-seek-backward",
  OS_MEDIA_CONTROLS_SET_VOLUME: "os-media-controls-set-volume",
} as const;
export type OSMediaControlEvents = ValueOf<typeof OSMediaControlEvents>;

/** The back end's device record; the page reads id, host_id, device_name and channels. */
export interface DeviceInfo {
  id: string;
  host_id: string;
  device_name: string;
  channels: number;
  cadro_device_index?: number;
  cadro_device_name?: string;
  [extra: string]: unknown;
}

export interface RawSpeaker {
  device: DeviceInfo;
  volume: number;
}

export interface SongDownloadData {
  id: string;
  signedUrl?: string;
  duration?: number;
}

export interface PlaylistData {
  id: string;
}

export interface NowPlayingMetadata {
  title?: string;
  artist?: string;
  album?: string;
  artwork?: string;
  duration?: number;
}

export interface NowPlayingPlaybackStatus {
  play_status?: PlayStatus;
  position_ms?: number;
}

export interface NowPlayingVolume {
  volume: number;
}

export interface BackendChannelData {
  volume: number;
  enabled: boolean;
}

export interface MultiChannelPlayerEvent {
  playerId: string;
  deviceId: string;
  channelData: BackendChannelData[] | null;
  songId: string;
  playRequestId: number;
  eventType: string;
  positionMs: number;
  positionMeasuredAt: number;
  playStatus: PlayStatus | null;
  songDuration: number | null;
}

export interface PlayerEventPayload {
  zone_id: string;
  device_id: string;
  event: MultiChannelPlayerEvent;
}

/** The back end's name of each event's kind, by event name. */
export const EVENT_TYPE_NAMES: Readonly<Record<BackendEvents, string>> = {
  PLAY_REQUEST_ID_CHANGED: "PlayRequestIdChanged",
  STOPPED: "Stopped",
  LOADING: "Loading",
  PLAYING: "Playing",
  PAUSED: "Paused",
  SEEKED: "Seeked",
  SONG_ENDED: "SongEnded",
  LOAD_FAILED: "LoadFailed",
  TIME_UPDATE: "TimeUpdate",
  CHANNEL_VOLUMES_CHANGED: "ChannelVolumesChanged",
};

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

/**
 * The player event inside a back-end event's payload, or a text saying why it
 * is refused (an unknown kind or a malformed field).
 */
export function readPlayerEvent(name: string, payload: unknown): MultiChannelPlayerEvent | string {
  if (!(name in EVENT_TYPE_NAMES)) return `unknown player event ${name}`;
  const event = isObject(payload) ? payload.event : undefined;
  if (!isObject(event)) return `${name} without an event record`;
  const bad = (field: string) => `${name} with a malformed ${field}`;
  if (typeof event.playerId !== "string") return bad("playerId");
  if (typeof event.deviceId !== "string") return bad("deviceId");
  if (typeof event.songId !== "string") return bad("songId");
  if (!isNumber(event.playRequestId)) return bad("playRequestId");
  if (!isNumber(event.positionMs)) return bad("positionMs");
  if (!isNumber(event.positionMeasuredAt)) return bad("positionMeasuredAt");
  if (event.songDuration !== null && event.songDuration !== undefined && !isNumber(event.songDuration)) {
    return bad("songDuration");
  }
  if (event.playStatus !== null && event.playStatus !== undefined && ![1, 2, 3, 4].includes(event.playStatus as number)) {
    return bad("playStatus");
  }
  const channels = event.channelData;
  if (channels !== null && channels !== undefined) {
    if (!Array.isArray(channels) || !channels.every((c) => isObject(c) && isNumber(c.volume) && typeof c.enabled === "boolean")) {
      return bad("channelData");
    }
  }
  if (typeof event.eventType === "string" && !Object.values(EVENT_TYPE_NAMES).includes(event.eventType)) {
    return `unknown player event type ${event.eventType}`;
  }
  return event as unknown as MultiChannelPlayerEvent;
}

/**
 * Subscribes to one player event name; a payload that is not a player event
 * is dropped with one console warning.
 */
export function listenPlayerEvent(
  name: BackendEvents,
  handler: (event: MultiChannelPlayerEvent) => void,
): Promise<UnlistenFn> {
  return listen<unknown>(name, (hostEvent: HostEvent<unknown>) => {
    const event = readPlayerEvent(name, hostEvent.payload);
    if (typeof event === "string") {
      console.warn(`Dropped a back-end event: ${event}`);
      return;
    }
    handler(event);
  });
}

const floor = (value: number) => Math.max(0, Math.floor(value));

/** One operation per command. Answers are the host's, unchanged, but for setChannelVolume's logging. */
export const BackendService = {
  getSpeakers: () => invoke<RawSpeaker[]>(BackendCommand.GET_SPEAKERS),
  getDefaultSpeaker: () => invoke<RawSpeaker>(BackendCommand.GET_DEFAULT_SPEAKER),
  clearZonePlayers: () => invoke<void>(BackendCommand.CLEAR_ZONE_PLAYERS),
  initPlayer: (zoneId: string, speakerId: string, channels: number[], isAdvancedMode: boolean) =>
    invoke<void>(BackendCommand.INIT_PLAYER, { params: { zoneId, deviceId: speakerId, channels, isAdvancedMode } }),
  enableChannel: (zoneId: string, speakerId: string, channel: number) =>
    invoke<void>(BackendCommand.ENABLE_CHANNEL, { params: { zoneId, deviceId: speakerId, channel } }),
  disableChannel: (zoneId: string, speakerId: string, channel: number) =>
    invoke<void>(BackendCommand.DISABLE_CHANNEL, { params: { zoneId, deviceId: speakerId, channel } }),
  load: (
    zoneId: string,
    speakerId: string,
    songId: string,
    songSignedUrl: string | undefined,
    songDuration: number | undefined,
    positionMs: number,
    autoplay: boolean,
  ) => {
    const params: Record<string, unknown> = { zoneId, deviceId: speakerId, songId };
    if (songSignedUrl !== undefined) params.songSignedUrl = songSignedUrl;
    if (songDuration !== undefined && songDuration !== null) params.songDuration = floor(songDuration);
    params.positionMs = floor(positionMs);
    params.autoplay = autoplay;
    return invoke<void>(BackendCommand.LOAD_SONG, { params });
  },
  play: (zoneId: string, speakerId: string) =>
    invoke<void>(BackendCommand.PLAY_SONG, { params: { zoneId, deviceId: speakerId } }),
  seek: (zoneId: string, speakerId: string, positionMs: number) =>
    invoke<void>(BackendCommand.SEEK_TRACK, { params: { zoneId, deviceId: speakerId, positionMs: floor(positionMs) } }),
  pause: (zoneId: string, speakerId: string) =>
    invoke<number>(BackendCommand.PAUSE_SONG, { params: { zoneId, deviceId: speakerId } }),
  stop: (zoneId: string, speakerId: string) =>
    invoke<void>(BackendCommand.STOP_SONG, { params: { zoneId, deviceId: speakerId } }),
  setChannelVolume: async (zoneId: string, speakerId: string, channel: number, volume: number) => {
    try {
      return await invoke<void>(BackendCommand.SET_CHANNEL_VOLUME, {
        params: { zoneId, channel, deviceId: speakerId, volume },
      });
    } catch (error) {
      console.error("BackendService: Failed to set channel volume:", error);
      throw error;
    }
  },
  setZoneVolume: (zoneId: string, speakerId: string, volume: number) =>
    invoke<void>(BackendCommand.SET_VOLUME, { params: { zoneId, deviceId: speakerId, volume } }),
  getVolume: (zoneId: string, speakerId: string) =>
    invoke<number>(BackendCommand.GET_VOLUME, { params: { zoneId, deviceId: speakerId } }),
  downloadSongs: (songs: SongDownloadData[], playlist: PlaylistData) =>
    invoke<void>(BackendCommand.DOWNLOAD_SONGS, { params: { playlist, songs } }),
  deleteSongs: (songs: { id: string }[], playlist: PlaylistData, isPartialDeletion: boolean) =>
    invoke<void>(BackendCommand.DELETE_SONGS, {
      params: { playlist, songs: songs.map(({ id }) => ({ id })), isPartialDeletion },
    }),
  setSentryUser: (user: Pick<User, "id" | "email" | "accountId">) =>
    invoke<void>(BackendCommand.SET_SENTRY_USER, {
      params: { id: user.id, email: user.email, accountId: user.accountId },
    }),
  setNowPlayingMetadata: (metadata: NowPlayingMetadata) =>
    invoke<void>(BackendCommand.SET_NOW_PLAYING_METADATA, { params: { metadata } }),
  setNowPlayingVolume: (volume: number) => invoke<void>(BackendCommand.SET_NOW_PLAYING_VOLUME, { params: { volume } }),
  setNowPlayingPlaybackStatus: (status: NowPlayingPlaybackStatus) =>
    invoke<void>(BackendCommand.SET_NOW_PLAYING_PLAYBACK_STATUS, { params: { status } }),
};
