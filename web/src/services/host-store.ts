// The page's persisted state lives in one JSON key-value file of the host's
// store plug-in, "state-store.json". Persisted stores reach it through
// `createHostStore()`; the token store, the zone state adapter and the
// sign-out clean-up use `hostStateStore` directly. Both act on the same keys
// of the one in-memory instance the host keeps for the file.
import { invoke } from "./host";

export const STATE_STORE_FILE = "state-store.json";

type StoreCommand = "load" | "get" | "set" | "delete" | "clear" | "save";

function call<T>(command: StoreCommand, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(`plugin:store|${command}`, { path: STATE_STORE_FILE, ...args });
}

/**
 * A lazily opened handle on the file: the first user opens it (with automatic
 * saving on) and every concurrent first user shares that one opening. A file
 * that is not JSON opens empty (the host reports it once) and stays as it is
 * until the user changes something. A file the host cannot open at all
 * leaves the handle unusable: reads answer nothing and the failure is
 * reported once.
 */
class StateFileHandle {
  private opening: Promise<boolean> | undefined;

  open(): Promise<boolean> {
    this.opening ??= call("load", { options: { autoSave: true, startEmptyIfUnparsable: true } }).then(
      () => true,
      (error) => {
        console.error(`Could not open ${STATE_STORE_FILE}; the page starts with empty stores`, error);
        return false;
      },
    );
    return this.opening;
  }

  async get<T = unknown>(key: string): Promise<T | null> {
    if (!(await this.open())) return null;
    const value = await call<T | null>("get", { key });
    return value ?? null;
  }

  async set(key: string, value: unknown): Promise<void> {
    await this.open();
    await call("set", { key, value });
  }

  async delete(key: string): Promise<void> {
    await this.open();
    await call("delete", { key });
  }

  async clear(): Promise<void> {
    await this.open();
    await call("clear");
  }

  async save(): Promise<void> {
    await this.open();
    await call("save");
  }

  /** Forgets the opening (tests start each case from a fresh host). */
  reset(): void {
    this.opening = undefined;
  }
}

const persistHandle = new StateFileHandle();

/** The handle the token store, zone state adapter and sign-out use directly. */
export const hostStateStore = new StateFileHandle();

/** A persisted store's saved value: its data fields and the layout version. */
export interface SavedStoreValue<S> {
  state: S;
  version?: number;
}

export interface HostStorage<S> {
  getItem(name: string): Promise<SavedStoreValue<S> | null>;
  setItem(name: string, value: SavedStoreValue<S>): Promise<void>;
  removeItem(name: string): Promise<void>;
}

/**
 * The persistence adapter of the persisted stores. A failed write is
 * reported and not retried; it does not change the store's fields.
 */
export function createHostStore<S>(): HostStorage<S> {
  return {
    // A read that fails leaves the store with its initial fields, hydrated.
    getItem: (name) =>
      persistHandle.get<SavedStoreValue<S>>(name).catch((error) => {
        console.error(`Could not read ${name}`, error);
        return null;
      }),
    setItem: (name, value) =>
      persistHandle.set(name, value).catch((error) => {
        console.error(`Could not save ${name}`, error);
      }),
    removeItem: (name) => persistHandle.delete(name),
  };
}

/** Test support: both handles open the file again on their next use. */
export function resetHostStoreHandles(): void {
  persistHandle.reset();
  hostStateStore.reset();
}
