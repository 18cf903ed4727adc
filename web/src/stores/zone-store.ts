// The selected zone of the window and the zone list it was picked from.
import type { Zone } from "../../sdk";
import { createPersistedStore } from "./create-store";

export const ZONE_STORE_KEY = "zone-store";
export const DEFAULT_ZONE_ID_KEY = "defaultZoneId";

export interface ZoneStoreState {
  selected?: Zone;
  zones: Zone[];
}

function browserStorage(): Storage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export interface ZoneStoreRecord {
  state: ReturnType<typeof makeStore>;
  setZones(zones: Zone[]): void;
  changeZone(zone: Zone): void;
  clear(): void;
  setState(partial: Partial<ZoneStoreState>): void;
}

function makeStore(zone: Zone) {
  return createPersistedStore<ZoneStoreState>(
    () => ({ selected: zone, zones: [] }),
    { name: ZONE_STORE_KEY },
  );
}

/** Made by the zone provider, one per window. */
export function createZoneStore({ zone = { id: "", name: "" } }: { zone?: Zone } = {}): ZoneStoreRecord {
  const state = makeStore(zone);
  return {
    state,
    setZones: (zones) => state.setState({ zones }),
    changeZone: (selected) => {
      browserStorage()?.setItem(DEFAULT_ZONE_ID_KEY, selected.id);
      state.setState({ selected });
    },
    clear: () => {
      state.setState({ selected: undefined });
      browserStorage()?.removeItem(DEFAULT_ZONE_ID_KEY);
    },
    setState: (partial) => state.setState(partial),
  };
}
