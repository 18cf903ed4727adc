// The downloaded playlists: what plays without a network.
import { Link } from "react-router";
import { ContextType, type Playlist } from "../../sdk";
import { cn } from "../lib/cn";
import { SpinnerIcon } from "../lib/icons";
import { useCachedImage } from "../lib/image-cache";
import { imageAddress } from "../lib/image-address";
import { CARD_GRID } from "../molecules/catalogue/catalogue";
import { PlayResumeButton } from "../molecules/player/play-resume-button";
import { useNetworkStore } from "../stores/network-store";
import {
  BACKUP_PLAYLIST_ID,
  isDownloadedPlaylist,
  usePlaylistDownloadStore,
  type DownloadedPlaylist,
} from "../stores/playlist-download-store";

export function DownloadedPlaylistCard({ playlist, disabled }: { playlist: Partial<Playlist> & { id: string }; disabled: boolean }) {
  const picture = useCachedImage(imageAddress(playlist.image?.filePath));
  return (
    <Link
      to={disabled ? "#" : `/downloaded/${playlist.id}`}
      aria-label={playlist.name ?? playlist.id}
      aria-disabled={disabled || undefined}
      className={cn("group block rounded-[10px]", disabled && "pointer-events-none opacity-50 grayscale")}
    >
      <div className="relative h-[134px] w-full sm:h-[180px]">
        <SpinnerIcon className="absolute top-1/2 left-1/2 size-8 -translate-x-1/2 -translate-y-1/2" />
        {picture && (
          <img
            src={picture}
            alt={playlist.name ?? ""}
            className={cn("relative h-full w-full rounded-[10px] object-cover", disabled && "opacity-50")}
          />
        )}
        <div className="absolute right-5 bottom-5 hidden group-hover:block">
          <PlayResumeButton
            disabled={disabled}
            context={{ type: ContextType.PLAYLIST, id: playlist.id }}
            className="size-[50px] rounded-full bg-lgblue hover:bg-lgblue"
          />
        </div>
      </div>
      <p className="mt-2 text-base font-semibold text-white sm:text-lg">{playlist.name}</p>
    </Link>
  );
}

export function DownloadedList() {
  const stored = usePlaylistDownloadStore((state) => state.playlists);
  const isOnline = useNetworkStore((state) => state.isOnline);
  // Entries without a record (legacy values) come last, drawn as empty cards.
  const entries = Object.entries(stored)
    .filter(([id]) => id !== BACKUP_PLAYLIST_ID)
    .map(([id, entry]) => (isDownloadedPlaylist(entry) ? { ...entry, id: entry.id ?? id } : ({ id } as DownloadedPlaylist)))
    .sort((a, b) => (a.position ?? Infinity) - (b.position ?? Infinity));
  return (
    <div className="flex flex-col gap-8 bg-brand-background-primary px-6 py-8 text-white xl:px-14">
      <h1 className="flex flex-col">
        <span className="text-sm font-semibold">Downloaded</span>
        <span className="text-4xl font-bold">Playlists</span>
      </h1>
      {entries.length === 0 ? (
        <div className="flex flex-col gap-2">
          <p className="text-lg text-lgblue">You don’t have any downloaded playlists.</p>
          <p className="text-brand-text-secondary">
            {isOnline
              ? "Download your favorite playlists now to keep listening even when you’re offline."
              : "You are offline. Connect to download your favorite playlists to keep listening even when offline."}
          </p>
        </div>
      ) : (
        <div className={CARD_GRID}>
          {entries.map((entry) => (
            <DownloadedPlaylistCard key={entry.id} playlist={entry} disabled={entry.status !== "downloaded"} />
          ))}
        </div>
      )}
    </div>
  );
}
