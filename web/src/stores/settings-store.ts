import { createPersistedStore } from "./create-store";

export const SETTINGS_STORE_KEY = "settings-store";

export interface SettingsStoreState {
  /** Channel-level routing, several zones at once. */
  advancedMode: boolean;
  setAdvancedMode(value: boolean): void;
}

export function makeSettingsStore() {
  return createPersistedStore<SettingsStoreState>(
    (set) => ({
      advancedMode: false,
      setAdvancedMode: (advancedMode) => set({ advancedMode }),
    }),
    { name: SETTINGS_STORE_KEY },
  );
}

export const useSettingsStore = makeSettingsStore();
