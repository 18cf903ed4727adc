// The listening reports of the zone's active device: a song started, a
// quarter, half and three quarters of it listened to, it ended, a playlist
// played. Each goes out once per song load (the playlist once per playlist),
// buffered, so reports made while the connection is down are sent after it.
import { MessageType, SongEndType, SongProgress } from "./enums";
import type { PlayerSyncEvent } from "./player";

/** What a report sender needs of its zone client. */
export interface ReportingDevice {
  isActive(): boolean;
  /** The id of the zone's context (playlist), or "" without one. */
  contextId(): string | undefined;
  /** Sends a buffered message of this type with this payload. */
  send(type: MessageType, payload: object): void;
}

const THRESHOLDS: [number, SongProgress][] = [
  [75, SongProgress.LISTENED_75],
  [50, SongProgress.LISTENED_50],
  [25, SongProgress.LISTENED_25],
];

export class ListeningReports {
  private readonly sentProgress = new Set<SongProgress>();
  private sentEnd = false;
  private startedSongId = "";
  private playedPlaylistId = "";

  constructor(private readonly device: ReportingDevice) {}

  /** A new song was loaded: its reports may go out again. */
  songLoaded(): void {
    this.sentProgress.clear();
    this.sentEnd = false;
    this.startedSongId = "";
  }

  /** The highest threshold passed and not yet reported, one per time update. */
  progress(event: PlayerSyncEvent): void {
    // Without a song length there is no percentage to report.
    if (!event.duration || event.duration <= 0) return;
    const percentage = Math.floor((Math.max(0, event.positionMs ?? 0) / event.duration) * 100);
    const threshold = THRESHOLDS.find(([at, kind]) => percentage >= at && !this.sentProgress.has(kind))?.[1];
    if (threshold === undefined) return;
    this.sentProgress.add(threshold);
    this.device.send(MessageType.SONG_PROGRESS, {
      songProgress: {
        event: threshold,
        playlistId: this.playlistId(),
        songId: event.songId,
        playRequestId: event.playRequestId,
      },
    });
  }

  started(event: PlayerSyncEvent): void {
    if (!this.device.isActive() || !event.songId || event.songId === this.startedSongId) return;
    this.startedSongId = event.songId;
    this.device.send(MessageType.SONG_STARTED, {
      songStart: { playlistId: this.playlistId(), songId: event.songId, playRequestId: event.playRequestId },
    });
  }

  ended(event: PlayerSyncEvent): void {
    if (!this.device.isActive() || this.sentEnd) return;
    this.sentEnd = true;
    this.device.send(MessageType.SONG_ENDED, {
      songEnd: {
        playlistId: this.playlistId(),
        songId: event.songId,
        playRequestId: event.playRequestId,
        listenedDuration: event.duration,
        songEndType: SongEndType.END,
      },
    });
  }

  playlistPlayed(): void {
    const id = this.device.contextId();
    if (!this.device.isActive() || !id || id === this.playedPlaylistId) return;
    this.playedPlaylistId = id;
    this.device.send(MessageType.PLAYLIST_PLAYED, { playlistId: id });
  }

  private playlistId(): string {
    return this.device.contextId() ?? "";
  }
}
