// One zone's player over the back end's zone players: playback orders go to
// every speaker attached to the zone, the main speaker's events become the
// zone client's player events, and the zone's player state follows them. On
// a device that is not the zone's active device it only keeps the state.
import {
  PlayerEventType,
  PlayStatus,
  PreloadFailReasons,
  type Mixer,
  type Player,
  type PlayerEventListener,
  type PlayerSyncEvent,
  type Song,
} from "../../sdk";
import { EventEmitter, type EventListener } from "../lib/event-listeners";
import { imageAddress } from "../lib/image-address";
import { Logger } from "../lib/logger";
import {
  BackendEvents,
  BackendService,
  listenPlayerEvent,
  type MultiChannelPlayerEvent,
} from "../services/backend-service";
import { readDownloadsKey, writePlaylistEntry } from "../services/downloads-file";
import { useDeviceStore } from "./device-store";
import { useNetworkStore } from "./network-store";
import { makePlayerStore, type PlayerState } from "./player-store";
import { offlinePlaylists, usePlaylistDownloadStore } from "./playlist-download-store";
import { useQueueStore } from "./queue-store";
import { useSettingsStore } from "./settings-store";
import { updateChannelFromBackendEvent } from "./speaker-store";

export const SONG_LOOKUP_TIMEOUT_MS = 3_000;
export const BACKUP_PLAYLIST = { id: "backup" } as const;
/** How often a backup song's download is looked at in the store of downloads. */
export const BACKUP_POLL_MS = 250;
/** How long the back end may leave a backup download untaken ("invoked") before the page gives it up. */
export const BACKUP_HANDOVER_LIMIT_MS = 5_000;

/** How a backup song's download ended: recorded under "backup", failed, or replaced by a newer choice. */
type BackupOutcome = "recorded" | "failed" | "superseded";

/** What the player needs of the song cache. */
export interface SongSource {
  getSongById(songId: string | undefined): Promise<Song | undefined>;
}

export const usePlayerStore = makePlayerStore<ActivePlayer>();

/** Merges into a zone's player state, outside the screens. */
export function setPlayerState(zoneId: string, partial: Partial<PlayerState>): void {
  usePlayerStore.getState().setPlayerState(zoneId, partial);
}

/** The first record of the song among the offline playlists, in the store's order. */
export function findOfflineSong(songId: string): Song | undefined {
  for (const playlist of offlinePlaylists(usePlaylistDownloadStore.getState().playlists)) {
    for (const entry of playlist.song_playlists ?? []) {
      if (entry?.song?.id === songId) return entry.song;
    }
  }
  return undefined;
}

/** The status of the "backup" entry in the store of downloads; none without an entry. */
async function backupStatus(): Promise<unknown> {
  const playlists = await readDownloadsKey<Record<string, unknown>>("playlists");
  const entry = playlists?.[BACKUP_PLAYLIST.id];
  return entry !== null && typeof entry === "object" ? (entry as { status?: unknown }).status : undefined;
}

const EVENT_NAMES = Object.values(BackendEvents);

export class ActivePlayer implements Player, Mixer {
  private speakerIds: string[] = [];
  /** The recorded, playable backup song. */
  private backup: { id: string; song: Song } | undefined;
  /** The backup song asked for last; a download of another one gives way to it. */
  private wantedBackup: string | undefined;
  /**
   * Backup changes of every zone, one at a time: the zones share the pseudo
   * playlist "backup", whose status tells a download's end only while no
   * other runs.
   */
  private static backupChanges: Promise<void> = Promise.resolve();
  private readonly emitter = new EventEmitter<PlayerSyncEvent>();
  private readonly listeners = new Map<PlayerEventListener, EventListener<PlayerSyncEvent>>();
  private readonly subscriptions = new Map<string, () => void>();
  private listenersInitialised = false;
  private readonly logger: Logger;
  readonly mixer: Mixer;

  constructor(
    readonly zoneId: string,
    private readonly songCache: SongSource,
  ) {
    this.logger = new Logger(`Player [${zoneId}]`);
    this.mixer = { setVolume: (volume) => this.setVolume(volume), getVolume: () => this.getVolume() };
  }

  // --- state -----------------------------------------------------------------

  getState(): PlayerState {
    const store = usePlayerStore.getState();
    if (!store.getPlayerState(this.zoneId)) store.setPlayerState(this.zoneId, {});
    return store.getPlayerState(this.zoneId)!;
  }

  get state(): PlayerState {
    return this.getState();
  }

  setState(partial: Partial<PlayerState>): void {
    setPlayerState(this.zoneId, partial);
  }

