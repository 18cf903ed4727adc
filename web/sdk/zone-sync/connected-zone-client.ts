import { io } from "socket.io-client";
import { v4 as uuidv4, v5 as uuidv5 } from "uuid";
import type { PlaylistService } from "../api/services/playlist-service";
import type { SongService } from "../api/services/song-service";
import type { UserService } from "../api/services/user-service";
import {
  CommandType,
  ContextType,
  MessageType,
  NON_RETRYABLE_PRELOAD_FAIL_REASONS,
  PlayerEventType,
  PlayStatus,
  QueueItemType,
  RepeatMode,
  ShuffleMode,
  SongAction,
  type DeviceType,
} from "./enums";
import { DEFAULT_PROTOCOL_VERSION, ZONE_SYNC_NAMESPACE } from "./messages";
import { Mutex, SerialQueue } from "./mutex";
import type { Mixer, Player, PlayerEventListener, PlayerSyncEvent } from "./player";
import {
  initialDeviceState,
  initialQueueState,
  initialZoneState,
  type Context,
  type DeviceState,
  type QueueItem,
  type QueueState,
  type ZoneState,
} from "./records";
import {
  DEFAULT_STORAGE_ADAPTER_DEBOUNCE_TIMEOUT_MS,
  errorMessage,
  type StorageAdapter,
} from "./storage";
import { ListeningReports } from "./listening-reports";
import { ZoneConnection, type ZoneSocket, type ZoneSocketFactory, type ZoneSocketOptions } from "./zone-connection";
import { ZoneRecordPersistence } from "./persistence";
import { validateEnvelope, validatePayload } from "./validate";
import {
  adoptedSync,
  bringIndexIntoQueue,
  isTakenWhenInactive,
  nextQueueItem,
  playingIndexAfterUpdate,
  positionNow,
  previousQueueItem,
  queueWithout,
  screenMessage,
  shuffledQueue,
  uniqueDeviceName,
  unshuffledQueue,
  type QueueStep,
} from "./zone-rules";

export const DEFAULT_NOTIFY_INTERVAL_MS = 30_000;
export const DEFAULT_TRACK_DEVICE_STATE_INTERVAL_MS = 1_000;
/** Consecutive load or preload failures after which the client gives up. */
export const MAX_CONSECUTIVE_FAILURES = 10;
/** Wait per earlier failure before moving on after a load or preload failure. */
export const FAILURE_BACKOFF_STEP_MS = 50;

export type { ZoneSocket, ZoneSocketFactory, ZoneSocketOptions } from "./zone-connection";

export interface ConnectedZoneClientConfig {
  isOnline?: boolean;
  /** The service's web root (the web API's base address without "/api"). */
  baseUrl: string;
  zoneId: string;
  deviceId: string;
  deviceName?: string;
  deviceType: DeviceType;
  userId: string;
  mixer: () => Mixer;
  player: Player;
  storageAdapter: StorageAdapter;
  storageAdapterDebounceTimeout?: number;
  notifyInterval?: number;
  trackedDeviceInterval?: number;
  protocolVersion?: string;
  activateOnPlay?: boolean;
  activateOnConnect?: boolean;
  websocketTransport?: string;
  /**
   * The access token to present on each (re)connection; the token given to
   * `connect` is used when this answers nothing.
   */
  getAccessToken?: () => string | null | undefined;
  /** Renews the tokens after the service refused a connection's token. */
  refreshAccessToken?: () => Promise<unknown>;
  /** Overrides of the connection's settings (tests shorten the reconnection waits). */
  socketOptions?: ZoneSocketOptions;
  /** Opens the connection; Socket.IO's client unless given. */
  socketFactory?: ZoneSocketFactory;
}

/** What the client holds at one moment; a new object after every change, the same one until then. */
export interface ZoneClientSnapshot {
  readonly zoneState: ZoneState;
  readonly queueState: QueueState;
  readonly deviceState: DeviceState;
  readonly devices: readonly DeviceState[];
  readonly isConnectionUp: boolean;
}

export interface ZoneClientServices {
  users: Pick<UserService, "getFavoritePlaylists" | "getFavoriteSongs">;
  playlists: Pick<PlaylistService, "getOne">;
  songs: Pick<SongService, "createAction">;
}

export interface ConnectOptions {
  accessToken: string;
  onConnect?: () => void;
  onDisconnect?: () => void;
}

export interface InitArgs {
  context: Context;
  queue: QueueState;
  autoplay: boolean;
  playingQueueIndex: number;
  repeat: RepeatMode;
  shuffle: ShuffleMode;
}

type Command =
  | ({ type: typeof CommandType.INIT } & InitArgs)
  | { type: typeof CommandType.PLAY }
  | { type: typeof CommandType.PAUSE }
  | { type: typeof CommandType.PREVIOUS }
  | { type: typeof CommandType.NEXT }
  | { type: typeof CommandType.SET_VOLUME; volume: number }
  | { type: typeof CommandType.REPEAT; repeat: RepeatMode }
  | { type: typeof CommandType.SHUFFLE; shuffle: ShuffleMode }
  | { type: typeof CommandType.SEEK; positionMs: number }
  | { type: typeof CommandType.UPDATE_QUEUE; queue: QueueItem[]; newPlayingQueueIndex?: number };

type RemoteMessage = Record<string, any> & { type: string };

interface StartQueue {
  context: Context | undefined;
  queueState: QueueState;
  autoplay: boolean;
  playingQueueIndex: number;
  repeat: RepeatMode;
  shuffle: ShuffleMode;
  positionMs?: number;
}

const ACTION_WORDS: Record<SongAction, string> = {
  [SongAction.PLAY]: "play",
  [SongAction.PAUSE]: "pause",
  [SongAction.NEXT]: "next",
  [SongAction.REPEAT]: "repeat",
  [SongAction.PREVIOUS]: "previous",
  [SongAction.SEEK]: "seek",
};

const clone = <T>(value: T): T => structuredClone(value);

function isPositiveInterval(value: number | undefined): value is number {
  return typeof value === "number" && value > 0;
}

