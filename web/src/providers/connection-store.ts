// The zone connections of the page by zone id (not persisted).
import { create } from "zustand";
import type { ConnectedZoneContext } from "./connected-zone";

export interface ConnectionEntry {
  connection: ConnectedZoneContext;
  isLoading: boolean;
}

interface ConnectionStoreState {
  connections: Record<string, ConnectionEntry>;
  getConnection(zoneId: string): ConnectionEntry | undefined;
  getAllConnections(): Record<string, ConnectionEntry>;
  createConnectionData(zoneId: string, connection: ConnectedZoneContext): void;
  setIsLoading(zoneId: string, isLoading: boolean): void;
  clearConnections(): void;
}

export const useConnectionStore = create<ConnectionStoreState>()((set, get) => ({
  connections: {},
  getConnection: (zoneId) => get().connections[zoneId],
  getAllConnections: () => get().connections,
  createConnectionData: (zoneId, connection) => {
    if (get().connections[zoneId]) return;
    set((s) => ({ connections: { ...s.connections, [zoneId]: { connection, isLoading: false } } }));
  },
  setIsLoading: (zoneId, isLoading) => {
    const entry = get().connections[zoneId];
    if (!entry) return;
    set((s) => ({ connections: { ...s.connections, [zoneId]: { ...entry, isLoading } } }));
  },
  clearConnections: () => set({ connections: {} }),
}));

export const getConnection = (zoneId: string) => useConnectionStore.getState().getConnection(zoneId);
export const getAllConnections = () => useConnectionStore.getState().getAllConnections();
export const useConnection = (zoneId: string) => useConnectionStore((s) => s.connections[zoneId]);
export const useAllConnections = () => useConnectionStore((s) => s.connections);

/** Hands the online flag to every open zone connection. */
export function shareOnlineFlag(isOnline: boolean): void {
  for (const entry of Object.values(getAllConnections())) entry?.connection?.setIsOnline(isOnline);
}
