// The page's zone state adapter: keeps one zone's records in "state-store.json"
// under keys made from the zone id.
import type { DeviceState, QueueState, StorageAdapter, TrackedDeviceState, ZoneState } from "../../sdk";
import { hostStateStore } from "./host-store";

export class StorageService implements StorageAdapter {
  private readonly keys;
  /** Changes of the tracked list run one at a time, so none undoes another. */
  private trackedChain: Promise<unknown> = Promise.resolve();

  constructor(readonly zoneId: string) {
    this.keys = {
      zoneState: `${zoneId}-zoneState`,
      deviceState: `${zoneId}-deviceState`,
      queueState: `${zoneId}-queueState`,
      tracked: `${zoneId}-trackedDevices`,
      trackedDevice: (deviceId: string) => `${zoneId}-trackedDevices-${deviceId}`,
    };
  }

  private async read<T>(key: string): Promise<T | undefined> {
    const value = await hostStateStore.get<T>(key);
    return value === null || value === undefined ? undefined : value;
  }

  private async write(key: string, value: unknown): Promise<void> {
    if (value === undefined || value === null) await hostStateStore.delete(key);
    else await hostStateStore.set(key, value);
  }

  private trackedChange<T>(change: () => Promise<T>): Promise<T> {
    const next = this.trackedChain.then(change, change);
    this.trackedChain = next.catch(() => undefined);
    return next;
  }

  storeZoneState(state: ZoneState | undefined) {
    return this.write(this.keys.zoneState, state);
  }
  getZoneState() {
    return this.read<ZoneState>(this.keys.zoneState);
  }
  storeDeviceState(state: DeviceState | undefined) {
    return this.write(this.keys.deviceState, state);
  }
  getDeviceState() {
    return this.read<DeviceState>(this.keys.deviceState);
  }
  storeQueueState(state: QueueState | undefined) {
    return this.write(this.keys.queueState, state);
  }
  getQueueState() {
    return this.read<QueueState>(this.keys.queueState);
  }

  addTrackedDevice(deviceId: string): Promise<void> {
    return this.trackedChange(async () => {
      const list = (await this.read<string[]>(this.keys.tracked)) ?? [];
      if (!list.includes(deviceId)) await this.write(this.keys.tracked, [...list, deviceId]);
    });
  }

  setTrackedDeviceState(state: TrackedDeviceState): Promise<void> {
    return this.write(this.keys.trackedDevice(state.deviceId), state);
  }

  removeDeviceFromTrackedDevices(deviceId: string): Promise<void> {
    return this.trackedChange(async () => {
      const list = ((await this.read<string[]>(this.keys.tracked)) ?? []).filter((id) => id !== deviceId);
      await this.write(this.keys.tracked, list.length > 0 ? list : undefined);
      await this.write(this.keys.trackedDevice(deviceId), undefined);
    });
  }

  async getTrackedDevices(): Promise<TrackedDeviceState[]> {
    const list = (await this.read<string[]>(this.keys.tracked)) ?? [];
    const states = await Promise.all(list.map((id) => this.read<TrackedDeviceState>(this.keys.trackedDevice(id))));
    return states.filter((state): state is TrackedDeviceState => state !== undefined);
  }
}