const delay = (ms: number) => (ms > 0 ? new Promise<void>((resolve) => setTimeout(resolve, ms)) : Promise.resolve());

/**
 * The real-time zone-synchronisation client of one zone: owns the zone's
 * shared records as this device sees them, keeps them in step with the
 * service and the zone's other devices, and drives the local player when
 * this device is the zone's active one.
 */
export class ConnectedZoneClient implements PlayerEventListener {
  zoneState: ZoneState = initialZoneState();
  queueState: QueueState = initialQueueState();
  deviceState: DeviceState;
  devices: DeviceState[] = [];
  /** From `connect` until `disconnect`, whatever the connection's state. */
  isConnected = false;
  /** Whether the connection to the service is up at this moment. */
  isConnectionUp = false;
  isOnline: boolean;
  activateOnPlay: boolean;
  activateOnConnect: boolean;
  serverTimeDelta = 0;
  private lastStamp = 0;

  // Player-event state.
  playRequestId = 0;
  currentLoadFailures = 0;
  currentPreloadFailures = 0;
  private readonly reports = new ListeningReports({
    isActive: () => this.isActive,
    contextId: () => this.zoneState.context?.id,
    send: (type, payload) => this.emit(this.message(type, payload)),
  });
  /** This client's own namespace for idempotency keys. */
  readonly namespace = uuidv4();

  readonly zoneId: string;
  readonly userId: string;
  private readonly player: Player;
  private readonly mixer: () => Mixer;
  private readonly storage: StorageAdapter;
  private readonly notifyInterval: number;
  private readonly trackedDeviceInterval: number;
  private readonly protocolVersion: string;
  private readonly baseUrl: string;
  private readonly websocketTransport: string;
  private readonly socketFactory: ZoneSocketFactory;

  private connection: ZoneConnection | undefined;
  private accessToken = "";
  private connectGeneration = 0;
  private notifyTimer: ReturnType<typeof setInterval> | undefined;
  private heartbeatTimer: ReturnType<typeof setInterval> | undefined;
  private readonly malformedKindsWarned = new Set<string>();
  private onDisconnect: (() => void) | undefined;

  /** Shared by both queues: one queued item of either is handled at a time. */
  private readonly stateLock = new Mutex();
  private readonly commands = new SerialQueue<Command>(
    this.stateLock,
    (command) => this.handleCommand(command),
    "Error processing command",
  );
  private readonly remoteMessages = new SerialQueue<RemoteMessage>(
    this.stateLock,
    (message) => this.handleRemoteMessage(message),
    "Error processing remote message",
  );

  private readonly persistence: ZoneRecordPersistence;

  private zoneStateCallback: (state: ZoneState) => void = () => undefined;
  private queueStateCallback: (state: QueueState) => void = () => undefined;
  private deviceStateCallback: (state: DeviceState) => void = () => undefined;
  private devicesCallback: (devices: DeviceState[]) => void = () => undefined;
  private connectionCallback: (up: boolean) => void = () => undefined;
  private snapshot: ZoneClientSnapshot | undefined;
  private readonly snapshotListeners = new Set<() => void>();

  constructor(
    private readonly config: ConnectedZoneClientConfig,
    private readonly services: ZoneClientServices,
  ) {
    this.zoneId = config.zoneId;
    this.userId = config.userId;
    this.player = config.player;
    this.mixer = config.mixer;
    this.storage = config.storageAdapter;
    this.isOnline = config.isOnline ?? true;
    this.activateOnPlay = config.activateOnPlay ?? true;
    this.activateOnConnect = config.activateOnConnect ?? false;
    this.notifyInterval = isPositiveInterval(config.notifyInterval) ? config.notifyInterval : DEFAULT_NOTIFY_INTERVAL_MS;
    this.trackedDeviceInterval = isPositiveInterval(config.trackedDeviceInterval)
      ? config.trackedDeviceInterval
      : DEFAULT_TRACK_DEVICE_STATE_INTERVAL_MS;
    this.protocolVersion = config.protocolVersion || DEFAULT_PROTOCOL_VERSION;
    this.baseUrl = config.baseUrl;
    this.websocketTransport = config.websocketTransport ?? "websocket";
    this.socketFactory = config.socketFactory ?? ((url, options) => io(url, options) as unknown as ZoneSocket);
    this.deviceState = initialDeviceState({
      deviceId: config.deviceId,
      name: config.deviceName,
      type: config.deviceType,
    });

    const debounce = isPositiveInterval(config.storageAdapterDebounceTimeout)
      ? config.storageAdapterDebounceTimeout
      : DEFAULT_STORAGE_ADAPTER_DEBOUNCE_TIMEOUT_MS;
    this.persistence = new ZoneRecordPersistence(this.storage, debounce, () => this);
  }

  // ---------------------------------------------------------------- clock

  /** Server time: local time plus the estimated offset of the service's clock. */
  now(): number {
    return Date.now() + this.serverTimeDelta;
  }

  /**
   * A new version (of the zone, queue or device) or message id: server time
   * now, but always above every version this device has handed out or taken
   * from elsewhere. The clock estimate moves with every acknowledgement and
   * may step back; another device or the service may run ahead of it. A
   * change made here must still count as newer than everything it follows.
   */
  stamp(): number {
    this.lastStamp = Math.max(this.now(), this.lastStamp + 1);
    return this.lastStamp;
  }

  /** Keeps the version clock above a version taken from a record or a message. */
  private observeVersion(version: unknown): void {
    if (typeof version === "number" && Number.isFinite(version) && version > this.lastStamp) this.lastStamp = version;
  }

  /** The position now of a zone state; the measuring time counts only while playing. */
  positionNow(state: ZoneState = this.zoneState): number {
    return positionNow(state, this.now());
  }

  get deviceId(): string {
    return this.deviceState.deviceId;
  }

  get isActive(): boolean {
    return this.deviceState.isActive;
  }

  // ---------------------------------------------------------------- callbacks and settings

