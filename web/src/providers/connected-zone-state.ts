// The page reads a zone's state (its zone, queue and device records, its
// device list, whether its connection is up) from the zone client itself,
// as one external store: nothing is copied, and every reader sees the same
// moment.
import { useCallback, useSyncExternalStore } from "react";
import type { ZoneClientSnapshot } from "../../sdk";

/** The zone client as an external store. */
export interface ZoneStateSource {
  subscribe(listener: () => void): () => void;
  getSnapshot(): ZoneClientSnapshot;
}

const subscribeToNothing = () => () => undefined;

/**
 * The part of a zone's state the selector picks, followed as it changes;
 * nothing without a source. The selector must answer a part of the snapshot
 * or a plain value, not a new object, so that an unchanged state renders
 * nothing anew.
 */
export function useZoneClientState<T>(source: ZoneStateSource | undefined, select: (state: ZoneClientSnapshot) => T): T | undefined {
  const subscribe = source ? source.subscribe : subscribeToNothing;
  const read = useCallback(() => (source ? select(source.getSnapshot()) : undefined), [source, select]);
  return useSyncExternalStore(subscribe, read, read);
}
