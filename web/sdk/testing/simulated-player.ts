// A player that behaves like the page's player on the real clock, without
// sound: every load is a new play request; it reports the events a real
// player reports, a moment after it is told what to do. Given `isActive`, it
// is like the page's player on a device that does not play the zone: a load
// there only follows the song, silently.
import { PlayerEventType } from "../zone-sync/enums";
import type { Mixer, Player, PlayerEventListener, PlayerSyncEvent } from "../zone-sync/player";

let lastRequestId = 0;
/** Play-request ids are the load's time in ms, unique across players. */
function newPlayRequestId(): number {
  lastRequestId = Math.max(Date.now(), lastRequestId + 1);
  return lastRequestId;
}

export class SimulatedPlayer implements Player {
  readonly listeners = new Set<PlayerEventListener>();
  readonly loads: { songId: string; positionMs: number; autoplay: boolean; at: number }[] = [];
  songId: string | undefined;
  playRequestId = 0;
  playing = false;
  stopped = true;
  private positionAt = 0;
  private startedAt = 0;
  /** Every event handed to the listeners, awaited; tests wait for it to settle. */
  pending = Promise.resolve();

  /** Whether this device plays the zone; a player without it always does. */
  isActive: () => boolean = () => true;

  constructor(readonly zoneId: string) {}

  positionMs(): number {
    return this.playing ? this.positionAt + (Date.now() - this.startedAt) : this.positionAt;
  }

  private report(type: PlayerSyncEvent["type"], fields: Partial<PlayerSyncEvent> = {}): void {
    const event: PlayerSyncEvent = {
      type,
      playRequestId: this.playRequestId,
      zoneId: this.zoneId,
      songId: this.songId,
      ...fields,
    };
    this.pending = this.pending
      .then(() => new Promise<void>((resolve) => setTimeout(resolve, 1)))
      .then(() => Promise.all([...this.listeners].map((l) => l.onPlayerEvent(event))))
      .then(() => undefined);
  }

  private at(positionMs: number): Partial<PlayerSyncEvent> {
    return { positionMs, positionMeasuredAt: Date.now() };
  }

  async load(songId: string, positionMs: number, autoplay: boolean) {
    if (!this.isActive()) {
      this.songId = songId;
      return;
    }
    this.loads.push({ songId, positionMs, autoplay, at: Date.now() });
    this.songId = songId;
    this.playRequestId = newPlayRequestId();
    this.stopped = false;
    this.playing = false;
    this.positionAt = positionMs;
    this.report(PlayerEventType.PLAY_REQUEST_ID_CHANGED);
    this.report(PlayerEventType.LOADING, { positionMs });
    if (autoplay) {
      this.playing = true;
      this.startedAt = Date.now();
      this.report(PlayerEventType.PLAYING, this.at(positionMs));
    } else {
      this.report(PlayerEventType.PAUSED, this.at(positionMs));
    }
  }
  async play() {
    if (this.stopped || this.playing) return;
    this.playing = true;
    this.startedAt = Date.now();
    this.report(PlayerEventType.PLAYING, this.at(this.positionAt));
  }
  async pause() {
    const position = this.positionMs();
    if (!this.stopped && this.playing) {
      this.playing = false;
      this.positionAt = position;
      this.report(PlayerEventType.PAUSED, this.at(position));
    }
    return position;
  }
  seek(positionMs: number) {
    if (this.stopped) return;
    this.positionAt = positionMs;
    this.startedAt = Date.now();
    this.report(PlayerEventType.SEEKED, this.at(positionMs));
  }
  async stop() {
    if (this.stopped) return;
    this.stopped = true;
    this.playing = false;
    this.positionAt = 0;
    this.report(PlayerEventType.STOPPED);
  }
  async preload() {}
  addEventListener(listener: PlayerEventListener) {
    this.listeners.add(listener);
  }
  removeEventListener(listener: PlayerEventListener) {
    this.listeners.delete(listener);
  }
  /** The song ends by itself. */
  end(durationMs: number) {
    this.playing = false;
    this.report(PlayerEventType.SONG_ENDED, { duration: durationMs });
  }
  timeUpdate(positionMs: number, durationMs: number) {
    this.report(PlayerEventType.TIME_UPDATE, { positionMs, duration: durationMs });
  }
}

export class SimulatedMixer implements Mixer {
  volume = 1;
  async setVolume(volume: number) {
    this.volume = volume;
  }
  async getVolume() {
    return this.volume;
  }
}