  setZoneStateCallback(callback: (state: ZoneState) => void): void {
    this.zoneStateCallback = callback;
  }
  setQueueStateCallback(callback: (state: QueueState) => void): void {
    this.queueStateCallback = callback;
  }
  setDeviceStateCallback(callback: (state: DeviceState) => void): void {
    this.deviceStateCallback = callback;
  }
  setDevicesCallback(callback: (devices: DeviceState[]) => void): void {
    this.devicesCallback = callback;
  }
  /** Told each time the connection comes up or goes down. */
  setConnectionCallback(callback: (up: boolean) => void): void {
    this.connectionCallback = callback;
  }
  setIsOnline(isOnline: boolean): void {
    this.isOnline = isOnline;
  }
  setActivateOnConnect(value: boolean): void {
    this.activateOnConnect = value;
  }
  setActivateOnPlay(value: boolean): void {
    this.activateOnPlay = value;
  }

  // ---------------------------------------------------------------- the held state as an external store

  /** Calls the listener after every change of the held records, device list or connection; answers the unsubscribe. */
  readonly subscribe = (listener: () => void): (() => void) => {
    this.snapshotListeners.add(listener);
    return () => this.snapshotListeners.delete(listener);
  };

  /** The held state: a copy the page cannot change the client through, the same object until the next change. */
  readonly getSnapshot = (): ZoneClientSnapshot => {
    this.snapshot ??= Object.freeze({
      zoneState: clone(this.zoneState),
      queueState: clone(this.queueState),
      deviceState: clone(this.deviceState),
      devices: clone(this.devices),
      isConnectionUp: this.isConnectionUp,
    });
    return this.snapshot;
  };

  private changed(): void {
    this.snapshot = undefined;
    for (const listener of [...this.snapshotListeners]) {
      try {
        listener();
      } catch (error) {
        console.error("Error in a zone state listener", error);
      }
    }
  }

  // ---------------------------------------------------------------- commits

  private commitZoneState(state: ZoneState): void {
    this.observeVersion(state.version);
    this.zoneState = state;
    this.changed();
    this.zoneStateCallback(clone(state));
    this.persistence.scheduleZone();
  }

  private commitQueueState(state: QueueState): void {
    this.observeVersion(state.version);
    this.queueState = state;
    this.changed();
    this.queueStateCallback(clone(state));
    this.persistence.scheduleQueue();
  }

  private commitDeviceState(state: DeviceState): void {
    this.observeVersion(state.version);
    this.deviceState = state;
    this.changed();
    this.deviceStateCallback(clone(state));
    this.persistence.scheduleDevice();
  }

  private setDevices(devices: DeviceState[]): void {
    this.devices = clone(devices);
    this.changed();
    this.devicesCallback(clone(this.devices));
  }

  /** Sets the position (never below 0), measured at the given server time or now. */
  private setPosition(positionMs: number, measuredAt?: number): void {
    this.commitZoneState({
      ...this.zoneState,
      positionMs: Math.max(0, positionMs),
      positionMeasuredAt: measuredAt || this.now(),
    });
  }

  private commitZoneVersion(fields: Partial<ZoneState> = {}): void {
    this.commitZoneState({ ...this.zoneState, ...fields, version: this.stamp() });
  }

  // ---------------------------------------------------------------- connection

  async connect({ accessToken, onConnect, onDisconnect }: ConnectOptions): Promise<void> {
    if (this.isConnected) return;
    this.isConnected = true;
    const generation = ++this.connectGeneration;
    this.player.addEventListener(this);

    await this.restoreStoredState();
    // A disconnect while the stored state was read leaves no connection behind.
    if (!this.isConnected || generation !== this.connectGeneration) return;

    this.accessToken = accessToken;
    this.onDisconnect = onDisconnect;
    this.openConnection(onConnect);

    this.notifyTimer = setInterval(() => {
      this.notify().catch((error) => console.error("Error notifying server", error));
    }, this.notifyInterval);

    const ownId = this.deviceId;
    this.storage.addTrackedDevice(ownId).catch((error) => console.debug("Could not track device", error));
    this.heartbeatTimer = setInterval(() => {
      this.storage
        .setTrackedDeviceState({ deviceId: this.deviceId, lastCommunicationTime: Date.now() })
        .catch((error) => console.debug("Could not store device heartbeat", error));
    }, this.trackedDeviceInterval);
  }

  private async restoreStoredState(): Promise<void> {
    await this.persistence.restore({
      device: (stored) => {
        if (stored) this.deviceState = stored;
        this.changed();
        this.observeVersion(this.deviceState.version);
        this.deviceStateCallback(clone(this.deviceState));
      },
      queue: (stored) => {
        if (stored) this.queueState = stored;
        this.changed();
        this.observeVersion(this.queueState.version);
        this.queueStateCallback(clone(this.queueState));
      },
      zone: (stored) => {
        if (stored) this.zoneState = stored;
        this.changed();
        this.observeVersion(this.zoneState.version);
        this.zoneStateCallback(clone(this.zoneState));
      },
    });

    try {
      const zone = this.zoneState;
      if (zone.context && this.queueState.queue.length > 0) {
        await this.handleInit({
          context: zone.context,
          queueState: this.queueState,
          autoplay: zone.playStatus === PlayStatus.PLAYING || zone.playStatus === PlayStatus.LOADING,
          playingQueueIndex: zone.playingQueueIndex,
          repeat: zone.repeat,
          shuffle: zone.shuffle,
          positionMs: this.positionNow(zone),
        });
      }
    } catch (error) {
      console.error("Could not hydrate from stored state", error);
    }
  }

  private currentAccessToken(): string {
    return this.config.getAccessToken?.() || this.accessToken;
  }

  private openConnection(onConnect: (() => void) | undefined): void {
    this.connection = new ZoneConnection({
      url: `${this.baseUrl.replace(/\/+$/, "")}${ZONE_SYNC_NAMESPACE}`,
      transport: this.websocketTransport,
      socketFactory: this.socketFactory,
      socketOptions: this.config.socketOptions,
      auth: () => ({ zoneId: this.zoneId, deviceId: this.deviceId, accessToken: this.currentAccessToken() }),
      refreshAccessToken: this.config.refreshAccessToken,
      hasAccessToken: () => !!this.currentAccessToken() && (!this.config.getAccessToken || !!this.config.getAccessToken()),
      onAck: () => {
        try {
          onConnect?.();
        } catch (error) {
          console.error("Error in onConnect", error);
        }
        void this.hello();
      },
      onMessage: (_event, argument) => {
        this.handleMessage(argument).catch((error) => console.error("Error handling message", error));
      },
      onUpChange: (up) => {
        this.isConnectionUp = up;
        this.changed();
        this.connectionCallback(up);
      },
    });
  }

