// Simulated zone players: one per (zone, device) pair, with the back end's
// event sequences, positions and channels, on the fake host's clock. Audio
// time runs `speed` times faster than the clock, so a browser test sees a
// TIME_UPDATE every 2000 / speed ms.
import type { FakeTimers } from "./timers";

export const DEFAULT_DEVICE_ID = "default-quorvalune-output-device";

/** An output device as the back end lists it. */
export interface FakeDeviceInfo {
  id: string;
  host_id: string;
  cadro_device_index: number;
  cadro_device_name: string;
  device_name: string;
  channels: number;
  [extra: string]: unknown;
}

export interface FakeChannelData {
  volume: number;
  enabled: boolean;
}

/** A player event as the back end writes it: every field, in this order. */
export interface FakePlayerEvent {
  playerId: string;
  deviceId: string;
  channelData: FakeChannelData[] | null;
  songId: string;
  playRequestId: number;
  eventType: string;
  positionMs: number;
  positionMeasuredAt: number;
  playStatus: number | null;
  songDuration: number | null;
}

export const PLAYER_EVENT_NAMES = {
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
} as const;
export type PlayerEventName = keyof typeof PLAYER_EVENT_NAMES;

const STATUS = { STOPPED: 1, PLAYING: 2, PAUSED: 3, LOADING: 4 } as const;
export const TIME_UPDATE_INTERVAL_MS = 2000;

export function fakeDevice(id: string, name: string, channels: number, index = 0): FakeDeviceInfo {
  return { id, host_id: "WASAPI", cadro_device_index: index, cadro_device_name: name, device_name: name, channels };
}

/** The default pseudo device (stereo) and one six-channel speaker. */
export function defaultFakeDevices(): FakeDeviceInfo[] {
  return [
    fakeDevice(DEFAULT_DEVICE_ID, "Default Speaker", 2, 0),
    fakeDevice("fake-speaker-surround", "Surround Speaker", 6, 1),
  ];
}

/** How a song behaves when a simulated player loads it. */
export interface FakeSong {
  /** Length in ms; default: the load's songDuration, else 180 s. */
  durationMs?: number;
  /** The song cannot be opened: LOAD_FAILED. */
  fails?: boolean;
  /** Clock ms between LOADING and the end of the load. */
  loadMs?: number;
}

interface Source {
  songId: string;
  durationMs: number;
  volume: number;
}

/** One simulated zone player. Fields are readable by tests. */
export class FakeZonePlayer {
  source: Source | undefined;
  /** The last source's volume, the starting volume of the next. */
  lastVolume = 1;
  playRequestId = 0;
  failedRequestId = 0;
  playing = false;
  /** Set while a load has begun but not yet ended. */
  loading = false;
  readonly channels: FakeChannelData[];
  private positionAt = 0;
  private startedAt = 0;
  private sinceReport = 0;
  private timer: unknown;
  private loadTimer: unknown;

  constructor(
    readonly zoneId: string,
    readonly device: FakeDeviceInfo,
    readonly advanced: boolean,
    private readonly sim: FakeZonePlayers,
  ) {
    this.channels = Array.from({ length: device.channels }, () => ({ volume: 1, enabled: false }));
  }

  /** Position in the song in ms, now. */
  positionMs(): number {
    if (!this.playing) return this.positionAt;
    const played = (this.sim.timers.now() - this.startedAt) * this.sim.speed;
    return Math.min(this.positionAt + played, this.source?.durationMs ?? Infinity);
  }

  volume(): number {
    return this.source ? this.source.volume : 1;
  }

  private event(name: PlayerEventName, fields: Partial<FakePlayerEvent> = {}): void {
    const status = this.playing
      ? STATUS.PLAYING
      : this.loading
        ? STATUS.LOADING
        : this.source
          ? STATUS.PAUSED
          : STATUS.STOPPED;
    const event: FakePlayerEvent = {
      playerId: this.zoneId,
      deviceId: this.device.id,
      channelData: null,
      songId: this.source?.songId ?? "",
      playRequestId: this.playRequestId,
      eventType: PLAYER_EVENT_NAMES[name],
      positionMs: Math.floor(this.positionMs()),
      positionMeasuredAt: this.sim.timers.now(),
      playStatus: status,
      songDuration: null,
      ...fields,
    };
    this.sim.post(name, { zone_id: this.zoneId, device_id: this.device.id, event });
  }

