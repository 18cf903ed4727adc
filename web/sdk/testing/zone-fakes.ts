// Test doubles for the zone client: a socket that records what is sent, a
// player that records what it was told, a mixer and an in-memory store.
import type { ZoneSocket, ZoneSocketOptions } from "../zone-sync/connected-zone-client";
import type { Mixer, Player, PlayerEventListener, PlayerSyncEvent } from "../zone-sync/player";
import type { StorageAdapter } from "../zone-sync/storage";
import type { DeviceState, QueueState, TrackedDeviceState, ZoneState } from "../zone-sync/records";

export interface SentMessage {
  event: string;
  message: any;
  delivery: "ack" | "buffered" | "volatile";
}

export class RecordingSocket implements ZoneSocket {
  connected = true;
  active = true;
  readonly sent: SentMessage[] = [];
  /** The service's clock as the acknowledgement replies tell it. */
  serviceTime: () => number = () => Date.now();
  disconnected = false;
  connects = 0;
  private readonly listeners = new Map<string, ((...args: any[]) => void)[]>();
  private readonly anyListeners: ((event: string, ...args: any[]) => void)[] = [];

  constructor(
    readonly url: string,
    readonly options: ZoneSocketOptions,
  ) {}

  on(event: string, listener: (...args: any[]) => void) {
    this.listeners.set(event, [...(this.listeners.get(event) ?? []), listener]);
    return this;
  }
  onAny(listener: (event: string, ...args: any[]) => void) {
    this.anyListeners.push(listener);
    return this;
  }
  emit(event: string, ...args: unknown[]) {
    const message = args[0] as { type?: string } | undefined;
    const delivery = message?.type === "connection:notify" ? "volatile" : "buffered";
    this.sent.push({ event, message, delivery });
    return this;
  }
  async emitWithAck(event: string, ...args: unknown[]) {
    this.sent.push({ event, message: args[0], delivery: "ack" });
    return { timestamp: this.serviceTime() };
  }
  connect() {
    this.connects += 1;
    return this;
  }
  disconnect() {
    this.disconnected = true;
    this.connected = false;
    return this;
  }

  /** An event from the service, as Socket.IO delivers it. */
  receive(event: string, message?: unknown): void {
    for (const listener of this.anyListeners) listener(event, message);
  }
  /** A reserved event of the socket itself ("connect", "connect_error"). */
  fire(event: string, ...args: unknown[]): void {
    for (const listener of this.listeners.get(event) ?? []) listener(...args);
  }
  /** The authentication payload the next connection attempt would present. */
  auth(): Promise<any> {
    const auth = this.options.auth as unknown as (cb: (value: object) => void) => void;
    return new Promise((resolve) => auth(resolve));
  }
  ofType(type: string): any[] {
    return this.sent.filter((s) => s.event === type).map((s) => s.message);
  }
  clear(): void {
    this.sent.length = 0;
  }
}

export type PlayerCall =
  | { op: "load"; songId: string; positionMs: number; autoplay: boolean }
  | { op: "play" | "pause" | "stop" }
  | { op: "seek"; positionMs: number }
  | { op: "preload"; songId: string };

export class RecordingPlayer implements Player {
  readonly calls: PlayerCall[] = [];
  readonly listeners = new Set<PlayerEventListener>();
  pausePosition = 0;

  async load(songId: string, positionMs: number, autoplay: boolean) {
    this.calls.push({ op: "load", songId, positionMs, autoplay });
  }
  async play() {
    this.calls.push({ op: "play" });
  }
  async pause() {
    this.calls.push({ op: "pause" });
    return this.pausePosition;
  }
  seek(positionMs: number) {
    this.calls.push({ op: "seek", positionMs });
  }
  async stop() {
    this.calls.push({ op: "stop" });
  }
  async preload(songId: string) {
    this.calls.push({ op: "preload", songId });
  }
  addEventListener(listener: PlayerEventListener) {
    this.listeners.add(listener);
  }
  removeEventListener(listener: PlayerEventListener) {
    this.listeners.delete(listener);
  }
  async fire(event: PlayerSyncEvent): Promise<void> {
    await Promise.all([...this.listeners].map((l) => l.onPlayerEvent(event)));
  }
  loads(): string[] {
    return this.calls.flatMap((c) => (c.op === "load" ? [c.songId] : []));
  }
  clear(): void {
    this.calls.length = 0;
  }
}

export class RecordingMixer implements Mixer {
  volume = 1;
  readonly set: number[] = [];
  async setVolume(volume: number) {
    this.set.push(volume);
    this.volume = volume;
  }
  async getVolume() {
    return this.volume;
  }
}

/** The zone state adapter's contract over a plain map, with hooks to slow or fail writes. */
export class MemoryStorage implements StorageAdapter {
  readonly values = new Map<string, unknown>();
  readonly writes: { key: string; value: unknown }[] = [];
  /** Awaited by every write before it lands. */
  writeGate: () => Promise<void> = async () => undefined;
  failReads = false;

  private async put(key: string, value: unknown) {
    await this.writeGate();
    this.writes.push({ key, value: structuredClone(value) });
    if (value === undefined) this.values.delete(key);
    else this.values.set(key, structuredClone(value));
  }
  private async get<T>(key: string): Promise<T | undefined> {
    if (this.failReads) throw new Error(`cannot read ${key}`);
    return structuredClone(this.values.get(key)) as T | undefined;
  }
  storeZoneState(state: ZoneState | undefined) {
    return this.put("zoneState", state);
  }
  getZoneState() {
    return this.get<ZoneState>("zoneState");
  }
  storeDeviceState(state: DeviceState | undefined) {
    return this.put("deviceState", state);
  }
  getDeviceState() {
    return this.get<DeviceState>("deviceState");
  }
  storeQueueState(state: QueueState | undefined) {
    return this.put("queueState", state);
  }
  getQueueState() {
    return this.get<QueueState>("queueState");
  }
  async addTrackedDevice(deviceId: string) {
    const list = (this.values.get("tracked") as string[] | undefined) ?? [];
    if (!list.includes(deviceId)) this.values.set("tracked", [...list, deviceId]);
  }
  async setTrackedDeviceState(state: TrackedDeviceState) {
    this.values.set(`tracked-${state.deviceId}`, state);
  }
  async removeDeviceFromTrackedDevices(deviceId: string) {
    const list = ((this.values.get("tracked") as string[] | undefined) ?? []).filter((id) => id !== deviceId);
    this.values.set("tracked", list);
    this.values.delete(`tracked-${deviceId}`);
  }
  async getTrackedDevices() {
    const list = (this.values.get("tracked") as string[] | undefined) ?? [];
    return list.flatMap((id) => {
      const state = this.values.get(`tracked-${id}`) as TrackedDeviceState | undefined;
      return state ? [state] : [];
    });
  }
}