  disconnect(): void {
    if (!this.isConnected) return;
    this.isConnected = false;
    this.connectGeneration++;
    clearInterval(this.notifyTimer);
    this.notifyTimer = undefined;

    const connection = this.connection;
    if (connection) {
      try {
        connection.emit(MessageType.GOODBYE, this.message(MessageType.GOODBYE));
        clearInterval(this.heartbeatTimer);
        this.heartbeatTimer = undefined;
      } catch (error) {
        console.error("Error telling server goodbye", error);
      }
      connection.close();
      this.connection = undefined;
    }
    clearInterval(this.heartbeatTimer);
    this.heartbeatTimer = undefined;

    try {
      this.player.stop().catch((error) => console.error("Error shutting down player", error));
      this.player.removeEventListener(this);
    } catch (error) {
      console.error("Error shutting down player", error);
    }
    const onDisconnect = this.onDisconnect;
    this.onDisconnect = undefined;
    onDisconnect?.();
  }

  // ---------------------------------------------------------------- sending

  private message(type: MessageType, payload: object = {}, recipient: string[] = []): RemoteMessage {
    return {
      type,
      protocolVersion: this.protocolVersion,
      zoneId: this.zoneId,
      deviceId: this.deviceId,
      recipient,
      stateUpdateId: this.stamp(),
      ...payload,
    };
  }

  /** Acknowledged: waits for the service's reply and sets the clock from it. Offline, sends nothing. */
  private async send(message: RemoteMessage): Promise<void> {
    if (!this.isOnline) return;
    const connection = this.connection;
    if (!connection) throw new Error("Socket is not connected");
    const reply = await connection.emitWithAck(message.type, message);
    if (reply && typeof reply.timestamp === "number") this.serverTimeDelta = reply.timestamp - Date.now();
  }

  /** Buffered (kept while the connection is down) or volatile (dropped while it is down). */
  private emit(message: RemoteMessage, volatile = false): void {
    const connection = this.connection;
    if (!connection) throw new Error("Socket is not connected");
    connection.emit(message.type, message, volatile);
  }

  private async hello(): Promise<void> {
    try {
      const tracked = await this.storage.getTrackedDevices();
      const localNow = Date.now();
      const previousDeviceIds = tracked
        .filter(
          (device) =>
            device.deviceId !== this.deviceId &&
            localNow - device.lastCommunicationTime >= this.trackedDeviceInterval * 3,
        )
        .map((device) => device.deviceId);
      await this.send(
        this.message(MessageType.HELLO, {
          zoneState: clone(this.zoneState),
          deviceState: clone(this.deviceState),
          queueState: clone(this.queueState),
          previousDeviceIds,
        }),
      );
      if (previousDeviceIds.length > 0) {
        await Promise.all(previousDeviceIds.map((id) => this.storage.removeDeviceFromTrackedDevices(id)));
      }
    } catch (error) {
      console.error("Error saying hello", error);
    }
  }

  /** Tells the zone's other devices this device's three records (volatile). */
  async notify(): Promise<void> {
    this.emit(
      this.message(MessageType.NOTIFY, {
        zoneState: clone(this.zoneState),
        deviceState: clone(this.deviceState),
        queueState: clone(this.queueState),
      }),
      true,
    );
  }

  async refreshDevices(): Promise<void> {
    await this.notify();
  }

  // ---------------------------------------------------------------- incoming messages

  async handleMessage(raw: unknown): Promise<void> {
    if (typeof raw !== "object" || raw === null || Array.isArray(raw)) {
      throw new Error(`Not a message: ${JSON.stringify(raw)}`);
    }
    const message = raw as RemoteMessage;
    const envelopeProblem = validateEnvelope(message);
    if (envelopeProblem) {
      this.warnMalformed(message, envelopeProblem);
      return;
    }
    const screening = screenMessage(message, {
      deviceId: this.deviceId,
      zoneId: this.zoneId,
      zoneVersion: this.zoneState.version,
    });
    if (screening.verdict === "drop") {
      console.debug(...screening.log);
      return;
    }

    this.observeVersion(message.stateUpdateId);
    this.commitDeviceState({
      ...this.deviceState,
      lastCommunicationStateUpdateId: message.stateUpdateId,
      lastCommunicationDeviceId: message.deviceId,
    });

    const payloadProblem = validatePayload(message);
    if (payloadProblem) {
      this.warnMalformed(message, payloadProblem);
      return;
    }
    if (!this.isActive && !isTakenWhenInactive(message.type)) {
      console.debug("Ignoring message for inactive device as it is not an Activate, Sync or Sync Devices message");
      return;
    }
    await this.remoteMessages.enqueue(message);
  }

  /**
   * A malformed message is logged as a warning the first time its kind of
   * fault is seen, later ones at debug level: warnings become crash reports,
   * and a device that keeps sending one must not file one per message.
   */
  private warnMalformed(message: RemoteMessage, problem: string): void {
    const text = `Ignoring malformed ${String(message.type)} message: ${problem}`;
    const kind = `${String(message.type)}: ${problem}`;
    if (this.malformedKindsWarned.has(kind)) {
      console.debug(text, message);
      return;
    }
    this.malformedKindsWarned.add(kind);
    console.warn(text, message);
  }