  private cancelTimers(): void {
    if (this.timer !== undefined) this.sim.timers.clearTimeout(this.timer);
    this.timer = undefined;
  }

  /** Schedules the next TIME_UPDATE or the song's end, whichever comes first. */
  private schedule(): void {
    this.cancelTimers();
    if (!this.playing || !this.source) return;
    const speed = this.sim.speed;
    const toReport = TIME_UPDATE_INTERVAL_MS - this.sinceReport;
    const toEnd = this.source.durationMs - this.positionAt;
    const audioMs = Math.max(0, Math.min(toReport, toEnd));
    this.timer = this.sim.timers.setTimeout(() => {
      this.timer = undefined;
      if (!this.playing || !this.source) return;
      this.settle();
      const source = this.source;
      // A report that fell due before the song's end is sent first, even
      // when the timer fired late (a busy machine) and the end has passed too.
      const reportAt = this.positionAt - (this.sinceReport - TIME_UPDATE_INTERVAL_MS);
      if (this.sinceReport >= TIME_UPDATE_INTERVAL_MS && reportAt < source.durationMs) {
        this.sinceReport -= TIME_UPDATE_INTERVAL_MS;
        this.event("TIME_UPDATE", { songDuration: source.durationMs });
      }
      if (this.positionAt >= source.durationMs) {
        this.playing = false;
        this.event("SONG_ENDED", { positionMs: source.durationMs, songDuration: source.durationMs });
        this.lastVolume = source.volume;
        this.source = undefined;
        return;
      }
      this.schedule();
    }, audioMs / speed);
  }

  /** Folds the audio played since the last start into the position. */
  private settle(): void {
    if (!this.playing) return;
    const now = this.sim.timers.now();
    const before = this.positionAt;
    this.positionAt = this.positionMs();
    this.sinceReport += this.positionAt - before;
    this.startedAt = now;
  }

  load(songId: string, signedUrl: string | undefined, durationS: number | undefined, positionMs: number, autoplay: boolean) {
    this.cancelTimers();
    if (this.loadTimer !== undefined) this.sim.timers.clearTimeout(this.loadTimer);
    if (this.source) this.lastVolume = this.source.volume;
    this.source = undefined;
    this.playing = false;
    this.playRequestId = this.sim.newPlayRequestId();
    this.positionAt = 0;
    this.sinceReport = 0;
    this.event("PLAY_REQUEST_ID_CHANGED");
    const song = this.sim.songs[songId] ?? {};
    const noChannel = this.advanced && !this.channels.some((c) => c.enabled);
    const reachable = !!signedUrl || this.sim.isDownloaded(songId);
    this.loading = true;
    this.event("LOADING", { songId, positionMs: positionMs });
    const finish = () => {
      this.loadTimer = undefined;
      this.loading = false;
      if (song.fails || noChannel || !reachable) {
        this.failedRequestId = this.playRequestId;
        this.event("LOAD_FAILED", { songId });
        return;
      }
      const durationMs = song.durationMs ?? (durationS !== undefined ? durationS * 1000 : 180_000);
      this.source = { songId, durationMs, volume: this.lastVolume };
      if (autoplay) {
        this.playing = true;
        this.startedAt = this.sim.timers.now();
        this.event("PLAYING");
      } else {
        this.event("PAUSED");
      }
      if (positionMs !== 0) this.seekTo(positionMs);
      this.schedule();
    };
    if (song.loadMs) this.loadTimer = this.sim.timers.setTimeout(finish, song.loadMs);
    else finish();
  }

  private seekTo(positionMs: number): boolean {
    if (!this.source) return false;
    this.settle();
    this.positionAt = Math.min(positionMs, this.source.durationMs);
    this.startedAt = this.sim.timers.now();
    this.event("SEEKED");
    return true;
  }

  play(): void {
    if (!this.source || this.playing) return;
    this.playing = true;
    this.startedAt = this.sim.timers.now();
    this.event("PLAYING");
    this.schedule();
  }

  pause(): number {
    if (this.playing) {
      this.settle();
      this.playing = false;
      this.cancelTimers();
      this.event("PAUSED");
    }
    return Math.floor(this.positionAt);
  }

