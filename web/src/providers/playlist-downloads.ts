// Offline downloads as the page drives them: handing a playlist to the back
// end's download manager, following it by reading the store of downloads,
// removing it, keeping a stored playlist in line with the service's record,
// resuming downloads a restart interrupted and upgrading legacy entries.
import { AudioVersionFormat, AudioVersionQuality, AudioVersionTrimType, type Playlist, type Song } from "../../sdk";

export type PlaylistDownloadStatus = "invoked" | "loading" | "downloaded" | "not_downloaded" | "deleting";

export interface SongDownloadData {
  id: string;
  signedUrl: string;
  duration: number;
}

export interface PlaylistData {
  id: string;
}

export const STATUS_POLL_MS = 1_000;
export const PROGRESS_TICK_MS = 1_000;
/** How long a download may stay "invoked" before the page takes it as not handed over. */
export const HANDOVER_LIMIT_MS = 5_000;
export const DOWNLOAD_ERROR = "There was an error downloading the songs. Please try again.";
export const DELETE_ERROR = "There was an error deleting the songs. Please try again.";

/** What the download actions use of the back end, the store of downloads and the page. */
export interface DownloadOps {
  getPlaylistDownloadState(playlistId: string): Promise<PlaylistDownloadStatus>;
  getDownloadedSongIds(playlistId: string): Promise<string[]>;
  downloadSongs(songs: SongDownloadData[], playlist: PlaylistData): Promise<void>;
  deleteSongs(songs: { id: string }[], playlist: PlaylistData, isPartialDeletion: boolean): Promise<void>;
  findAndDeleteExceedingPlaylistSongs(songIds: string[], playlist: PlaylistData): Promise<void>;
  setPlaylistDownload(record: Playlist): Promise<void>;
  loadPlaylistDownload(): Promise<void> | void;
  loadSongs(): Promise<void> | void;
  /** Starts caching a picture (forced refresh). */
  cacheImage(path: string): Promise<unknown>;
  /** One error toast. */
  showError(title: string): void;
  /** The page takes the playlist as not handed over (its button is outlined again), or clears that. */
  setHandoverFailed(playlistId: string, failed: boolean): void;
}

const songsOf = (record: Pick<Playlist, "song_playlists"> | undefined): Song[] =>
  (record?.song_playlists ?? []).map((entry) => entry?.song).filter((song): song is Song => !!song);

/**
 * The download of each song: its trimmed very-high MP3 version when that has a
 * file, else its main audio with its own duration; songs with no audio
 * address at all are left out.
 */
export function songDownloadData(record: Pick<Playlist, "song_playlists">): SongDownloadData[] {
  const out: SongDownloadData[] = [];
  for (const song of songsOf(record)) {
    const version = song.audio?.audioVersions?.find(
      (v) =>
        v.trimType === AudioVersionTrimType.TRIMMED &&
        v.format === AudioVersionFormat.MP3 &&
        v.quality === AudioVersionQuality.VERY_HIGH,
    );
    if (version?.filePath) out.push({ id: song.id, signedUrl: version.filePath, duration: version.durationInSeconds });
    else if (song.audio?.filePath) out.push({ id: song.id, signedUrl: song.audio.filePath, duration: song.durationInSeconds });
  }
  return out;
}

/** A resumed download takes each song's main audio; songs without id, address or length are left out. */
export function resumeDownloadData(record: Pick<Playlist, "song_playlists">): SongDownloadData[] {
  return songsOf(record)
    .filter((song) => song.id && song.audio?.filePath && song.durationInSeconds)
    .map((song) => ({ id: song.id, signedUrl: song.audio!.filePath, duration: song.durationInSeconds }));
}

/** Percent of the entry's songs that are held (for any playlist). */
export function downloadProgress(
  entry: Pick<Playlist, "song_playlists"> | undefined,
  songs: Record<string, unknown>,
): { progress: number; complete: boolean } {
  const ids = songsOf(entry).map((s) => s.id);
  if (ids.length === 0) return { progress: 0, complete: false };
  const held = ids.filter((id) => Object.prototype.hasOwnProperty.call(songs, id)).length;
  return { progress: (held / ids.length) * 100, complete: held === ids.length };
}

