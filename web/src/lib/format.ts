// Text forms of durations, song counts and artist names, and small list helpers.

/**
 * Short form "m:ss", with its hours from an hour on ("1:05:00"). Extended
 * form "H hr M min " from an hour on, else "M min ", with the minutes rounded
 * up past 30 seconds; a round-up to 60 is carried into the hours only when
 * there are hours to show (3,599 s stay "60 min ").
 */
export function formatDuration(seconds: number, extended = false): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  const ss = String(r).padStart(2, "0");
  if (!extended) return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
  const minutes = r > 30 ? m + 1 : m;
  if (h > 0 && minutes === 60) return `${h + 1} hr 0 min `;
  return `${h > 0 ? `${h} hr ` : ""}${minutes} min `;
}

export function songsQuantity(n: number | undefined | null): string {
  if (!n) return "";
  return n === 1 ? `${n} Song` : `${n} Songs`;
}

export function getArtistNames({ artists }: { artists: ({ name?: string } | undefined | null)[] | undefined }): string {
  const joined = (artists ?? [])
    .map((a) => a?.name ?? "")
    .filter((name) => name !== "")
    .join(", ");
  return joined === "" ? "N/A" : joined;
}

export function arrayToMap<T>(list: readonly T[]): Set<T> {
  return new Set(list);
}

/** A new list in random order (Fisher–Yates); the input is left as it is. */
export function shuffle<T>(list: readonly T[], random: () => number = Math.random): T[] {
  const out = [...list];
  for (let n = out.length - 1; n > 0; n--) {
    const k = Math.floor(random() * (n + 1));
    [out[n], out[k]] = [out[k]!, out[n]!];
  }
  return out;
}

/** The sum of the songs' `durationInSeconds`. */
export function totalDuration(songs: readonly ({ durationInSeconds?: number } | undefined | null)[]): number {
  return songs.reduce((sum, song) => sum + (song?.durationInSeconds ?? 0), 0);
}
