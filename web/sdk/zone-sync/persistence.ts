// Keeps a zone client's three records in its StorageAdapter: debounced
// writes of the record held at write time, the read-back at connection, and
// the erasure at sign-out.
import type { DeviceState, QueueState, ZoneState } from "./records";
import { DebouncedRecordWriter, errorMessage, type StorageAdapter } from "./storage";

export interface HeldRecords {
  zoneState: ZoneState;
  queueState: QueueState;
  deviceState: DeviceState;
}

/** Called after each successful read with the stored record, or nothing when none is stored. */
export interface RestoredRecords {
  device(stored: DeviceState | undefined): void;
  queue(stored: QueueState | undefined): void;
  zone(stored: ZoneState | undefined): void;
}

export class ZoneRecordPersistence {
  private readonly zoneWriter: DebouncedRecordWriter;
  private readonly queueWriter: DebouncedRecordWriter;
  private readonly deviceWriter: DebouncedRecordWriter;

  constructor(
    private readonly storage: StorageAdapter,
    debounceMs: number,
    held: () => HeldRecords,
  ) {
    this.zoneWriter = new DebouncedRecordWriter(
      debounceMs,
      () => storage.storeZoneState(structuredClone(held().zoneState)),
      (error) => [`Could not store Zone State: ${errorMessage(error)}`, held().zoneState],
    );
    this.deviceWriter = new DebouncedRecordWriter(
      debounceMs,
      () => storage.storeDeviceState(structuredClone(held().deviceState)),
      (error) => [`Could not store Device State: ${errorMessage(error)}`, held().deviceState],
    );
    this.queueWriter = new DebouncedRecordWriter(
      debounceMs,
      () => storage.storeQueueState(structuredClone(held().queueState)),
      (error) => [`Could not store Queue State: ${errorMessage(error)}`, held().queueState],
    );
  }

  scheduleZone(): void {
    this.zoneWriter.schedule();
  }
  scheduleQueue(): void {
    this.queueWriter.schedule();
  }
  scheduleDevice(): void {
    this.deviceWriter.schedule();
  }

  /** Reads the device, queue and zone records in that order; a failed read is logged and skipped. */
  async restore(found: RestoredRecords): Promise<void> {
    try {
      found.device(await this.storage.getDeviceState());
    } catch (error) {
      console.debug(`Could not get Device State: ${errorMessage(error)}`);
    }
    try {
      found.queue(await this.storage.getQueueState());
    } catch (error) {
      console.debug(`Could not get Queue State: ${errorMessage(error)}`);
    }
    try {
      found.zone(await this.storage.getZoneState());
    } catch (error) {
      console.debug(`Could not get Zone State: ${errorMessage(error)}`);
    }
  }

  /** Erases the device, queue and zone records in that order; a failure of each is logged. */
  async erase(): Promise<void> {
    try {
      await this.storage.storeDeviceState(undefined);
    } catch (error) {
      console.debug(`Could not erase Device State: ${errorMessage(error)}`);
    }
    try {
      await this.storage.storeQueueState(undefined);
    } catch (error) {
      console.debug(`Could not erase Queue State: ${errorMessage(error)}`);
    }
    try {
      await this.storage.storeZoneState(undefined);
    } catch (error) {
      console.debug(`Could not erase Zone State: ${errorMessage(error)}`);
    }
  }
}
