// Vocabulary of zone synchronisation. Numeric enumerations travel as their
// numbers, the text ones as their texts; gaps in the numbering are deliberate.

type ValueOf<T> = T[keyof T];

export const PlayStatus = { STOPPED: 1, PLAYING: 2, PAUSED: 3, LOADING: 4 } as const;
export type PlayStatus = ValueOf<typeof PlayStatus>;

export const RepeatMode = { OFF: 1, QUEUE: 2, SONG: 3 } as const;
export type RepeatMode = ValueOf<typeof RepeatMode>;

export const ShuffleMode = { OFF: 1, ON: 2 } as const;
export type ShuffleMode = ValueOf<typeof ShuffleMode>;

export const ContextType = { PLAYLIST: 1, FAVOURITES: 2 } as const;
export type ContextType = ValueOf<typeof ContextType>;

export const DeviceType = { BROWSER: 1, PWA: 2, NATIVE: 3 } as const;
export type DeviceType = ValueOf<typeof DeviceType>;

export const QueueItemType = { SONG: 1 } as const;
export type QueueItemType = ValueOf<typeof QueueItemType>;

/** Commands of the zone client's command queue. `ACTIVATE` is never queued. */
export const CommandType = {
  ACTIVATE: 1,
  INIT: 2,
  PLAY: 3,
  PAUSE: 4,
  PREVIOUS: 5,
  NEXT: 6,
  SET_VOLUME: 9,
  REPEAT: 10,
  SHUFFLE: 11,
  SEEK: 12,
  UPDATE_QUEUE: 13,
} as const;
export type CommandType = ValueOf<typeof CommandType>;

export const PlayerEventType = {
  PLAY_REQUEST_ID_CHANGED: 1,
  STOPPED: 2,
  LOADING: 3,
  PLAYING: 4,
  PAUSED: 5,
  SEEKED: 6,
  SONG_ENDED: 7,
  LOAD_FAILED: 8,
  TIME_UPDATE: 9,
  CAN_PRELOAD: 10,
  PRELOAD_FAILED: 11,
} as const;
export type PlayerEventType = ValueOf<typeof PlayerEventType>;

/** What the listener did, reported to the web API as a song action. */
export const SongAction = { PLAY: 1, PAUSE: 2, NEXT: 3, REPEAT: 4, PREVIOUS: 5, SEEK: 6 } as const;
export type SongAction = ValueOf<typeof SongAction>;

export const SongEndType = { END: "END", PARTIAL: "PARTIAL" } as const;
export type SongEndType = ValueOf<typeof SongEndType>;

export const SongProgress = {
  LISTENED_25: "song.listened_25",
  LISTENED_50: "song.listened_50",
  LISTENED_75: "song.listened_75",
} as const;
export type SongProgress = ValueOf<typeof SongProgress>;

export const PreloadFailReasons = {
  CANT_PLAY_FORMAT: "CANT_PLAY_FORMAT",
  NETWORK_ERROR: "NETWORK_ERROR",
  UNKNOWN: "UNKNOWN",
  FILE_NOT_FOUND: "FILE_NOT_FOUND",
} as const;
export type PreloadFailReasons = ValueOf<typeof PreloadFailReasons>;

/** A preload that failed for one of these reasons is not tried again. */
export const NON_RETRYABLE_PRELOAD_FAIL_REASONS: readonly PreloadFailReasons[] = [
  PreloadFailReasons.CANT_PLAY_FORMAT,
  PreloadFailReasons.FILE_NOT_FOUND,
];

/** Each text is both the name of a message and the value of its `type` field. */
export const MessageType = {
  ACK: "ack",
  HELLO: "connection:hello",
  GOODBYE: "connection:goodbye",
  SONG_STARTED: "song:started",
  SONG_PROGRESS: "song:progress",
  SONG_ENDED: "song:ended",
  PLAYLIST_PLAYED: "playlist:played",
  ACTIVATE: "device:activate",
  SYNC_DEVICES: "device:sync",
  INIT: "queue:init",
  NOTIFY: "connection:notify",
  UPDATE_QUEUE: "queue:update",
  PLAY: "queue:play",
  PAUSE: "queue:pause",
  SEEK: "queue:seek",
  PREVIOUS: "queue:previous",
  NEXT: "queue:next",
  REPEAT: "queue:repeat",
  SHUFFLE: "queue:shuffle",
  SYNC: "queue:sync",
  VOLUME_UP: "volume:up",
  VOLUME_DOWN: "volume:down",
  SET_VOLUME: "volume:set-volume",
  DEACTIVATE: "device:deactivate",
  ERROR: "error",
} as const;
export type MessageType = ValueOf<typeof MessageType>;

// Service vocabulary shared with the web API's song and user records.

export const AudioVersionFormat = { MP3: 1, HLS: 2 } as const;
export type AudioVersionFormat = ValueOf<typeof AudioVersionFormat>;

export const AudioVersionQuality = {
  VERY_HIGH: 1,
  HIGH: 2,
  NORMAL: 3,
  LOW: 4,
  ADAPTIVE: 5,
  LEGACY: 6,
} as const;
export type AudioVersionQuality = ValueOf<typeof AudioVersionQuality>;

export const AudioVersionTrimType = { TRIMMED: 1, UNTRIMMED: 2 } as const;
export type AudioVersionTrimType = ValueOf<typeof AudioVersionTrimType>;

export const DesiredUse = {
  BACKGROUND_MUSIC: 1,
  THERAPEUTIC_CUSTOMIZATION: 2,
  GUEST_PERSONALIZATION: 3,
  BRAND_DIFFERENTIATION: 4,
} as const;
export type DesiredUse = ValueOf<typeof DesiredUse>;

export const DESIRED_USE_LABELS: Readonly<Record<DesiredUse, string>> = {
  1: "Background Music",
  2: "Therapeutic Customization",
  3: "Guest Personalization",
  4: "Brand Differentiation",
};