export interface Busy {
  set(value: boolean): void;
  get(): boolean;
}

/**
 * Reads the entry's status every second from a second on. The poll ends at
 * the first status other than "loading" and "invoked"; a download still
 * "invoked" after the hand-over limit was never taken by the back end and
 * ends with an error. Either way the busy flag is cleared and the store
 * reloaded.
 */
export function periodicallyCheckPlaylistDownloadState(ops: DownloadOps, playlistId: string, busy: Busy): () => void {
  let waitedMs = 0;
  const timer = setInterval(() => {
    waitedMs += STATUS_POLL_MS;
    ops.getPlaylistDownloadState(playlistId).then(
      (status) => {
        if (status === "loading") return;
        if (status === "invoked" && waitedMs < HANDOVER_LIMIT_MS) return;
        clearInterval(timer);
        if (status === "invoked") {
          ops.setHandoverFailed(playlistId, true);
          ops.showError(DOWNLOAD_ERROR);
        }
        busy.set(false);
        void ops.loadPlaylistDownload();
      },
      (error: unknown) => console.error("Error fetching playlist download state", error),
    );
  }, STATUS_POLL_MS);
  return () => clearInterval(timer);
}

/** Starts the download of a playlist record (the download button's action). */
export async function downloadSongs(ops: DownloadOps, record: Playlist, busy: Busy): Promise<void> {
  // A second click while the first is still being handed over (or while a
  // removal runs) starts nothing.
  if (busy.get()) return;
  busy.set(true);
  const songs = songsOf(record);
  if (songs.length === 0) {
    ops.showError(DOWNLOAD_ERROR);
    console.error("Could not download songs: ", record.song_playlists, record.id);
    busy.set(false);
    return;
  }
  for (const song of songs) {
    const path = song.image?.filePath;
    if (path) ops.cacheImage(path).catch((error: unknown) => console.error("Error caching song image:", error));
  }
  const data = songDownloadData(record);
  ops.setHandoverFailed(record.id, false);
  await ops.setPlaylistDownload(record);
  if (record.image?.filePath) ops.cacheImage(record.image.filePath).catch(() => undefined);
  const playlist = { id: record.id };
  // Set once the poll starts, after the hand-over's failure handler above is made.
  // eslint-disable-next-line prefer-const
  let stopPoll: (() => void) | undefined;
  ops.downloadSongs(data, playlist).catch((error: unknown) => {
    // The back end never got the download: nothing will move the entry on.
    console.error("Could not hand over the download:", error);
    stopPoll?.();
    ops.setHandoverFailed(record.id, true);
    ops.showError(DOWNLOAD_ERROR);
    busy.set(false);
    void ops.loadPlaylistDownload();
  });
  stopPoll = periodicallyCheckPlaylistDownloadState(ops, record.id, busy);
}

/** Removes a downloaded playlist (after the user confirmed). */
export async function deleteSongs(ops: DownloadOps, record: Playlist, busy: Busy): Promise<void> {
  busy.set(true);
  try {
    await ops.deleteSongs(
      songsOf(record).map((s) => ({ id: s.id })),
      { id: record.id },
      false,
    );
    await ops.loadPlaylistDownload();
    await ops.loadSongs();
  } catch (error) {
    ops.showError(DELETE_ERROR);
    console.error("Error deleting: ", error);
  } finally {
    busy.set(false);
  }
}

/**
 * Brings what is held for a playlist in line with the record the screen shows:
 * follows a download under way, downloads again when songs are missing and
 * removes songs the record no longer lists.
 */
export async function updateDownloadedSongsFromPlaylists(ops: DownloadOps, record: Playlist, busy: Busy): Promise<void> {
  const [status, heldIds] = await Promise.all([
    ops.getPlaylistDownloadState(record.id),
    ops.getDownloadedSongIds(record.id),
  ]);
  const ids = songsOf(record).map((s) => s.id);
  const held = new Set(heldIds);
  const allHeld = ids.every((id) => held.has(id));
  const exact = allHeld && ids.length === heldIds.length;
  if (ids.length === 0) return;
  if (status === "loading" && !busy.get()) {
    busy.set(true);
    periodicallyCheckPlaylistDownloadState(ops, record.id, busy);
    return;
  }
  if (!allHeld && status === "downloaded") {
    await downloadSongs(ops, record, busy);
    return;
  }
  if (!exact) await ops.findAndDeleteExceedingPlaylistSongs(ids, { id: record.id });
}

