// Rules of the speaker selector that do not draw anything.
import { format } from "date-fns";
import type { StoredDevice } from "../../stores/device-store";
import type { SpeakerView } from "../screen-sources";

export const MS_BEFORE_OFFLINE = 90_000;

export const DeviceStatus = {
  CONNECTED: "connected",
  CONNECTED_OFFLINE: "connected-offline",
  ONLINE: "online",
  OFFLINE: "offline",
} as const;
export type DeviceStatus = (typeof DeviceStatus)[keyof typeof DeviceStatus];

export function isStale(device: Pick<StoredDevice, "lastCommunicationStateUpdateId">, now: number): boolean {
  const stamp = device.lastCommunicationStateUpdateId;
  return stamp !== undefined && stamp !== null && now - stamp > MS_BEFORE_OFFLINE;
}

export function deviceStatus(device: StoredDevice, now: number): DeviceStatus {
  const stale = isStale(device, now);
  if (device.isActive) return stale ? DeviceStatus.CONNECTED_OFFLINE : DeviceStatus.CONNECTED;
  return stale ? DeviceStatus.OFFLINE : DeviceStatus.ONLINE;
}

/** This device first, then the active ones, then the rest as received; as received when this device is not listed. */
export function orderDevices(devices: readonly StoredDevice[], homeId: string | undefined): StoredDevice[] {
  const home = devices.find((device) => device.deviceId === homeId);
  if (!home) return [...devices];
  const others = devices.filter((device) => device !== home);
  return [home, ...others.filter((d) => d.isActive), ...others.filter((d) => !d.isActive)];
}

/** By name in the page's locale order, the first speaker named "Default Speaker" on top. */
export function sortSpeakers(speakers: readonly SpeakerView[]): SpeakerView[] {
  const sorted = [...speakers].sort((a, b) => a.device.device_name.localeCompare(b.device.device_name));
  const index = sorted.findIndex((speaker) => speaker.device.device_name === "Default Speaker");
  if (index > 0) sorted.unshift(...sorted.splice(index, 1));
  return sorted;
}

export function lastOnline(activeAt: number): string {
  return `Last online at ${format(activeAt, "MMM dd, hh:mm a")}`;
}
