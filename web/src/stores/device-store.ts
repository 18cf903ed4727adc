// This program's device in each zone and its state as the zone client last
// reported it. The zone's device list and which device plays are read from
// the zone client itself (providers/connected-zone-state); `devices` is no
// longer filled by the zone connections.
import { v4 as uuidv4 } from "uuid";
import { randomDeviceName } from "../../sdk";
import { getActiveDevice, type IActiveDevice, type StoredDevice } from "../services/active-device";
import { createPersistedStore } from "./create-store";

export { ActiveDeviceType, getActiveDevice, type IActiveDevice, type StoredDevice } from "../services/active-device";

export const DEVICE_STORE_KEY = "device-store";

export interface DeviceData {
  home: StoredDevice;
  selected: StoredDevice;
  devices: StoredDevice[];
  isLoading: boolean;
}

export function newDevice(): StoredDevice {
  return { version: 0, deviceId: uuidv4(), name: randomDeviceName(), volume: 1, isActive: false };
}

function newDeviceData(home: StoredDevice = newDevice(), selected: StoredDevice = home): DeviceData {
  return { home, selected, devices: [], isLoading: false };
}

function activeDeviceOf(data: DeviceData | undefined): IActiveDevice | undefined {
  if (!data?.home || !data.devices) return undefined;
  return getActiveDevice(data.devices);
}

function isActiveIn(data: DeviceData | undefined): boolean {
  const active = activeDeviceOf(data);
  return !!active && active.device.deviceId === data!.home.deviceId;
}

export interface DeviceStoreState {
  deviceData: Record<string, DeviceData>;
  getHomeDevice(zoneId: string): StoredDevice | undefined;
  getSelectedDevice(zoneId: string): StoredDevice | undefined;
  getDevices(zoneId: string): StoredDevice[] | undefined;
  getDeviceData(zoneId: string): DeviceData | undefined;
  createDeviceData(zoneId: string): void;
  setHomeDevice(zoneId: string, partial: Partial<StoredDevice>): void;
  setSelectedDevice(zoneId: string, device: StoredDevice): void;
  setDevices(zoneId: string, devices: StoredDevice[]): void;
  setIsLoading(zoneId: string, isLoading: boolean): void;
  isActiveDevice(zoneId: string): boolean;
}

/** What the zone connections use of the device store. */
export type DeviceManager = Pick<
  DeviceStoreState,
  | "getHomeDevice"
  | "getSelectedDevice"
  | "getDevices"
  | "getDeviceData"
  | "setHomeDevice"
  | "setSelectedDevice"
  | "setDevices"
  | "setIsLoading"
>;

export function makeDeviceStore() {
  return createPersistedStore<DeviceStoreState>(
    (set, get) => {
      const update = (zoneId: string, change: (data: DeviceData | undefined) => DeviceData) =>
        set((state) => ({ deviceData: { ...state.deviceData, [zoneId]: change(state.deviceData[zoneId]) } }));
      return {
        deviceData: {},
        getHomeDevice: (zoneId) => get().deviceData[zoneId]?.home,
        getSelectedDevice: (zoneId) => get().deviceData[zoneId]?.selected,
        getDevices: (zoneId) => get().deviceData[zoneId]?.devices,
        getDeviceData: (zoneId) => get().deviceData[zoneId],
        createDeviceData: (zoneId) => {
          if (!get().deviceData[zoneId]) update(zoneId, () => newDeviceData());
        },
        setHomeDevice: (zoneId, partial) =>
          update(zoneId, (data) =>
            data ? { ...data, home: { ...data.home, ...partial } } : newDeviceData({ ...newDevice(), ...partial }),
          ),
        setSelectedDevice: (zoneId, device) =>
          update(zoneId, (data) => {
            if (!data) return { ...newDeviceData(), selected: device };
            const devices = data.devices?.map((d) => ({ ...d, isActive: d.deviceId === device.deviceId }));
            return { ...data, selected: device, devices };
          }),
        setDevices: (zoneId, devices) => update(zoneId, (data) => ({ ...(data ?? newDeviceData()), devices })),
        setIsLoading: (zoneId, isLoading) => update(zoneId, (data) => ({ ...(data ?? newDeviceData()), isLoading })),
        isActiveDevice: (zoneId) => isActiveIn(get().deviceData[zoneId]),
      };
    },
    { name: DEVICE_STORE_KEY },
  );
}

export const useDeviceStore = makeDeviceStore();
