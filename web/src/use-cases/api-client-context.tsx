// The web-API client and the signed-in ids that the page's queries use.
import { createContext, useContext, type ReactNode } from "react";
import type { Client, Zone } from "../../sdk";

/** The account's zone list as last fetched, kept across runs (the zone list store). */
export interface ZoneListFallback {
  getZones(): Zone[];
  setZones(zones: Zone[]): void;
}

export interface ApiClientContextValue {
  client: Client;
  userId?: string;
  accountId?: string;
  /** Where the zone list query keeps each list it fetched and finds it again when offline. */
  zoneList?: ZoneListFallback;
}

const ApiClientContext = createContext<ApiClientContextValue | undefined>(undefined);

export function ApiClientProvider({ value, children }: { value: ApiClientContextValue; children: ReactNode }) {
  return <ApiClientContext.Provider value={value}>{children}</ApiClientContext.Provider>;
}

export function useApiClient(): ApiClientContextValue {
  const value = useContext(ApiClientContext);
  if (!value) throw new Error("You must use useApiClient inside ApiClientProvider");
  return value;
}
