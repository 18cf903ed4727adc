// The zone client's rules that need no connection, player or clock of their
// own: which incoming messages count, where the queue goes next, what a
// "queue:sync" leaves the device holding, and how a device keeps its name
// unique. Every function answers a value and changes nothing it is given.
import { PlayStatus, RepeatMode } from "./enums";
import { isSameQueueItem, type DeviceState, type QueueItem, type QueueState, type ZoneState } from "./records";

/** What the client knows of itself when it judges an incoming message. */
export interface Listener {
  deviceId: string;
  zoneId: string;
  /** The version of the zone state it holds. */
  zoneVersion: number;
}

export type Screening =
  /** Not for this device, or old news: dropped without being recorded as heard. */
  | { verdict: "drop"; log: [string, ...unknown[]] }
  /** Heard: recorded, then handled (or dropped later for what it says). */
  | { verdict: "heard" };

/** The envelope fields the identity tests and the version rule read. */
export interface Envelope {
  [field: string]: unknown;
  deviceId?: unknown;
  zoneId?: unknown;
  recipient?: unknown;
  stateUpdateId?: unknown;
}

/**
 * The four tests an incoming message passes before it counts as heard, in
 * order: not from this device, for this zone, for this device (an empty or
 * missing recipient list means every device), newer than the zone state held.
 * A message without a stateUpdateId passes the last test.
 */
export function screenMessage(message: Envelope, self: Listener): Screening {
  if (message.deviceId === self.deviceId) return { verdict: "drop", log: ["Ignoring message originating from self"] };
  if (message.zoneId !== self.zoneId) {
    return { verdict: "drop", log: ["Ignoring message for different zone: ", message.zoneId] };
  }
  if (Array.isArray(message.recipient) && message.recipient.length > 0 && !message.recipient.includes(self.deviceId)) {
    return { verdict: "drop", log: ["Ignoring message not intended for this device"] };
  }
  if (typeof message.stateUpdateId === "number" && message.stateUpdateId <= self.zoneVersion) {
    return { verdict: "drop", log: ["Ignoring message with old stateUpdateId: ", message.stateUpdateId] };
  }
  return { verdict: "heard" };
}

/** Message types an inactive device still takes. */
const TAKEN_WHEN_INACTIVE = new Set(["device:activate", "queue:sync", "device:sync"]);

export function isTakenWhenInactive(type: string): boolean {
  return TAKEN_WHEN_INACTIVE.has(type);
}

/** 0 for an empty queue, the last index beyond the end, 0 when negative. */
export function bringIndexIntoQueue(index: number, length: number): number {
  if (length === 0 || index < 0) return 0;
  return index >= length ? length - 1 : index;
}

/** The position now of a zone state at server time `now`; the measuring time counts only while playing. */
export function positionNow(state: ZoneState, now: number): number {
  if (state.playStatus !== PlayStatus.PLAYING || !state.positionMeasuredAt) return state.positionMs;
  return Math.max(0, state.positionMs + (now - state.positionMeasuredAt));
}

export interface QueueStep {
  item: QueueItem;
  index: number;
  /** The same song again because of the repeat mode (a REPEAT song action). */
  repeated: boolean;
}

const itemAt = (queue: QueueItem[], index: number): QueueItem | undefined =>
  index >= 0 && index < queue.length ? queue[index] : undefined;

/** The item after the one at `index` under the repeat mode; nothing at the end of a queue that does not repeat. */
export function nextQueueItem(queue: QueueItem[], index: number, repeat: RepeatMode): QueueStep | undefined {
  if (queue.length === 0) return undefined;
  if (repeat === RepeatMode.SONG) {
    const item = itemAt(queue, index);
    return item ? { item, index, repeated: true } : undefined;
  }
  if (index !== queue.length - 1) {
    const item = itemAt(queue, index + 1);
    return item ? { item, index: index + 1, repeated: false } : undefined;
  }
  if (repeat === RepeatMode.QUEUE) return { item: queue[0], index: 0, repeated: false };
  return undefined;
}

/** The item before the one at `index`: the same one in song-repeat mode and at the start of a queue that does not repeat. */
export function previousQueueItem(queue: QueueItem[], index: number, repeat: RepeatMode): QueueStep | undefined {
  if (queue.length === 0) return undefined;
  if (repeat === RepeatMode.SONG || (index === 0 && repeat !== RepeatMode.QUEUE)) {
    const item = itemAt(queue, index);
    return item ? { item, index, repeated: true } : undefined;
  }
  if (index === 0) return { item: queue[queue.length - 1], index: queue.length - 1, repeated: false };
  const item = itemAt(queue, index - 1);
  return item ? { item, index: index - 1, repeated: false } : undefined;
}

