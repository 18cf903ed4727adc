import type { DeviceState, QueueState, TrackedDeviceState, ZoneState } from "./records";

/** Where a zone client keeps its records between runs. Every operation is asynchronous. */
export interface StorageAdapter {
  /** `undefined` erases the stored record. */
  storeZoneState(state: ZoneState | undefined): Promise<void>;
  getZoneState(): Promise<ZoneState | undefined>;
  storeDeviceState(state: DeviceState | undefined): Promise<void>;
  getDeviceState(): Promise<DeviceState | undefined>;
  storeQueueState(state: QueueState | undefined): Promise<void>;
  getQueueState(): Promise<QueueState | undefined>;
  addTrackedDevice(deviceId: string): Promise<void>;
  setTrackedDeviceState(state: TrackedDeviceState): Promise<void>;
  removeDeviceFromTrackedDevices(deviceId: string): Promise<void>;
  getTrackedDevices(): Promise<TrackedDeviceState[]>;
}

export const DEFAULT_STORAGE_ADAPTER_DEBOUNCE_TIMEOUT_MS = 5_000;

function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/**
 * Writes one record at most once per `delayMs`: the first change after a
 * quiet spell schedules a write `delayMs` later that carries every change made
 * until it runs. A change made while a write is in progress is written by a
 * further write scheduled once that one has finished.
 */
export class DebouncedRecordWriter {
  private pending = false;
  private writing = false;
  private changedDuringWrite = false;

  constructor(
    private readonly delayMs: number,
    private readonly write: () => Promise<void>,
    private readonly describeFailure: (error: unknown) => unknown[],
  ) {}

  schedule(): void {
    if (this.writing) {
      this.changedDuringWrite = true;
      return;
    }
    if (this.pending) return;
    this.pending = true;
    setTimeout(() => void this.run(), this.delayMs);
  }

  private async run(): Promise<void> {
    this.writing = true;
    try {
      await this.write();
    } catch (error) {
      console.error(...this.describeFailure(error));
    } finally {
      this.writing = false;
      this.pending = false;
      if (this.changedDuringWrite) {
        this.changedDuringWrite = false;
        this.schedule();
      }
    }
  }
}

export { errorMessage };