  private async handleRemoteMessage(message: RemoteMessage): Promise<void> {
    switch (message.type) {
      case MessageType.INIT: {
        const zoneState = message.zoneState as ZoneState;
        if (!zoneState.context) throw new Error(`Received init message without context: ${JSON.stringify(message)}`);
        await this.handleInit({
          context: zoneState.context,
          queueState: clone(message.queueState),
          autoplay: true,
          playingQueueIndex: zoneState.playingQueueIndex,
          repeat: zoneState.repeat,
          shuffle: zoneState.shuffle,
          positionMs: 0,
        });
        break;
      }
      case MessageType.UPDATE_QUEUE:
        await this.handleUpdateQueue(
          clone(message.queueState.queue),
          message.queueState.version,
          typeof message.newPlayingQueueIndex === "number" ? message.newPlayingQueueIndex : undefined,
        );
        break;
      case MessageType.PLAY:
        await this.handlePlay();
        break;
      case MessageType.PAUSE:
        await this.handlePause();
        break;
      case MessageType.SEEK:
        await this.handleSeek(Math.max(0, message.positionMs));
        break;
      case MessageType.PREVIOUS:
        await this.handlePrevious();
        break;
      case MessageType.NEXT:
        await this.handleNext();
        break;
      case MessageType.SET_VOLUME:
        await this.handleSetVolume(message.volume);
        break;
      case MessageType.REPEAT:
        await this.handleRepeat(message.repeat);
        break;
      case MessageType.SHUFFLE:
        await this.handleShuffle(message.shuffle);
        break;
      case MessageType.SYNC:
        await this.handleSync(message);
        break;
      case MessageType.ACTIVATE:
        await this.handleActivate(false);
        break;
      case MessageType.DEACTIVATE:
        this.handleDeactivate();
        break;
      case MessageType.SYNC_DEVICES:
        await this.handleSyncDevices(message.devices);
        return;
      case MessageType.NOTIFY:
      case MessageType.HELLO:
      case MessageType.GOODBYE:
        return;
      default:
        console.debug("Unknown message type for message:", message);
        return;
    }
    await this.notify();
  }

  /** Adopts the service's whole state ("queue:sync"). */
  private async handleSync(message: RemoteMessage): Promise<void> {
    const { zoneState, queueState, devices, deviceState } = adoptedSync(
      message as unknown as Parameters<typeof adoptedSync>[0],
    );
    this.commitZoneState(zoneState);
    if (deviceState) this.commitDeviceState(deviceState);
    this.setDevices(devices);
    this.maybeActivateOnConnect();
    this.commitQueueState(queueState);

    const mixer = this.mixer();
    if ((await mixer.getVolume()) !== this.zoneState.volume) await mixer.setVolume(this.zoneState.volume);

    if (this.queueState.queue.length === 0) return;
    await this.loadSong(this.positionNow(zoneState), zoneState.playStatus === PlayStatus.PLAYING);
  }

  private async handleSyncDevices(devices: DeviceState[]): Promise<void> {
    this.setDevices(devices);
    try {
      await this.checkDeviceName();
    } catch (error) {
      console.error("Error checking device name", error);
    }
  }

  /** Gives this device a numbered name when another device of the zone bears the same one. */
  private async checkDeviceName(): Promise<void> {
    const name = uniqueDeviceName(this.deviceState.name, this.deviceId, this.devices);
    if (name !== undefined) await this.setDeviceName(name);
  }

  async setDeviceName(name: string): Promise<void> {
    this.commitDeviceState({ ...this.deviceState, name, version: this.stamp() });
    if (this.isConnected) {
      try {
        await this.notify();
      } catch (error) {
        console.error("Error notifying server", error);
      }
    }
  }

  // ---------------------------------------------------------------- activation

  async activate(deviceId: string): Promise<void> {
    if (!this.isOnline) {
      await this.handleActivate(false);
      return;
    }
    await this.send(this.message(MessageType.ACTIVATE, {}, [deviceId]));
  }

  deactivate(): void {
    this.handleDeactivate();
    this.notify().catch((error) => console.error("Error notifying server", error));
  }

  private async handleActivate(forcePlay: boolean): Promise<void> {
    const now = this.stamp();
    this.commitDeviceState({ ...this.deviceState, isActive: true, activeAt: now, version: now });
    const zone = this.zoneState;
    const positionMs = this.positionNow(zone);
    if (zone.context) {
      await this.handleInit({
        context: zone.context,
        queueState: this.queueState,
        autoplay: forcePlay || zone.playStatus === PlayStatus.PLAYING,
        playingQueueIndex: zone.playingQueueIndex,
        repeat: zone.repeat,
        shuffle: zone.shuffle,
        positionMs,
      });
    }
    this.commitZoneVersion();
  }

  private handleDeactivate(): void {
    const state = { ...this.deviceState, isActive: false, version: this.stamp() };
    this.player.stop().catch((error) => console.error("Error stopping player", error));
    this.commitDeviceState(state);
  }

  private async maybeActivateOnPlay(): Promise<void> {
    if (this.activateOnPlay && !this.isActive && !this.devices.some((device) => device.isActive)) {
      await this.handleActivate(true);
    }
  }

  private maybeActivateOnConnect(): void {
    if (this.activateOnConnect && !this.isActive && !this.devices.some((device) => device.isActive)) {
      this.activate(this.deviceId).catch((error) => console.error("Error activating device on connect", error));
    }
  }

  // ---------------------------------------------------------------- commands

  async init(args: InitArgs): Promise<void> {
    if (args.autoplay) await this.maybeActivateOnPlay();
    if (this.isActive) return this.commands.enqueue({ type: CommandType.INIT, ...args });
    await this.send(
      this.message(MessageType.INIT, {
        zoneState: {
          ...clone(this.zoneState),
          context: args.context,
          playingQueueIndex: args.playingQueueIndex,
          repeat: args.repeat,
          shuffle: args.shuffle,
        },
        deviceState: clone(this.deviceState),
        queueState: clone(args.queue),
      }),
    );
  }

  async play(): Promise<void> {
    await this.maybeActivateOnPlay();
    return this.commandOrMessage({ type: CommandType.PLAY }, MessageType.PLAY);
  }

  async pause(): Promise<void> {
    return this.commandOrMessage({ type: CommandType.PAUSE }, MessageType.PAUSE);
  }

  async previous(): Promise<void> {
    await this.maybeActivateOnPlay();
    return this.commandOrMessage({ type: CommandType.PREVIOUS }, MessageType.PREVIOUS);
  }

