// The window's zone store and the first choice of the selected zone.
import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { createZoneStore, DEFAULT_ZONE_ID_KEY, type ZoneStoreRecord } from "../stores/zone-store";
import { useGetZones } from "../use-cases/zones";

const ZoneContext = createContext<ZoneStoreRecord | undefined>(undefined);

function storedDefaultZoneId(): string | null | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage.getItem(DEFAULT_ZONE_ID_KEY);
  } catch {
    return undefined;
  }
}

export function ZoneProvider({ children }: { children: ReactNode }) {
  const [zoneStore] = useState(() => createZoneStore());
  const { data: zones } = useGetZones();
  const chosen = useRef(false);
  useEffect(() => {
    if (chosen.current || !zones?.length) return;
    chosen.current = true;
    if (typeof localStorage === "undefined") return;
    const wanted = storedDefaultZoneId();
    zoneStore.changeZone(zones.find((zone) => zone.id === wanted) ?? zones[0]);
  }, [zones, zoneStore]);
  return <ZoneContext.Provider value={zoneStore}>{children}</ZoneContext.Provider>;
}

export function useZoneContext(): ZoneStoreRecord {
  const value = useContext(ZoneContext);
  if (!value) throw new Error("You must use useZoneContext inside ZoneProvider");
  return value;
}
