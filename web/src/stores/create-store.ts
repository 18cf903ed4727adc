// Store makers: plain observable stores, and stores persisted under one key
// of "state-store.json" as {state: the data fields, version: 0}.
import { create, type StateCreator, type StoreApi, type UseBoundStore } from "zustand";
import { persist, type PersistOptions, type PersistStorage } from "zustand/middleware";
import { createHostStore, type HostStorage } from "../services/host-store";

export const STORE_VERSION = 0;

export function createTypedStore<T>(definition: StateCreator<T>): UseBoundStore<StoreApi<T>> {
  return create<T>()(definition);
}

/** The hydration side of a persisted store, for the hydration gate. */
export interface Hydration {
  hasHydrated(): boolean;
  onHydrate(callback: () => void): () => void;
  onFinishHydration(callback: () => void): () => void;
}

export type PersistedStore<T> = UseBoundStore<StoreApi<T>> & { persist: Hydration & { rehydrate(): Promise<void> } };

/** Data fields only: operations (functions) are not saved. */
function dataFields<T>(state: T): Partial<T> {
  return Object.fromEntries(
    Object.entries(state as Record<string, unknown>).filter(([, value]) => typeof value !== "function"),
  ) as Partial<T>;
}

export function createPersistedStore<T>(
  definition: StateCreator<T, [["zustand/persist", unknown]]>,
  options: { name: string; storage?: HostStorage<Partial<T>> },
): PersistedStore<T> {
  const storage = (options.storage ?? createHostStore<Partial<T>>()) as unknown as PersistStorage<Partial<T>>;
  const persistOptions: PersistOptions<T, Partial<T>> = {
    name: options.name,
    storage,
    version: STORE_VERSION,
    partialize: dataFields,
  };
  return create<T>()(persist(definition, persistOptions)) as unknown as PersistedStore<T>;
}