  async next(): Promise<void> {
    await this.maybeActivateOnPlay();
    return this.commandOrMessage({ type: CommandType.NEXT }, MessageType.NEXT);
  }

  async setVolume(volume: number): Promise<void> {
    if (volume > 1) throw new Error("Volume can't be greater than 1");
    if (Number.isNaN(volume)) throw new Error("Volume must be a number");
    return this.commandOrMessage({ type: CommandType.SET_VOLUME, volume }, MessageType.SET_VOLUME, { volume });
  }

  async repeat(repeat: RepeatMode): Promise<void> {
    return this.commandOrMessage({ type: CommandType.REPEAT, repeat }, MessageType.REPEAT, { repeat });
  }

  async shuffle(shuffle: ShuffleMode): Promise<void> {
    return this.commandOrMessage({ type: CommandType.SHUFFLE, shuffle }, MessageType.SHUFFLE, { shuffle });
  }

  async seek(positionMs: number): Promise<void> {
    const position = Math.max(0, positionMs);
    return this.commandOrMessage({ type: CommandType.SEEK, positionMs: position }, MessageType.SEEK, {
      positionMs: position,
    });
  }

  async updateQueue(queue: QueueItem[], newPlayingQueueIndex: number): Promise<void> {
    return this.commandOrMessage(
      { type: CommandType.UPDATE_QUEUE, queue: clone(queue), newPlayingQueueIndex },
      MessageType.UPDATE_QUEUE,
      { queueState: { version: this.stamp(), queue: clone(queue) }, newPlayingQueueIndex },
    );
  }

  private async commandOrMessage(command: Command, type: MessageType, payload: object = {}): Promise<void> {
    if (this.isActive) return this.commands.enqueue(command);
    await this.send(this.message(type, payload));
  }



  private async handleCommand(command: Command): Promise<void> {
    switch (command.type) {
      case CommandType.INIT:
        await this.handleInit({
          context: command.context,
          queueState: clone(command.queue),
          autoplay: command.autoplay,
          playingQueueIndex: command.playingQueueIndex,
          repeat: command.repeat,
          shuffle: command.shuffle,
          positionMs: 0,
        });
        break;
      case CommandType.PLAY:
        await this.handlePlay();
        break;
      case CommandType.PAUSE:
        await this.handlePause();
        break;
      case CommandType.PREVIOUS:
        await this.handlePrevious();
        break;
      case CommandType.NEXT:
        await this.handleNext();
        break;
      case CommandType.SET_VOLUME:
        await this.handleSetVolume(command.volume);
        break;
      case CommandType.REPEAT:
        await this.handleRepeat(command.repeat);
        break;
      case CommandType.SHUFFLE:
        await this.handleShuffle(command.shuffle);
        break;
      case CommandType.SEEK:
        await this.handleSeek(command.positionMs);
        break;
      case CommandType.UPDATE_QUEUE:
        await this.handleUpdateQueue(command.queue, undefined, command.newPlayingQueueIndex);
        break;
      default:
        console.debug("Unknown command type for command: ", command);
        return;
    }
    await this.notify();
  }

  // ---------------------------------------------------------------- handlers

  private playingItem(index = this.zoneState.playingQueueIndex): QueueItem | undefined {
    const queue = this.queueState.queue;
    return index >= 0 && index < queue.length ? queue[index] : undefined;
  }

  /** Starts a queue: takes it as given (never shuffled), loads the playing item and hands the mixer the zone's volume. */
  async handleInit(start: StartQueue): Promise<void> {
    const index = bringIndexIntoQueue(start.playingQueueIndex, start.queueState.queue.length);
    this.commitQueueState(clone(start.queueState));
    this.commitZoneState({
      ...this.zoneState,
      context: start.context,
      playingQueueIndex: index,
      repeat: start.repeat,
      shuffle: start.shuffle,
    });
    if (this.queueState.queue.length > 0) await this.loadSong(start.positionMs ?? 0, start.autoplay);
    await this.handleSetVolume(this.zoneState.volume);
    try {
      this.reports.playlistPlayed();
    } catch (error) {
      console.error("Error emitting playlist played event:", error);
    }
    this.commitZoneVersion();
  }

  private async loadSong(positionMs: number, autoplay: boolean): Promise<void> {
    this.reports.songLoaded();
    this.currentPreloadFailures = 0;
    const position = Math.max(0, positionMs);
    const item = this.playingItem();
    if (!item) {
      throw new Error(
        `Could not find song at index ${this.zoneState.playingQueueIndex} ${JSON.stringify(this.queueState.queue)}`,
      );
    }
    this.player.load(item.id, position, autoplay).catch((error) => console.error("Error loading song", error));
    this.setPosition(position);
  }

  async handlePlay(): Promise<void> {
    if (this.zoneState.playStatus === PlayStatus.PLAYING) return;
    this.player.play().catch((error) => console.error("Error playing", error));
    this.setPosition(this.zoneState.positionMs);
    this.commitZoneVersion({ playStatus: PlayStatus.PLAYING });
  }

  async handlePause(): Promise<void> {
    if (this.zoneState.playStatus === PlayStatus.PAUSED) return;
    const position = await this.player.pause();
    this.setPosition(position);
    this.commitZoneVersion({ playStatus: PlayStatus.PAUSED });
  }

  async handleSeek(positionMs: number): Promise<void> {
    try {
      this.player.seek(positionMs);
    } catch (error) {
      console.error("Error seeking", error);
    }
    this.setPosition(positionMs);
    this.commitZoneVersion();
  }

  async handleStop(): Promise<void> {
    if (this.zoneState.playStatus === PlayStatus.STOPPED) return;
    this.player.stop().catch((error) => console.error("Error stopping player", error));
    this.setPosition(0);
    this.commitZoneVersion({ playStatus: PlayStatus.STOPPED });
  }

  async handleSetVolume(volume: number): Promise<void> {
    const mixer = this.mixer();
    await mixer.setVolume(Math.min(1, Math.max(0, volume)));
    const applied = await mixer.getVolume();
    if (applied === this.zoneState.volume) return;
    this.commitZoneVersion({ volume: applied });
  }

