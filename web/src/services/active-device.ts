// Which device of a zone plays: what the zone's device list says, whoever
// holds the list (the zone client's state, the device store).
import type { DeviceState } from "../../sdk";

/** A device record as the store keeps it: a device state, with a volume for this program's own device. */
export type StoredDevice = Omit<DeviceState, "type"> & Partial<Pick<DeviceState, "type">> & { volume?: number };

export const ActiveDeviceType = { TAB: 1, DIFFERENT_DEVICE: 2 } as const;
export type ActiveDeviceType = (typeof ActiveDeviceType)[keyof typeof ActiveDeviceType];

export interface IActiveDevice {
  type: ActiveDeviceType;
  device: StoredDevice;
}

/** Among the active devices, the one with the highest version; of equal versions the first listed. */
export function getActiveDevice(devices: readonly StoredDevice[]): IActiveDevice | undefined {
  let best: StoredDevice | undefined;
  for (const device of devices) {
    if (device.isActive && (!best || device.version > best.version)) best = device;
  }
  return best ? { type: ActiveDeviceType.DIFFERENT_DEVICE, device: best } : undefined;
}