  stop(): void {
    this.cancelTimers();
    if (this.loadTimer !== undefined) this.sim.timers.clearTimeout(this.loadTimer);
    this.loadTimer = undefined;
    this.loading = false;
    this.playing = false;
    if (this.source) this.lastVolume = this.source.volume;
    this.event("STOPPED", { songId: "" });
    this.source = undefined;
    this.positionAt = 0;
    this.playRequestId = 0;
  }

  seek(positionMs: number): void {
    if (this.seekTo(positionMs)) this.schedule();
  }

  setVolume(volume: number): void {
    if (this.source) this.source.volume = volume;
  }

  /** A channel command: advanced mode only, and only for a channel the device has. */
  changeChannel(channel: number, change: Partial<FakeChannelData>): void {
    if (!this.advanced || channel >= this.channels.length) return;
    Object.assign(this.channels[channel], change);
    this.announceChannels();
  }

  announceChannels(): void {
    this.event("CHANNEL_VOLUMES_CHANGED", { channelData: this.channels.map((c) => ({ ...c })) });
  }

  /** Ends every timer: the player is dropped. */
  drop(): void {
    this.cancelTimers();
    if (this.loadTimer !== undefined) this.sim.timers.clearTimeout(this.loadTimer);
    this.playing = false;
  }
}

export interface FakeZonePlayersHost {
  timers: FakeTimers;
  speed: number;
  songs: Record<string, FakeSong>;
  /** Delivers a back-end event to the page, after what was posted before it. */
  post(name: string, payload: unknown): void;
  isDownloaded(songId: string): boolean;
}

/** The orchestrator's side: the device list and the zone-player map. */
export class FakeZonePlayers {
  readonly players = new Map<string, FakeZonePlayer>();
  /** What the back end logged instead of acting, like "Zone player already exists ...". */
  readonly log: string[] = [];
  private lastRequestId = 0;

  constructor(
    public devices: FakeDeviceInfo[],
    private readonly host: FakeZonePlayersHost,
  ) {}

  get timers(): FakeTimers {
    return this.host.timers;
  }
  get speed(): number {
    return this.host.speed;
  }
  get songs(): Record<string, FakeSong> {
    return this.host.songs;
  }
  post(name: string, payload: unknown): void {
    this.host.post(name, payload);
  }
  isDownloaded(songId: string): boolean {
    return this.host.isDownloaded(songId);
  }

  /** Unix ms of the load, strictly increasing across players. */
  newPlayRequestId(): number {
    this.lastRequestId = Math.max(this.timers.now(), this.lastRequestId + 1);
    return this.lastRequestId;
  }

  get(zoneId: string, deviceId: string): FakeZonePlayer | undefined {
    return this.players.get(`${zoneId}\u0000${deviceId}`);
  }

  /** The players of a zone, in creation order. */
  ofZone(zoneId: string): FakeZonePlayer[] {
    return [...this.players.values()].filter((p) => p.zoneId === zoneId);
  }

  speakers(): { device: FakeDeviceInfo; volume: number }[] {
    return this.devices.map((device) => {
      const player = [...this.players.values()].find((p) => p.device.id === device.id);
      return { device: { ...device }, volume: player ? player.volume() : 1 };
    });
  }

  init(zoneId: string, deviceId: string, channels: number[], advanced: boolean): void {
    if (this.get(zoneId, deviceId)) {
      this.log.push(`Zone player already exists for Zone Id: ${zoneId}, Device Id: ${deviceId}`);
      return;
    }
    const device = this.devices.find((d) => d.id === deviceId);
    if (!device) {
      this.log.push(`Device not found: ${deviceId}`);
      return;
    }
    const player = new FakeZonePlayer(zoneId, device, advanced, this);
    this.players.set(`${zoneId}\u0000${deviceId}`, player);
    if (advanced && channels.length > 0) {
      for (const channel of channels) if (channel < player.channels.length) player.channels[channel].enabled = true;
      player.announceChannels();
    }
  }

  /** The pair's player, or a log line like the orchestrator's. */
  find(action: string, zoneId: string, deviceId: string): FakeZonePlayer | undefined {
    const player = this.get(zoneId, deviceId);
    if (!player) this.log.push(`Failed to ${action}: Zone Player not found for Zone Id: ${zoneId} Device Id: ${deviceId}`);
    return player;
  }

  clear(): void {
    for (const player of this.players.values()) player.drop();
    this.players.clear();
  }
}