  async handleRepeat(repeat: RepeatMode): Promise<void> {
    if (repeat === this.zoneState.repeat) return;
    this.commitZoneVersion({ repeat });
  }

  /** The item after the one at `index` under the repeat mode; creates REPEAT in song-repeat mode. */
  calculateNextQueueItem(index = this.zoneState.playingQueueIndex): { item: QueueItem; index: number } | undefined {
    return this.takeStep(nextQueueItem(this.queueState.queue, index, this.zoneState.repeat));
  }

  calculatePreviousQueueItem(index = this.zoneState.playingQueueIndex): { item: QueueItem; index: number } | undefined {
    return this.takeStep(previousQueueItem(this.queueState.queue, index, this.zoneState.repeat));
  }

  private takeStep(step: QueueStep | undefined): { item: QueueItem; index: number } | undefined {
    if (!step) return undefined;
    if (step.repeated) this.createSongAction(SongAction.REPEAT, step.item.id);
    return { item: step.item, index: step.index };
  }

  async handleNext(): Promise<void> {
    const notedIndex = this.zoneState.playingQueueIndex;
    const notedItem = this.playingItem();
    const notedPosition = this.zoneState.positionMs;

    let next: { item: QueueItem; index: number } | undefined;
    if (notedItem?.removeAfterPlayback) {
      await this.removeItemFromQueue(notedIndex);
      if (notedIndex === 0) {
        // The item after the backup now stands at index 0: it plays next.
        const first = this.playingItem(0);
        next = first ? { item: first, index: 0 } : undefined;
      } else {
        next = this.calculateNextQueueItem(bringIndexIntoQueue(notedIndex - 1, this.queueState.queue.length));
      }
    } else {
      next = this.calculateNextQueueItem();
    }
    if (!next) {
      await this.handleStop();
      return;
    }
    this.commitZoneState({ ...this.zoneState, playingQueueIndex: next.index });
    await this.loadSong(0, true);
    this.commitZoneVersion();
    if (notedItem) this.createSongAction(SongAction.NEXT, notedItem.id, Math.floor(notedPosition / 1000));
  }

  async handlePrevious(): Promise<void> {
    const previous = this.calculatePreviousQueueItem();
    if (!previous) {
      await this.handleStop();
      return;
    }
    this.commitZoneState({ ...this.zoneState, playingQueueIndex: previous.index });
    await this.loadSong(0, true);
    const song = this.playingItem();
    const position = this.zoneState.positionMs;
    this.commitZoneVersion();
    if (song) this.createSongAction(SongAction.PREVIOUS, song.id, Math.floor(position / 1000));
  }

  /** Replaces the queue; dropped when the current queue is empty. */
  async handleUpdateQueue(queue: QueueItem[], version?: number, newPlayingQueueIndex?: number): Promise<void> {
    if (this.queueState.queue.length === 0) return;
    const wasPlaying = this.playingItem();
    this.commitQueueState({ version: version ?? this.stamp(), queue });
    this.commitZoneVersion({ playingQueueIndex: playingIndexAfterUpdate(wasPlaying, queue, newPlayingQueueIndex) });
    this.preload().catch((error) => console.error("Error preloading", error));
  }

  private async removeItemFromQueue(index: number): Promise<void> {
    const { queue, playing } = queueWithout(this.queueState.queue, index, this.zoneState.playingQueueIndex);
    await this.handleUpdateQueue(queue, undefined, playing);
  }

  private async addItemToQueue(item: QueueItem, index: number): Promise<void> {
    const queue = [...this.queueState.queue];
    queue.splice(Math.min(Math.max(0, index), queue.length), 0, item);
    await this.handleUpdateQueue(queue, undefined, this.zoneState.playingQueueIndex);
  }

  async handleShuffle(mode: ShuffleMode): Promise<void> {
    if (mode === this.zoneState.shuffle) return;
    const queue = this.queueState.queue;
    const playing = this.playingItem();
    if (queue.length === 0 || !playing) return;
    if (mode === ShuffleMode.ON) {
      const shuffled = shuffledQueue(queue, playing);
      await this.handleUpdateQueue(shuffled.queue, undefined, shuffled.index);
    } else {
      const context = this.zoneState.context;
      if (!context) return;
      if (this.isOnline) {
        const songIds = await this.contextSongIds(context);
        if (!songIds) return;
        const ordered = unshuffledQueue(queue, playing, songIds);
        await this.handleUpdateQueue(ordered.queue, undefined, ordered.index);
      }
    }
    this.commitZoneVersion({ shuffle: mode });
  }

  private async contextSongIds(context: Context): Promise<Set<string> | undefined> {
    if (context.type === ContextType.PLAYLIST && context.id) {
      const playlist = await this.services.playlists.getOne(context.id, false);
      return new Set((playlist.song_playlists ?? []).flatMap((entry) => (entry?.song ? [entry.song.id] : [])));
    }
    if (context.type === ContextType.FAVOURITES) {
      const [playlists, songs] = await Promise.all([
        this.services.users.getFavoritePlaylists(this.userId),
        this.services.users.getFavoriteSongs(this.userId),
      ]);
      const ids = playlists.flatMap((playlist) =>
        (playlist?.song_playlists ?? []).flatMap((entry) => (entry?.song ? [entry.song.id] : [])),
      );
      return new Set([...ids, ...songs.map((song) => song.id)]);
    }
    return undefined;
  }

  // ---------------------------------------------------------------- song actions

  /** Same action word within one play request, same key; a new play request, new keys. */
  idempotencyKey(action: SongAction): string {
    const requestNamespace = uuidv5(String(this.playRequestId), this.namespace);
    return uuidv5(ACTION_WORDS[action], requestNamespace);
  }

  private createSongAction(action: SongAction, songId: string, timestampInSeconds?: number): void {
    if (!this.isOnline) return;
    const name = ACTION_WORDS[action].toUpperCase();
    try {
      this.services.songs
        .createAction({
          songId,
          userId: this.userId,
          timestampInSeconds: action === SongAction.REPEAT ? undefined : timestampInSeconds,
          action,
          idempotencyKey: this.idempotencyKey(action),
        })
        .catch((error) =>
          console.error(`Could not create ${name} song action for song id ${songId}: ${errorMessage(error)}`),
        );
    } catch (error) {
      console.error(`Could not create ${name} song action for song id ${songId}: ${errorMessage(error)}`);
    }
  }

