import { useEffect, useState } from "react";
import type { Hydration } from "./create-store";
import { useDeviceStore } from "./device-store";
import { useQueueStore } from "./queue-store";
import { useConnectedSpeakerStore } from "./speaker-store";

/**
 * True once every given persisted store has finished hydrating; false again
 * while one of them hydrates anew.
 */
export function useStoresHydrated(stores: readonly { persist: Hydration }[]): boolean {
  const [hydrated, setHydrated] = useState(() => stores.map((store) => store.persist.hasHydrated()));
  useEffect(() => {
    setHydrated(stores.map((store) => store.persist.hasHydrated()));
    const mark = (index: number, value: boolean) =>
      setHydrated((current) => current.map((flag, i) => (i === index ? value : flag)));
    const cancels = stores.flatMap((store, index) => [
      store.persist.onHydrate(() => mark(index, false)),
      store.persist.onFinishHydration(() => mark(index, true)),
    ]);
    return () => cancels.forEach((cancel) => cancel());
    // The list of stores is fixed for a caller's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, stores);
  return hydrated.every(Boolean);
}

/**
 * The gate the zone connections wait for: the device store, the queue store,
 * the zone store and the speaker store (the page's own unless another is
 * given) have hydrated.
 */
export function useConnectedStoresHydrated(
  zoneStore: { persist: Hydration },
  speakerStore: { persist: Hydration } = useConnectedSpeakerStore,
): boolean {
  return useStoresHydrated([useDeviceStore, useQueueStore, zoneStore, speakerStore]);
}
