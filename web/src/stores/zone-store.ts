// The selected zone of the window and the zone list it was picked from.
import { PlayStatus, type Zone } from "../../sdk";
import { createPersistedStore } from "./create-store";

export const ZONE_STORE_KEY = "zone-store";
export const DEFAULT_ZONE_ID_KEY = "defaultZoneId";

export interface ZoneStoreState {
  selected?: Zone;
  currentZonePlayingStatus?: PlayStatus;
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

function makeStore(zone: Zone, playStatus: PlayStatus) {
  return createPersistedStore<ZoneStoreState>(
    () => ({ selected: zone, currentZonePlayingStatus: playStatus, zones: [] }),
    { name: ZONE_STORE_KEY },
  );
}

/** Made by the zone provider, one per window. */
export function createZoneStore({
  zone = { id: "", name: "" },
  playStatus = PlayStatus.STOPPED,
}: { zone?: Zone; playStatus?: PlayStatus } = {}): ZoneStoreRecord {
  const state = makeStore(zone, playStatus);
  return {
    state,
    setZones: (zones) => state.setState({ zones }),
    changeZone: (selected) => {
      browserStorage()?.setItem(DEFAULT_ZONE_ID_KEY, selected.id);
      state.setState({ selected });
    },
    clear: () => {
      state.setState({ selected: undefined, currentZonePlayingStatus: undefined });
      browserStorage()?.removeItem(DEFAULT_ZONE_ID_KEY);
    },
    setState: (partial) => state.setState(partial),
  };
}
