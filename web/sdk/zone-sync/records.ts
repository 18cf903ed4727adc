import { ContextType, DeviceType, PlayStatus, QueueItemType, RepeatMode, ShuffleMode } from "./enums";

/** What a queue was made from: a playlist id, or "favourites" for the favourites. */
export interface Context {
  type: ContextType;
  id: string;
}

/** The zone's shared playback state. Times are server time (ms since the epoch). */
export interface ZoneState {
  version: number;
  volume: number;
  playStatus: PlayStatus;
  playingQueueIndex: number;
  positionMs: number;
  positionMeasuredAt: number;
  repeat: RepeatMode;
  shuffle: ShuffleMode;
  context?: Context;
}

export interface QueueItem {
  id: string;
  type: QueueItemType;
  /** True only for a backup song inserted after a load failure. */
  removeAfterPlayback?: boolean;
}

export interface QueueState {
  version: number;
  queue: QueueItem[];
}

export interface DeviceState {
  version: number;
  deviceId: string;
  name: string;
  isActive: boolean;
  type: DeviceType;
  activeAt?: number;
  lastCommunicationStateUpdateId?: number;
  lastCommunicationDeviceId?: string;
}

/** Local heartbeat of a device; kept on this machine only, never sent. */
export interface TrackedDeviceState {
  deviceId: string;
  lastCommunicationTime: number;
}

export function initialZoneState(): ZoneState {
  return {
    version: 0,
    volume: 0.5,
    playStatus: PlayStatus.STOPPED,
    playingQueueIndex: 0,
    positionMs: 0,
    positionMeasuredAt: 0,
    repeat: RepeatMode.QUEUE,
    shuffle: ShuffleMode.OFF,
  };
}

export function initialQueueState(): QueueState {
  return { version: 0, queue: [] };
}

/** "Player " and a whole number from 0 to 999 drawn at random. */
export function randomDeviceName(random: () => number = Math.random): string {
  return `Player ${Math.floor(random() * 1000)}`;
}

export function initialDeviceState(device: {
  deviceId: string;
  type: DeviceType;
  name?: string;
}): DeviceState {
  return {
    version: 0,
    deviceId: device.deviceId,
    name: device.name || randomDeviceName(),
    isActive: false,
    type: device.type,
  };
}

/**
 * Two items are the same item when id, type and removeAfterPlayback are all
 * equal; an absent removeAfterPlayback differs from false.
 */
export function isSameQueueItem(a: QueueItem, b: QueueItem): boolean {
  return a.id === b.id && a.type === b.type && a.removeAfterPlayback === b.removeAfterPlayback;
}
