import { MessageType, RepeatMode, ShuffleMode } from "./enums";

type Check = (message: Record<string, any>) => string | undefined;

const isObject = (value: unknown): value is Record<string, any> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

function queueState(value: unknown, field: string): string | undefined {
  if (!isObject(value)) return `${field} is not an object`;
  if (!Array.isArray(value.queue)) return `${field}.queue is not a list`;
  for (const item of value.queue) {
    if (!isObject(item) || typeof item.id !== "string") return `${field}.queue holds an item without an id`;
  }
  return undefined;
}

function zoneState(value: unknown): string | undefined {
  if (!isObject(value)) return "zoneState is not an object";
  for (const field of ["version", "volume", "playStatus", "playingQueueIndex", "positionMs", "repeat", "shuffle"]) {
    if (!isNumber(value[field])) return `zoneState.${field} is not a number`;
  }
  return undefined;
}

function deviceList(value: unknown): string | undefined {
  if (!Array.isArray(value)) return "devices is not a list";
  if (!value.every((device) => isObject(device) && typeof device.deviceId === "string")) {
    return "devices holds a device without an id";
  }
  return undefined;
}

const oneOf = (values: object) => new Set<unknown>(Object.values(values));
const MESSAGE_TYPES = oneOf(MessageType);
const REPEAT_MODES = oneOf(RepeatMode);
const SHUFFLE_MODES = oneOf(ShuffleMode);

const PAYLOAD_CHECKS: Partial<Record<string, Check>> = {
  [MessageType.INIT]: (m) => zoneState(m.zoneState) ?? queueState(m.queueState, "queueState"),
  [MessageType.UPDATE_QUEUE]: (m) =>
    queueState(m.queueState, "queueState") ??
    (m.newPlayingQueueIndex !== undefined && !isNumber(m.newPlayingQueueIndex)
      ? "newPlayingQueueIndex is not a number"
      : undefined),
  [MessageType.SEEK]: (m) => (isNumber(m.positionMs) ? undefined : "positionMs is not a number"),
  [MessageType.SET_VOLUME]: (m) => (isNumber(m.volume) ? undefined : "volume is not a number"),
  [MessageType.REPEAT]: (m) => (REPEAT_MODES.has(m.repeat) ? undefined : "repeat is not a repeat mode"),
  [MessageType.SHUFFLE]: (m) => (SHUFFLE_MODES.has(m.shuffle) ? undefined : "shuffle is not a shuffle mode"),
  [MessageType.SYNC]: (m) =>
    zoneState(m.zoneState) ??
    queueState(m.queueState, "queueState") ??
    deviceList(m.devices) ??
    (m.deviceState !== undefined && m.deviceState !== null && !isObject(m.deviceState)
      ? "deviceState is not an object"
      : undefined),
  [MessageType.SYNC_DEVICES]: (m) => deviceList(m.devices),
};

/**
 * Why a message's envelope cannot be judged (its type, recipients or
 * stateUpdateId mistyped), or nothing when it can.
 */
export function validateEnvelope(message: Record<string, any>): string | undefined {
  if (typeof message.type !== "string") return "type is not a text";
  if (message.stateUpdateId !== undefined && !isNumber(message.stateUpdateId)) return "stateUpdateId is not a number";
  if (message.recipient !== undefined && !Array.isArray(message.recipient)) return "recipient is not a list";
  return undefined;
}

/** Whether the type is one this client knows. */
export function isKnownMessageType(type: unknown): boolean {
  return MESSAGE_TYPES.has(type);
}

/**
 * Why the payload of a message of a known type cannot be handled (a missing
 * or mistyped field), or nothing when it can.
 */
export function validatePayload(message: Record<string, any>): string | undefined {
  return PAYLOAD_CHECKS[message.type]?.(message);
}
