// The store of downloads, "downloaded_songs.json", shared with the back end's
// download manager through the host's store plug-in (one instance per file).
// The page writes one playlist entry at a time, atomically under the store's
// lock, so the back end's changes to other entries are never overwritten.
import { invoke } from "./host";

export const DOWNLOADS_FILE = "downloaded_songs.json";

function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(`plugin:store|${command}`, { path: DOWNLOADS_FILE, ...args });
}

/** Opens the shared instance (again: opening an open file changes nothing) and reads one key. */
export async function readDownloadsKey<T>(key: string): Promise<T | undefined> {
  await call("load");
  const value = await call<T | null>("get", { key });
  return value === null ? undefined : value;
}

/** Puts one playlist entry into "playlists", saves, and answers the whole key as it now is. */
export async function writePlaylistEntry(playlistId: string, entry: unknown): Promise<Record<string, unknown>> {
  await call("load");
  await call("set_member", { key: "playlists", member: playlistId, value: entry });
  await call("save");
  return (await call<Record<string, unknown> | null>("get", { key: "playlists" })) ?? {};
}