/** A queue without the item at `index`, and the playing index that keeps the playing item. */
export function queueWithout(queue: QueueItem[], index: number, playing: number): { queue: QueueItem[]; playing: number } {
  const rest = queue.filter((_, i) => i !== index);
  return { queue: rest, playing: bringIndexIntoQueue(index < playing ? playing - 1 : playing, rest.length) };
}

/** What a "queue:sync" leaves the device holding: the service's records, the playing index brought into the queue. */
export function adoptedSync(message: {
  zoneState: ZoneState;
  queueState: QueueState;
  devices: DeviceState[];
  deviceState?: DeviceState | null;
}): { zoneState: ZoneState; queueState: QueueState; devices: DeviceState[]; deviceState?: DeviceState } {
  const queueState = structuredClone(message.queueState);
  const zoneState = structuredClone(message.zoneState);
  zoneState.playingQueueIndex = bringIndexIntoQueue(zoneState.playingQueueIndex, queueState.queue.length);
  return {
    zoneState,
    queueState,
    devices: structuredClone(message.devices),
    ...(message.deviceState ? { deviceState: structuredClone(message.deviceState) } : {}),
  };
}

const NUMBERED = /^(.*) \((\d+)\)$/;

function splitName(name: string): { base: string; number?: number } {
  const match = NUMBERED.exec(name);
  return match ? { base: match[1], number: Number(match[2]) } : { base: name };
}

/**
 * The name this device takes when another device of the zone bears its
 * name: the base name and one more than the largest number among the
 * others of that base (counting from 1). Nothing when the name is unique.
 */
export function uniqueDeviceName(name: string, deviceId: string, devices: DeviceState[]): string | undefined {
  const others = devices.filter((device) => device.deviceId !== deviceId);
  if (!others.some((device) => device.name === name)) return undefined;
  const { base } = splitName(name);
  let largest = 1;
  for (const other of others) {
    const parts = splitName(other.name ?? "");
    if (parts.base === base && parts.number !== undefined) largest = Math.max(largest, parts.number);
  }
  return `${base} (${largest + 1})`;
}

/**
 * The playing index once the queue is replaced: the index given, else where
 * the item that was playing now stands (-1 when it is gone or nothing played).
 */
export function playingIndexAfterUpdate(
  wasPlaying: QueueItem | undefined,
  queue: QueueItem[],
  newPlayingQueueIndex?: number,
): number {
  if (newPlayingQueueIndex !== undefined) return newPlayingQueueIndex;
  return wasPlaying ? queue.findIndex((item) => isSameQueueItem(item, wasPlaying)) : -1;
}

/** The reordered list with the playing item put back at the index it had in the queue. */
function keepPlayingInPlace(list: QueueItem[], playing: QueueItem, index: number): QueueItem[] {
  const at = list.findIndex((item) => item.id === playing.id);
  if (at >= 0) list.splice(at, 1);
  list.splice(index, 0, playing);
  return list;
}

/**
 * The queue in random order (`random` answers numbers in [0, 1)), the
 * playing item where it was; answers the queue and the playing index.
 */
export function shuffledQueue(
  queue: QueueItem[],
  playing: QueueItem,
  random: () => number = Math.random,
): { queue: QueueItem[]; index: number } {
  const index = queue.findIndex((item) => item.id === playing.id);
  const shuffled = [...queue];
  for (let n = shuffled.length - 1; n >= 1; n--) {
    const k = Math.floor(random() * (n + 1));
    [shuffled[n], shuffled[k]] = [shuffled[k], shuffled[n]];
  }
  return { queue: keepPlayingInPlace(shuffled, playing, index), index };
}

/**
 * The queue ordered back: the songs of the context first, then the others,
 * each in queue order, the playing item where it was.
 */
export function unshuffledQueue(
  queue: QueueItem[],
  playing: QueueItem,
  contextSongIds: ReadonlySet<string>,
): { queue: QueueItem[]; index: number } {
  const index = queue.findIndex((item) => item.id === playing.id);
  const inContext = queue.filter((item) => contextSongIds.has(item.id));
  const others = queue.filter((item) => !contextSongIds.has(item.id));
  return { queue: keepPlayingInPlace([...inContext, ...others], playing, index), index };
}
