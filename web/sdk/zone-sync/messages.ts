import { MessageType, RepeatMode, ShuffleMode, SongEndType, SongProgress } from "./enums";
import type { DeviceState, QueueItem, QueueState, ZoneState } from "./records";

export const DEFAULT_PROTOCOL_VERSION = "0.0.1";
/** Socket.IO namespace of the zone-synchronisation endpoint. */
export const ZONE_SYNC_NAMESPACE = "/connectedzone";

/** Fields every message carries besides its payload. */
export interface MessageEnvelope<T extends MessageType = MessageType> {
  type: T;
  protocolVersion: string;
  zoneId: string;
  deviceId: string;
  /** Devices the message is meant for; empty means every device of the zone. */
  recipient: string[];
  /** Server time at which the sender created the message. */
  stateUpdateId: number;
}

type Message<T extends MessageType, P = unknown> = MessageEnvelope<T> & P;

export type AckMessage = Message<typeof MessageType.ACK>;
export type HelloMessage = Message<
  typeof MessageType.HELLO,
  { zoneState: ZoneState; deviceState: DeviceState; queueState: QueueState; previousDeviceIds: string[] }
>;
export type NotifyMessage = Message<
  typeof MessageType.NOTIFY,
  { zoneState: ZoneState; deviceState: DeviceState; queueState: QueueState }
>;
export type GoodbyeMessage = Message<typeof MessageType.GOODBYE>;
export type ActivateMessage = Message<typeof MessageType.ACTIVATE>;
export type DeactivateMessage = Message<typeof MessageType.DEACTIVATE>;
export type SyncDevicesMessage = Message<typeof MessageType.SYNC_DEVICES, { devices: DeviceState[] }>;
export type SyncMessage = Message<
  typeof MessageType.SYNC,
  { zoneState: ZoneState; queueState: QueueState; devices: DeviceState[]; deviceState?: DeviceState }
>;
export type InitMessage = Message<
  typeof MessageType.INIT,
  { zoneState: ZoneState; deviceState: DeviceState; queueState: QueueState }
>;
export type UpdateQueueMessage = Message<
  typeof MessageType.UPDATE_QUEUE,
  { queueState: { version: number; queue: QueueItem[] }; newPlayingQueueIndex: number }
>;
export type PlayMessage = Message<typeof MessageType.PLAY>;
export type PauseMessage = Message<typeof MessageType.PAUSE>;
export type SeekMessage = Message<typeof MessageType.SEEK, { positionMs: number }>;
export type PreviousMessage = Message<typeof MessageType.PREVIOUS>;
export type NextMessage = Message<typeof MessageType.NEXT>;
export type RepeatMessage = Message<typeof MessageType.REPEAT, { repeat: RepeatMode }>;
export type ShuffleMessage = Message<typeof MessageType.SHUFFLE, { shuffle: ShuffleMode }>;
export type SetVolumeMessage = Message<typeof MessageType.SET_VOLUME, { volume: number }>;
export type VolumeUpMessage = Message<typeof MessageType.VOLUME_UP>;
export type VolumeDownMessage = Message<typeof MessageType.VOLUME_DOWN>;
export type ErrorMessage = Message<typeof MessageType.ERROR>;

export interface SongStart {
  playlistId: string;
  songId: string;
  playRequestId: number;
}
export interface SongProgressReport extends SongStart {
  event: SongProgress;
}
export interface SongEnd extends SongStart {
  /** Milliseconds. */
  listenedDuration: number;
  songEndType: SongEndType;
}
export type SongStartedMessage = Message<typeof MessageType.SONG_STARTED, { songStart: SongStart }>;
export type SongProgressMessage = Message<typeof MessageType.SONG_PROGRESS, { songProgress: SongProgressReport }>;
export type SongEndedMessage = Message<typeof MessageType.SONG_ENDED, { songEnd: SongEnd }>;
export type PlaylistPlayedMessage = Message<typeof MessageType.PLAYLIST_PLAYED, { playlistId: string }>;

export type ZoneSyncMessage =
  | AckMessage
  | HelloMessage
  | NotifyMessage
  | GoodbyeMessage
  | ActivateMessage
  | DeactivateMessage
  | SyncDevicesMessage
  | SyncMessage
  | InitMessage
  | UpdateQueueMessage
  | PlayMessage
  | PauseMessage
  | SeekMessage
  | PreviousMessage
  | NextMessage
  | RepeatMessage
  | ShuffleMessage
  | SetVolumeMessage
  | VolumeUpMessage
  | VolumeDownMessage
  | ErrorMessage
  | SongStartedMessage
  | SongProgressMessage
  | SongEndedMessage
  | PlaylistPlayedMessage;

/** The service's answer to every acknowledged message. */
export interface AckReply {
  /** Service time, ms since the Unix epoch. */
  timestamp: number;
}

/** Connection payload of the zone endpoint. */
export interface ZoneSyncAuth {
  zoneId: string;
  deviceId: string;
  accessToken: string;
}

/** An empty recipient list means every device of the zone. */
export function isMessageForDevice(message: Pick<MessageEnvelope, "recipient">, deviceId: string): boolean {
  return !message.recipient || message.recipient.length === 0 || message.recipient.includes(deviceId);
}

/**
 * The zone endpoint lives at the service's web root: the web API's base
 * address with its "/api" part taken out.
 */
export function webRootFromApiBase(apiBaseUrl: string): string {
  const url = new URL(apiBaseUrl);
  url.pathname = url.pathname.replace(/\/api\/?$/, "") || "/";
  url.search = "";
  url.hash = "";
  return url.toString().replace(/\/$/, "");
}
