/** A stand-in zone for the list while its create request runs: its id is the current Unix time in ms. */
export function createZone({ name }: { name: string }): { id: string; name: string } {
  return { id: String(Date.now()), name };
}
