import type { Zone } from "../../sdk";

/** A stand-in zone for the list while its create request runs: its id is the current Unix time in ms. */
export function createZone({ name }: { name: string }): Zone {
  return { id: String(Date.now()), name };
}
