// A scripted download manager over the fake store file "downloaded_songs.json":
// the playlist's status moves "loading" -> "downloaded" (or the entry goes
// when a song fails), each song joins "songs" after `songMs` clock ms, and
// the usage text counts `songBytes` per downloaded song.
import type { FakeTimers } from "./timers";

export const DOWNLOADS_FILE = "downloaded_songs.json";

export interface FakeSongData {
  id: string;
  signedUrl?: string | null;
  duration?: number | null;
}

type Json = Record<string, unknown>;

/** The usage text: bytes, KB, MB or GB with two decimals, powers of 1024. */
export function formatStorageSize(bytes: number): string {
  if (bytes >= 2 ** 30) return `${(bytes / 2 ** 30).toFixed(2)} GB`;
  if (bytes >= 2 ** 20) return `${(bytes / 2 ** 20).toFixed(2)} MB`;
  if (bytes >= 1024) return `${(bytes / 1024).toFixed(2)} KB`;
  return `${bytes} bytes`;
}

export interface FakeDownloadsHost {
  timers: FakeTimers;
  file(name: string): Map<string, unknown>;
}

export class FakeDownloadManager {
  /** Clock ms each song takes. */
  songMs = 50;
  /** Bytes each downloaded song counts for the usage text. */
  songBytes = 1_048_576;
  /** Songs whose download fails (their playlist's entry goes at the end). */
  readonly failingSongs = new Set<string>();
  /** Songs whose file cannot be deleted. */
  readonly undeletableSongs = new Set<string>();
  /** When set, the usage answer (instead of the computed text). */
  usageText: string | undefined;
  /** Downloads still running. */
  running = 0;

  constructor(private readonly host: FakeDownloadsHost) {}

  private get file(): Map<string, unknown> {
    return this.host.file(DOWNLOADS_FILE);
  }

  private object(key: string): Json {
    const value = this.file.get(key);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? { ...(value as Json) } : {};
  }

  private mark(playlistId: string, status: "loading" | "downloaded"): void {
    const playlists = this.object("playlists");
    const entry = playlists[playlistId];
    playlists[playlistId] =
      entry !== null && typeof entry === "object" && !Array.isArray(entry) ? { ...(entry as Json), status } : { status };
    this.file.set("playlists", playlists);
  }

  private removeEntry(playlistId: string): void {
    const playlists = this.object("playlists");
    delete playlists[playlistId];
    this.file.set("playlists", playlists);
  }

  /** Adds or removes a playlist of a song; answers whether the song is now held by none. */
  private songPlaylists(songId: string, playlistId: string, add: boolean): boolean {
    const songs = this.object("songs");
    const list = Array.isArray(songs[songId]) ? [...(songs[songId] as string[])] : [];
    const had = list.length > 0;
    const next = add ? (list.includes(playlistId) ? list : [...list, playlistId]) : list.filter((id) => id !== playlistId);
    if (next.length > 0) songs[songId] = next;
    else delete songs[songId];
    this.file.set("songs", songs);
    return had && next.length === 0;
  }

  isDownloaded(songId: string): boolean {
    const songs = this.object("songs");
    return Array.isArray(songs[songId]) && (songs[songId] as unknown[]).length > 0;
  }

  download(playlistId: string, songs: FakeSongData[]): void {
    this.mark(playlistId, "loading");
    this.running++;
    let failed = false;
    const next = (index: number) => {
      if (index >= songs.length) {
        this.running--;
        if (failed) this.removeEntry(playlistId);
        else this.mark(playlistId, "downloaded");
        return;
      }
      this.host.timers.setTimeout(() => {
        const song = songs[index];
        if (this.failingSongs.has(song.id)) failed = true;
        else this.songPlaylists(song.id, playlistId, true);
        next(index + 1);
      }, this.songMs);
    };
    next(0);
  }

  /** Answers the empty text, or the error text of a file that cannot be deleted. */
  delete(playlistId: string, songs: FakeSongData[], partial: boolean): string {
    this.mark(playlistId, "loading");
    for (const song of songs) {
      const gone = this.songPlaylists(song.id, playlistId, false);
      if (gone && this.undeletableSongs.has(song.id)) {
        return "Failed to delete audio file: Permission denied (os error 5)";
      }
    }
    if (partial) this.mark(playlistId, "downloaded");
    else this.removeEntry(playlistId);
    return "";
  }

  clear(): void {
    this.file.clear();
  }

  usage(): string {
    if (this.usageText !== undefined) return this.usageText;
    return formatStorageSize(Object.keys(this.object("songs")).length * this.songBytes);
  }
}
