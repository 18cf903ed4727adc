import type { PlayerEventType, PreloadFailReasons } from "./enums";

/** An event of the zone's local player, as its listeners receive it. */
export interface PlayerSyncEvent {
  type: PlayerEventType;
  /** The play request the event belongs to. */
  playRequestId: number;
  /** The player's zone; an event without it counts as the listener's zone. */
  zoneId?: string;
  songId?: string;
  positionMs?: number;
  /** Local time at which positionMs was measured. */
  positionMeasuredAt?: number;
  /** The song's length in ms. */
  duration?: number;
  failReason?: PreloadFailReasons;
  /** Song to play instead after a load failure. */
  backupSong?: string;
}

export interface PlayerEventListener {
  onPlayerEvent(event: PlayerSyncEvent): Promise<void>;
}

/** The zone's local player as the zone client drives it. */
export interface Player {
  load(songId: string, positionMs: number, autoplay: boolean): Promise<void>;
  play(): Promise<void>;
  /** Answers the position in ms at which playback stopped. */
  pause(): Promise<number>;
  /** Not waited for: the player reports SEEKED when the seek is done. */
  seek(positionMs: number): void;
  stop(): Promise<void>;
  preload(songId: string): Promise<void>;
  addEventListener(listener: PlayerEventListener): void;
  removeEventListener(listener: PlayerEventListener): void;
}

/** The zone's volume, 0 to 1. */
export interface Mixer {
  setVolume(volume: number): Promise<void>;
  getVolume(): Promise<number>;
}