  /** This program is the zone's active device. */
  isActive(): boolean {
    return !!useDeviceStore.getState().getSelectedDevice(this.zoneId)?.isActive;
  }

  get mainSpeaker(): string | undefined {
    return this.speakerIds[0];
  }

  getSpeakerIds(): readonly string[] {
    return this.speakerIds;
  }

  getCurrentPositionMs(): number {
    const { status, positionMs, positionMeasuredAt } = this.getState();
    if (status === PlayStatus.PLAYING && positionMeasuredAt) return positionMs + (Date.now() - positionMeasuredAt);
    return positionMs;
  }

  // --- life ------------------------------------------------------------------

  async init(): Promise<void> {
    this.logger.debug("Init");
    try {
      await this.setupListeners();
    } catch (error) {
      this.logger.error("Failed to setup listeners", { error });
    }
  }

  async setupListeners(): Promise<void> {
    this.logger.debug("Setup Listeners");
    if (this.listenersInitialised) return;
    this.listenersInitialised = true;
    for (const name of EVENT_NAMES) {
      try {
        this.subscriptions.set(name, await listenPlayerEvent(name, (event) => this.onBackendEvent(name, event)));
      } catch (error) {
        this.logger.error(`Failed to subscribe to event: ${name}`, { error });
      }
    }
  }

  clearListeners(): void {
    this.logger.debug("Clear Listeners");
    for (const [name, unsubscribe] of this.subscriptions) {
      try {
        unsubscribe();
      } catch (error) {
        this.logger.error(`Failed to unsubscribe from event: ${name}`, { error });
      }
    }
    this.subscriptions.clear();
    this.listenersInitialised = false;
  }

  addEventListener(listener: PlayerEventListener): void {
    this.logger.debug("Add Event Listener");
    if (this.listeners.has(listener)) return;
    const wrapper: EventListener<PlayerSyncEvent> = { onEvent: (event) => listener.onPlayerEvent(event) };
    this.listeners.set(listener, wrapper);
    this.emitter.addListener(wrapper);
  }

  removeEventListener(listener: PlayerEventListener): void {
    this.logger.debug("Remove Event Listener");
    const wrapper = this.listeners.get(listener);
    if (!wrapper) return;
    this.emitter.removeListener(wrapper);
    this.listeners.delete(listener);
  }

  // --- speakers --------------------------------------------------------------

  async connectNewSpeaker(speakerId: string): Promise<void> {
    this.logger.debug("Connect New Speaker", { speakerId });
    if (this.speakerIds.includes(speakerId)) return;
    this.speakerIds.push(speakerId);
    const state = this.getState();
    if (state.songId && this.isActive()) {
      const autoplay = state.status === PlayStatus.PLAYING || state.status === PlayStatus.LOADING;
      await this.load(state.songId, this.getCurrentPositionMs(), autoplay, [speakerId]);
    }
  }

  async removeSpeaker(speakerId: string): Promise<void> {
    this.logger.debug("Remove Speaker", { speakerId });
    this.speakerIds = this.speakerIds.filter((id) => id !== speakerId);
  }

  async clearSpeakers(): Promise<void> {
    this.logger.debug("Clear Speakers");
    this.speakerIds = [];
  }

  // --- playback --------------------------------------------------------------

