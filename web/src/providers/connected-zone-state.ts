// The page reads a zone's state (its zone, queue and device records, its
// device list, whether its connection is up) from the zone client itself,
// as one external store: nothing is copied, and every reader sees the same
// moment.
import { useCallback, useMemo, useSyncExternalStore } from "react";
import type { DeviceState, ZoneClientSnapshot } from "../../sdk";
import { ActiveDeviceType, getActiveDevice, type IActiveDevice } from "../services/active-device";
import { useConnection } from "./connection-store";

/** The zone client as an external store. */
export interface ZoneStateSource {
  subscribe(listener: () => void): () => void;
  getSnapshot(): ZoneClientSnapshot;
}

const subscribeToNothing = () => () => undefined;

/**
 * The part of a zone's state the selector picks, followed as it changes;
 * nothing without a source. The selector must answer a part of the snapshot
 * or a plain value, not a new object, so that an unchanged state renders
 * nothing anew.
 */
export function useZoneClientState<T>(source: ZoneStateSource | undefined, select: (state: ZoneClientSnapshot) => T): T | undefined {
  const subscribe = source ? source.subscribe : subscribeToNothing;
  const read = useCallback(() => (source ? select(source.getSnapshot()) : undefined), [source, select]);
  return useSyncExternalStore(subscribe, read, read);
}

const NO_DEVICES: readonly DeviceState[] = Object.freeze([]);
const selectDevices = (state: ZoneClientSnapshot) => state.devices;
const selectDeviceState = (state: ZoneClientSnapshot) => state.deviceState;

/** The zone's state source, when the zone has a connection. */
function useZoneSource(zoneId: string): ZoneStateSource | undefined {
  return useConnection(zoneId)?.connection.state;
}

/** The zone's device list as its client holds it. */
export function useZoneDevices(zoneId: string): readonly DeviceState[] {
  return useZoneClientState(useZoneSource(zoneId), selectDevices) ?? NO_DEVICES;
}

/**
 * The zone's active device: this device when its client says it is active
 * (the client knows that before the service's next device list does),
 * otherwise the active device of the list with the highest version.
 */
export function useActiveZoneDevice(zoneId: string): IActiveDevice | undefined {
  const source = useZoneSource(zoneId);
  const devices = useZoneClientState(source, selectDevices) ?? NO_DEVICES;
  const own = useZoneClientState(source, selectDeviceState);
  return useMemo(() => {
    if (!own) return undefined;
    if (own.isActive) return { type: ActiveDeviceType.DIFFERENT_DEVICE, device: own };
    return getActiveDevice(devices.filter((device) => device.deviceId !== own.deviceId));
  }, [own, devices]);
}

/** Whether this device plays the zone. */
export function useIsZoneDeviceActive(zoneId: string): boolean {
  return useZoneClientState(useZoneSource(zoneId), selectDeviceState)?.isActive === true;
}
