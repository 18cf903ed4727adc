// The application's version at the last start and the one before it.
import { createPersistedStore } from "./create-store";

export const APP_VERSION_STORE_KEY = "app-version-store";

export interface AppVersionState {
  currentVersion: string | null;
  previousVersion: string | null;
  updateVersions(current: string): void;
}

export function makeAppVersionStore() {
  return createPersistedStore<AppVersionState>(
    (set, get) => ({
      currentVersion: null,
      previousVersion: null,
      updateVersions: (current) => set({ previousVersion: get().currentVersion, currentVersion: current }),
    }),
    { name: APP_VERSION_STORE_KEY },
  );
}

export const useAppVersionStore = makeAppVersionStore();

/** Resolves once the record has been read from the store file. */
export function loadInitialVersions(store = useAppVersionStore): Promise<void> {
  if (store.persist.hasHydrated()) return Promise.resolve();
  return new Promise((resolve) => {
    const stop = store.persist.onFinishHydration(() => {
      stop();
      resolve();
    });
  });
}
