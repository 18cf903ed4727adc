// The account's zone list as last fetched: the fallback when the list cannot
// be fetched. Kept under its own key; a file written when it shared the zone
// store's key still gives its list back once.
import type { Zone } from "../../sdk";
import { createHostStore, type HostStorage } from "../services/host-store";
import { createPersistedStore } from "./create-store";
import { ZONE_STORE_KEY } from "./zone-store";

export const ZONE_LIST_STORE_KEY = "zone-list-store";

export interface ZoneListStoreState {
  zones: Zone[];
  setZones(zones: Zone[]): void;
}

type Saved = Partial<ZoneListStoreState>;

function storageWithSharedKeyFallback(host: HostStorage<Saved>): HostStorage<Saved> {
  return {
    async getItem(name) {
      const own = await host.getItem(name);
      if (own) return own;
      const shared = await host.getItem(ZONE_STORE_KEY);
      const zones = shared?.state?.zones;
      return Array.isArray(zones) ? { state: { zones }, version: shared!.version } : null;
    },
    setItem: (name, value) => host.setItem(name, value),
    removeItem: (name) => host.removeItem(name),
  };
}

export function makeZoneListStore(storage: HostStorage<Saved> = createHostStore<Saved>()) {
  return createPersistedStore<ZoneListStoreState>(
    (set) => ({
      zones: [],
      setZones: (zones) => set({ zones }),
    }),
    { name: ZONE_LIST_STORE_KEY, storage: storageWithSharedKeyFallback(storage) },
  );
}

export const useZonesStore = makeZoneListStore();

/** The zone list query's fallback over the zone list store (handed to the query through its context). */
export const zoneListFallback = {
  getZones: () => useZonesStore.getState().zones,
  setZones: (zones: Zone[]) => useZonesStore.getState().setZones(zones),
};