  // ---------------------------------------------------------------- player events

  async onPlayerEvent(event: PlayerSyncEvent): Promise<void> {
    if (event.zoneId && event.zoneId !== this.zoneId) {
      console.debug("Ignoring player event for different zone: ", event.zoneId);
      return;
    }
    if (event.type === PlayerEventType.PLAY_REQUEST_ID_CHANGED) {
      this.playRequestId = event.playRequestId;
      return;
    }
    if (event.playRequestId !== this.playRequestId) {
      console.debug("Ignoring player event for old playRequestId: ", event.playRequestId);
      return;
    }
    if (!this.isActive) {
      console.debug("Ignoring player event for inactive device");
      return;
    }
    try {
      await this.handlePlayerEvent(event);
    } catch (error) {
      console.error("Error processing player event");
      console.error(`Error processing player event: ${JSON.stringify(event)}`, error);
    }
  }

  private eventPosition(event: PlayerSyncEvent): number {
    return Math.round(event.positionMs ?? 0);
  }

  private eventMeasuredAt(event: PlayerSyncEvent): number {
    return event.positionMeasuredAt ? event.positionMeasuredAt + this.serverTimeDelta : this.now();
  }

  private eventSeconds(event: PlayerSyncEvent): number {
    return Math.floor((event.positionMs ?? 0) / 1000);
  }

  private async handlePlayerEvent(event: PlayerSyncEvent): Promise<void> {
    switch (event.type) {
      case PlayerEventType.STOPPED:
        await this.handleStop();
        await this.notify();
        break;
      case PlayerEventType.PAUSED:
        this.setPosition(this.eventPosition(event), this.eventMeasuredAt(event));
        this.commitZoneVersion({ playStatus: PlayStatus.PAUSED });
        await this.notify();
        if (event.songId) this.createSongAction(SongAction.PAUSE, event.songId, this.eventSeconds(event));
        break;
      case PlayerEventType.LOADING:
        this.setPosition(this.eventPosition(event), this.now());
        this.commitZoneVersion({ playStatus: PlayStatus.LOADING });
        await this.notify();
        break;
      case PlayerEventType.CAN_PRELOAD:
        this.currentPreloadFailures = 0;
        await this.preload();
        break;
      case PlayerEventType.LOAD_FAILED:
        await this.handleLoadFailedEvent(event);
        break;
      case PlayerEventType.PRELOAD_FAILED:
        await this.handlePreloadFailedEvent(event);
        break;
      case PlayerEventType.SEEKED:
        this.setPosition(this.eventPosition(event), this.eventMeasuredAt(event));
        this.commitZoneVersion();
        if (event.songId) this.createSongAction(SongAction.SEEK, event.songId, this.eventSeconds(event));
        await this.notify();
        break;
      case PlayerEventType.PLAYING:
        this.currentLoadFailures = 0;
        this.setPosition(this.eventPosition(event), this.eventMeasuredAt(event));
        try {
          this.reports.started(event);
        } catch (error) {
          console.error("Error emitting song started event:", error);
        }
        this.commitZoneVersion({ playStatus: PlayStatus.PLAYING });
        await this.notify();
        if (event.songId) this.createSongAction(SongAction.PLAY, event.songId, this.eventSeconds(event));
        break;
      case PlayerEventType.SONG_ENDED:
        try {
          this.reports.ended(event);
        } catch (error) {
          console.error("Error emitting song ended event:", error);
        }
        await this.handleNext();
        await this.notify();
        break;
      case PlayerEventType.TIME_UPDATE:
        this.reports.progress(event);
        break;
      default:
        console.debug("Unknown player event type received for event:", event);
    }
  }

  private async handleLoadFailedEvent(event: PlayerSyncEvent): Promise<void> {
    const playing = this.playingItem();
    const backupSong = event.backupSong;
    if (this.currentLoadFailures >= MAX_CONSECUTIVE_FAILURES) {
      await this.pause();
      console.error("Cancelled loading as 10 consecutive load failures occurred");
      console.error(`Consecutive load failures: ${JSON.stringify(event)}`);
      this.currentLoadFailures = 0;
      return;
    }
    await delay(FAILURE_BACKOFF_STEP_MS * this.currentLoadFailures);
    this.currentLoadFailures += 1;
    if (backupSong && playing?.id !== backupSong) {
      await this.addItemToQueue(
        { id: backupSong, type: QueueItemType.SONG, removeAfterPlayback: true },
        this.zoneState.playingQueueIndex + 1,
      );
    }
    await this.handleNext();
    await this.notify();
  }

  /** Tells the player the song that plays next; answers nothing when there is none. */
  async preload(): Promise<void> {
    const next = this.calculateNextQueueItem();
    if (!next) {
      console.debug("No next item in queue to preload");
      return;
    }
    await this.player.preload(next.item.id);
  }

  private async handlePreloadFailedEvent(event: PlayerSyncEvent): Promise<void> {
    const reachedLimit = this.currentPreloadFailures >= MAX_CONSECUTIVE_FAILURES;
    const nonRetryable = event.failReason !== undefined && NON_RETRYABLE_PRELOAD_FAIL_REASONS.includes(event.failReason);
    if (reachedLimit || nonRetryable) {
      const why = reachedLimit ? "10 consecutive preload failures" : `Non-retryable error (${event.failReason})`;
      console.error(`Cancelled preload: ${why}`);
      console.error(`Preload failure event: ${JSON.stringify(event)}`);
      return;
    }
    await delay(FAILURE_BACKOFF_STEP_MS * this.currentPreloadFailures);
    this.preload().catch((error) => console.error("Error preloading", error));
    this.currentPreloadFailures += 1;
  }

  // ---------------------------------------------------------------- storage

  eraseStatesFromStorage(): Promise<void> {
    return this.persistence.erase();
  }
}
