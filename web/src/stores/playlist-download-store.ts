// The page's view of the store of downloads: downloaded playlists with their
// status and, per song, the playlists that hold it. Not persisted itself: its
// source is the shared file.
import type { Playlist } from "../../sdk";
import { readDownloadsKey, writePlaylistEntry } from "../services/downloads-file";
import { createTypedStore } from "./create-store";

export const PlaylistDownloadStatus = {
  INVOKED: "invoked",
  LOADING: "loading",
  DOWNLOADED: "downloaded",
  NOT_DOWNLOADED: "not_downloaded",
  /** A removal the back end began; it finishes it at the next start, and the page never resumes it. */
  DELETING: "deleting",
} as const;
export type PlaylistDownloadStatus = (typeof PlaylistDownloadStatus)[keyof typeof PlaylistDownloadStatus];

export type DownloadedPlaylist = Playlist & { status: PlaylistDownloadStatus };

/** A stored entry: a record, or a value left by an earlier version (legacy). */
export type StoredPlaylistEntry = DownloadedPlaylist | string | number | boolean | null | unknown[];

export const BACKUP_PLAYLIST_ID = "backup";

export function isDownloadedPlaylist(value: unknown): value is DownloadedPlaylist {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export interface PlaylistDownloadStoreState {
  playlists: Record<string, StoredPlaylistEntry>;
  songs: Record<string, string[]>;
  hasLegacyPlaylists: boolean;
  playlistsNeedingUpdate: string[];
  loadPlaylistDownload(): Promise<void>;
  loadSongs(): Promise<void>;
  setPlaylistDownload(playlist: Playlist | DownloadedPlaylist): Promise<void>;
  setPlaylist(playlist: DownloadedPlaylist): Promise<void>;
}

export function makePlaylistDownloadStore() {
  return createTypedStore<PlaylistDownloadStoreState>((set, get) => ({
    playlists: {},
    songs: {},
    hasLegacyPlaylists: false,
    playlistsNeedingUpdate: [],
    loadPlaylistDownload: async () => {
      let playlists: Record<string, StoredPlaylistEntry> | undefined;
      try {
        playlists = await readDownloadsKey<Record<string, StoredPlaylistEntry>>("playlists");
      } catch (error) {
        console.error("Could not read the downloaded playlists", error);
        return;
      }
      if (!isDownloadedPlaylist(playlists)) {
        set({ playlists: {} });
        return;
      }
      const legacy = Object.keys(playlists).filter((id) => !isDownloadedPlaylist(playlists[id]));
      set({ playlists, playlistsNeedingUpdate: legacy, hasLegacyPlaylists: legacy.length > 0 });
    },
    loadSongs: async () => {
      try {
        const songs = await readDownloadsKey<Record<string, string[]>>("songs");
        if (songs !== undefined) set({ songs });
      } catch (error) {
        console.error("Could not read the downloaded songs", error);
      }
    },
    setPlaylistDownload: async (playlist) => {
      const entry = { status: PlaylistDownloadStatus.INVOKED, ...playlist };
      set({ playlists: (await writePlaylistEntry(playlist.id, entry)) as Record<string, StoredPlaylistEntry> });
    },
    setPlaylist: async (playlist) => {
      const playlists = (await writePlaylistEntry(playlist.id, playlist)) as Record<string, StoredPlaylistEntry>;
      const rest = get().playlistsNeedingUpdate.filter((id) => id !== playlist.id);
      set({ playlists, playlistsNeedingUpdate: rest, hasLegacyPlaylists: rest.length > 0 });
    },
  }));
}

export const usePlaylistDownloadStore = makePlaylistDownloadStore();

/** The downloaded playlists the page lists and searches offline: records only, "backup" left out, in the store's order. */
export function offlinePlaylists(playlists: Record<string, StoredPlaylistEntry>): DownloadedPlaylist[] {
  return Object.entries(playlists)
    .filter(([id, entry]) => id !== BACKUP_PLAYLIST_ID && isDownloadedPlaylist(entry))
    .map(([, entry]) => entry as DownloadedPlaylist);
}
