import { createTypedStore } from "./create-store";

export interface NetworkStoreState {
  isOnline: boolean;
  setIsOnline(isOnline: boolean): void;
}

export function makeNetworkStore() {
  return createTypedStore<NetworkStoreState>((set) => ({
    isOnline: typeof navigator === "undefined" ? true : navigator.onLine,
    setIsOnline: (isOnline) => set({ isOnline }),
  }));
}

export const useNetworkStore = makeNetworkStore();