export interface PendingDownloadOps {
  getPlaylistDownloadState(playlistId: string): Promise<PlaylistDownloadStatus>;
  downloadSongs(songs: SongDownloadData[], playlist: PlaylistData): Promise<void>;
  /** The record with audio (cached for up to an hour). */
  fetchPlaylist(playlistId: string): Promise<Playlist>;
  loadPlaylistDownload(): Promise<void> | void;
}

/** Retry of a record that could not be fetched, so that a later network brings it. */
export const PENDING_RETRY_MS = 30_000;

/**
 * Downloads again, one after another in the store's order, the playlists a
 * restart left "loading". A playlist whose record cannot be fetched goes to
 * the back of the queue and is tried again later, so it never holds up the
 * others. Answers a stop function.
 */
export function resumePendingDownloads(
  ops: PendingDownloadOps,
  entries: Record<string, unknown>,
  started: Set<string> = new Set(),
): () => void {
  const queue = Object.entries(entries)
    .filter(([id, entry]) => id !== "backup" && (entry as { status?: unknown } | null)?.status === "loading")
    .map(([id]) => id);
  let stopped = false;
  let failuresInARow = 0;
  let timer: ReturnType<typeof setTimeout> | ReturnType<typeof setInterval> | undefined;

  const next = () => {
    if (stopped || queue.length === 0) return;
    const id = queue[0]!;
    ops.fetchPlaylist(id).then(
      (record) => {
        if (stopped) return;
        failuresInARow = 0;
        if (!started.has(id)) {
          started.add(id);
          ops.downloadSongs(resumeDownloadData(record), { id }).catch((error: unknown) =>
            console.error("Could not resume the download:", error),
          );
        }
        timer = setInterval(() => {
          ops.getPlaylistDownloadState(id).then(
            (status) => {
              if (stopped || status === "loading") return;
              clearInterval(timer);
              queue.shift();
              setTimeout(() => {
                void ops.loadPlaylistDownload();
                next();
              }, 0);
            },
            (error: unknown) => console.error("Error fetching playlist download state", error),
          );
        }, STATUS_POLL_MS);
      },
      (error: unknown) => {
        if (stopped) return;
        console.error("Could not fetch the playlist to resume its download:", error);
        queue.push(queue.shift()!);
        // Each of the others is tried at once; once all have failed in a row, wait.
        failuresInARow += 1;
        const waitMs = failuresInARow >= queue.length ? PENDING_RETRY_MS : 0;
        if (waitMs > 0) failuresInARow = 0;
        timer = setTimeout(next, waitMs);
      },
    );
  };
  next();
  return () => {
    stopped = true;
    clearInterval(timer);
    clearTimeout(timer);
  };
}

export interface LegacyOps {
  fetchPlaylist(playlistId: string): Promise<Playlist>;
  setPlaylist(record: Playlist & { status: PlaylistDownloadStatus }): Promise<void> | void;
  cacheImage(path: string): Promise<unknown>;
}

/** Fetches the records of legacy entries and writes each that arrived as downloaded. */
export async function syncLegacyPlaylists(ops: LegacyOps, ids: readonly string[]): Promise<void> {
  const settled = await Promise.allSettled(ids.map((id) => ops.fetchPlaylist(id)));
  for (const result of settled) {
    if (result.status !== "fulfilled") continue;
    const record = result.value;
    for (const song of songsOf(record)) {
      if (song.image?.filePath) {
        ops.cacheImage(song.image.filePath).catch((error: unknown) => console.error("Error caching song image:", error));
      }
    }
    if (record.image?.filePath) ops.cacheImage(record.image.filePath).catch(() => undefined);
    await ops.setPlaylist({ ...record, status: "downloaded" });
  }
}