  /** The song's record: the backup song's, the cache's within 3 s online, or an offline playlist's. */
  private async lookup(songId: string): Promise<Song> {
    if (this.backup && this.backup.id === songId) return this.backup.song;
    if (useNetworkStore.getState().isOnline) {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const timeout = new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error("Timeout fetching song")), SONG_LOOKUP_TIMEOUT_MS);
      });
      const fetching = this.songCache.getSongById(songId);
      // A slower fetch goes on and fills the cache; its failure is nobody's.
      fetching.catch(() => undefined);
      try {
        const song = await Promise.race([fetching, timeout]);
        if (!song) throw new Error("Unknown error fetching song");
        return song;
      } finally {
        clearTimeout(timer);
      }
    }
    const song = findOfflineSong(songId);
    if (!song) throw new Error("Unknown error fetching song");
    return song;
  }

  async load(songId: string, positionMs: number, autoplay: boolean, partialSpeakerIds?: string[]): Promise<void> {
    this.logger.debug("New Load Request", { songId, positionMs, autoplay, partialSpeakerIds });
    let song: Song | undefined;
    try {
      song = await this.lookup(songId);
    } catch (error) {
      this.logger.error("Error fetching song", { error });
    }
    const durationInSeconds = song?.durationInSeconds;
    if (!this.isActive()) {
      this.setState({ positionMs, songId, song, status: PlayStatus.LOADING, durationInSeconds });
      this.seek(positionMs);
      if (autoplay) await this.play();
      else await this.pause();
      return;
    }
    this.setState({ song, durationInSeconds, songId, positionMs });
    const targets = partialSpeakerIds
      ? this.speakerIds.filter((id) => partialSpeakerIds.includes(id))
      : [...this.speakerIds];
    const { volume, playRequestId } = this.getState();
    for (const speakerId of targets) {
      BackendService.load(this.zoneId, speakerId, songId, song?.audio?.filePath, durationInSeconds, positionMs, autoplay).then(
        // The new song takes the zone volume once it is on the zone player.
        () => BackendService.setZoneVolume(this.zoneId, speakerId, volume).catch(() => undefined),
        (error) => {
          this.logger.error("Failed to issue load command", { error });
          this.emitter.emit(this.loadFailed(playRequestId ?? 0));
        },
      );
    }
  }

  private loadFailed(playRequestId: number): PlayerSyncEvent {
    const event: PlayerSyncEvent = {
      type: PlayerEventType.LOAD_FAILED,
      playRequestId,
      failReason: PreloadFailReasons.UNKNOWN,
      zoneId: this.zoneId,
    };
    if (this.backup) event.backupSong = this.backup.id;
    return event;
  }

  /** One command per speaker, in order, none awaited; a rejection is only logged. */
  private toEverySpeaker(send: (speakerId: string) => Promise<unknown>, failure: string): void {
    for (const speakerId of this.speakerIds) {
      send(speakerId).catch((error) => this.logger.error(`${failure}${speakerId}`, { error }));
    }
  }

  async play(): Promise<void> {
    this.logger.debug("Play Request");
    if (!this.isActive()) {
      this.setState({ status: PlayStatus.PLAYING });
      return;
    }
    this.toEverySpeaker((id) => BackendService.play(this.zoneId, id), "Failed to issue play command for ");
  }

  async pause(): Promise<number> {
    this.logger.debug("Pause Request");
    if (!this.isActive()) {
      this.setState({ status: PlayStatus.PAUSED });
      return this.getState().positionMs;
    }
    if (this.speakerIds.length === 0) return 0;
    const [first, ...rest] = this.speakerIds;
    const answer = BackendService.pause(this.zoneId, first);
    for (const speakerId of rest) {
      BackendService.pause(this.zoneId, speakerId).catch((error) =>
        this.logger.error(`Failed to issue pause command for ${speakerId}`, { error }),
      );
    }
    return answer;
  }

  seek(positionMs: number): void {
    this.logger.debug("Seek Request", { positionMs });
    if (!this.isActive()) {
      this.setState({ positionMs });
      return;
    }
    this.toEverySpeaker((id) => BackendService.seek(this.zoneId, id, positionMs), "Failed to issue seek command for ");
  }

  async stop(): Promise<void> {
    this.logger.debug("Stop Request");
    if (!this.isActive()) {
      this.setState({ songId: undefined, positionMs: 0, positionMeasuredAt: Date.now(), status: PlayStatus.STOPPED });
      return;
    }
    this.toEverySpeaker((id) => BackendService.stop(this.zoneId, id), "Failed to issue stop command for ");
  }

  async preload(): Promise<void> {}

  async setVolume(volume: number): Promise<void> {
    this.setState({ volume });
    if (!this.isActive()) return;
    this.toEverySpeaker((id) => BackendService.setZoneVolume(this.zoneId, id, volume), "Failed to set volume for ");
    await this.updateNowPlayingVolume();
  }

  async getVolume(): Promise<number> {
    if (!this.isActive()) return this.getState().volume;
    const main = this.mainSpeaker;
    if (!main) return 1;
    return BackendService.getVolume(this.zoneId, main);
  }

  // --- backup song -----------------------------------------------------------

  getBackupSongId(): string | undefined {
    return this.backup?.id;
  }

  /**
   * Downloads the zone's backup song; once the back end has recorded it, it
   * becomes the backup song and the previous one's file is deleted. Until
   * then the previous one stays the backup song, and it stays for good when
   * the new download fails. A newer choice made meanwhile wins: the download
   * under way is cancelled (its song removed from "backup") and the newer one
   * follows. Changes (of every zone) run one at a time; this resolves when
   * its own is over.
   */
  async setBackupSong(songId: string): Promise<void> {
    this.logger.debug("Set Backup Song", { songId });
    const current = this.wantedBackup ?? this.backup?.id;
    if (current === songId) return;
    if (this.backup?.id === songId) {
      // Back to the recorded one: the download under way gives way.
      this.wantedBackup = songId;
      return;
    }
    const song = useNetworkStore.getState().isOnline ? await this.songCache.getSongById(songId) : findOfflineSong(songId);
    if (!song) throw new Error("Backup Song could not be fetched");
    this.wantedBackup = songId;
    const change = ActivePlayer.backupChanges.then(() => this.replaceBackup(songId, song));
    ActivePlayer.backupChanges = change.catch(() => undefined);
    await change;
  }

  private async replaceBackup(songId: string, song: Song): Promise<void> {
    if (this.wantedBackup !== songId) return;
    try {
      // A status the back end moves on, so the poll below never reads an earlier download's end.
      await writePlaylistEntry(BACKUP_PLAYLIST.id, { status: "invoked" });
      await BackendService.downloadSongs(
        [{ id: songId, signedUrl: song.audio?.filePath, duration: song.durationInSeconds }],
        BACKUP_PLAYLIST,
      );
    } catch (error) {
      this.logger.error("Failed to download backup song", { error });
      this.backupFailed(songId);
      return;
    }
    const outcome = await this.backupOutcome(songId);
    if (outcome === "failed") {
      this.logger.error("Failed to download backup song", { songId });
      this.backupFailed(songId);
      return;
    }
    if (outcome === "superseded") {
      // Its download ends soon once cancelled; the next one starts after
      // that, so that no end of this one is taken for the next one's.
      await this.removeBackupFile(songId);
      await this.backupDownloadEnded();
      return;
    }
    const previous = this.backup?.id;
    this.backup = { id: songId, song };
    if (previous !== undefined && previous !== songId) await this.removeBackupFile(previous);
  }

  /** The previous backup song stays; asking for the failed one again tries again. */
  private backupFailed(songId: string): void {
    if (this.wantedBackup === songId) this.wantedBackup = undefined;
  }

  /**
   * Follows the store of downloads until the song is recorded under
   * "backup", its download failed (the back end removes the entry of a
   * failed download; one still "invoked" after the hand-over limit was never
   * taken), or a newer choice came.
   */
  private async backupOutcome(songId: string): Promise<BackupOutcome> {
    let waited = 0;
    for (;;) {
      if (this.wantedBackup !== songId) return "superseded";
      try {
        const [songs, status] = await Promise.all([readDownloadsKey<Record<string, unknown>>("songs"), backupStatus()]);
        const held = songs?.[songId];
        if (Array.isArray(held) && held.includes(BACKUP_PLAYLIST.id)) return "recorded";
        if (status === undefined || (status === "invoked" && waited >= BACKUP_HANDOVER_LIMIT_MS)) return "failed";
      } catch (error) {
        this.logger.error("Could not read the backup song's download", { error });
      }
      await new Promise((resolve) => setTimeout(resolve, BACKUP_POLL_MS));
      waited += BACKUP_POLL_MS;
    }
  }

  /** Until no backup download runs ("backup" neither "invoked" nor "loading"). */
  private async backupDownloadEnded(): Promise<void> {
    for (;;) {
      try {
        const status = await backupStatus();
        if (status !== "invoked" && status !== "loading") return;
      } catch (error) {
        this.logger.error("Could not read the backup song's download", { error });
      }
      await new Promise((resolve) => setTimeout(resolve, BACKUP_POLL_MS));
    }
  }

  /**
   * Removes one song from "backup" (a partial deletion: other backup songs,
   * and their downloads under way, stay); a download of it still running is
   * cancelled by the back end.
   */
  private async removeBackupFile(songId: string): Promise<void> {
    try {
      await BackendService.deleteSongs([{ id: songId }], BACKUP_PLAYLIST, true);
    } catch (error) {
      this.logger.error("Failed to delete backup song", { error });
    }
  }

  // --- events ----------------------------------------------------------------

  /** Translates one back-end event of this zone's main speaker (channel events: of any of its speakers). */
  onBackendEvent(name: BackendEvents, event: MultiChannelPlayerEvent): void {
    this.logger.debug("Received Player Event", { name, event });
    if (event.playerId !== this.zoneId) return;
    if (name === BackendEvents.CHANNEL_VOLUMES_CHANGED) {
      if (event.channelData) updateChannelFromBackendEvent(event.deviceId, this.zoneId, event.channelData);
      return;
    }
    if (event.deviceId !== this.mainSpeaker) return;
    const { playRequestId, positionMs, positionMeasuredAt, songId } = event;
    const zoneId = event.playerId;
    const emit = (fields: PlayerSyncEvent) => this.emitter.emit(fields);
    switch (name) {
      case BackendEvents.PLAY_REQUEST_ID_CHANGED:
        this.setState({ playRequestId });
        emit({ type: PlayerEventType.PLAY_REQUEST_ID_CHANGED, playRequestId, zoneId });
        return;
      case BackendEvents.STOPPED:
        emit({ type: PlayerEventType.STOPPED, playRequestId, zoneId });
        this.setState({ songId: "", positionMs: 0, positionMeasuredAt: Date.now(), status: PlayStatus.STOPPED });
        this.updateNowPlayingStatus();
        return;
      case BackendEvents.LOADING:
        emit({ type: PlayerEventType.LOADING, playRequestId, positionMs, songId, zoneId });
        this.setState({ positionMs, positionMeasuredAt, songId, playRequestId, status: PlayStatus.LOADING });
        // The metadata call may wait for the cover picture: the status does not wait for it.
        void this.updateNowPlayingMetadata();
        this.updateNowPlayingStatus();
        return;
      case BackendEvents.PLAYING:
      case BackendEvents.PAUSED: {
        const playing = name === BackendEvents.PLAYING;
        emit({
          type: playing ? PlayerEventType.PLAYING : PlayerEventType.PAUSED,
          playRequestId,
          positionMeasuredAt,
          positionMs,
          songId,
          zoneId,
        });
        this.setState({ positionMs, positionMeasuredAt, status: playing ? PlayStatus.PLAYING : PlayStatus.PAUSED });
        this.updateNowPlayingStatus();
        return;
      }
      case BackendEvents.SEEKED:
        emit({ type: PlayerEventType.SEEKED, playRequestId, positionMs, positionMeasuredAt, songId, zoneId });
        this.setState({ positionMs, positionMeasuredAt });
        this.updateNowPlayingStatus();
        return;
      case BackendEvents.SONG_ENDED:
        emit({ type: PlayerEventType.SONG_ENDED, playRequestId, songId, zoneId, duration: event.songDuration ?? 0 });
        return;
      case BackendEvents.LOAD_FAILED:
        emit(this.loadFailed(playRequestId));
        return;
      case BackendEvents.TIME_UPDATE:
        if (!songId || typeof event.songDuration !== "number") return;
        emit({ type: PlayerEventType.TIME_UPDATE, playRequestId, positionMs, songId, duration: event.songDuration, positionMeasuredAt });
        return;
    }
  }

  // --- the operating system's media overlay ------------------------------------

  private nowPlayingAllowed(): boolean {
    return !useSettingsStore.getState().advancedMode && this.isActive();
  }

  private async updateNowPlayingMetadata(): Promise<void> {
    if (!this.nowPlayingAllowed()) return;
    const song = this.getState().song;
    const metadata: Record<string, unknown> = {};
    if (song) {
      metadata.title = song.name;
      metadata.artist = song.songArtists?.[0]?.artist?.name;
      metadata.album = "Quorvalune";
      // The back end fetches the picture itself: it needs the whole address.
      metadata.artwork = imageAddress(
        useQueueStore.getState().getQueueData(this.zoneId)?.playlist?.image?.filePath ?? song.image?.filePath,
      );
      metadata.duration = (this.getState().durationInSeconds ?? 0) * 1000;
    }
    try {
      await BackendService.setNowPlayingMetadata(JSON.parse(JSON.stringify(metadata)));
    } catch (error) {
      this.logger.error("Failed to set media metadata", { error });
    }
  }

  private updateNowPlayingStatus(): void {
    if (!this.nowPlayingAllowed()) return;
    const state = this.getState();
    const status: { play_status: PlayStatus; position_ms?: number } = { play_status: state.status };
    if (state.song) status.position_ms = Math.max(0, Math.floor(this.getCurrentPositionMs()));
    BackendService.setNowPlayingPlaybackStatus(status).catch((error) =>
      this.logger.error("Failed to set now playing playback status", { error }),
    );
  }

  private async updateNowPlayingVolume(): Promise<void> {
    if (!this.nowPlayingAllowed()) return;
    let volume = 1;
    try {
      volume = await this.mixer.getVolume();
    } catch {
      volume = 1;
    }
    try {
      await BackendService.setNowPlayingVolume(volume);
    } catch (error) {
      this.logger.error("Failed to set now playing volume", { error });
    }
  }
}

export function createPlayer({ songCache, zoneId }: { songCache: SongSource; zoneId: string }): ActivePlayer {
  return new ActivePlayer(zoneId, songCache);
}
