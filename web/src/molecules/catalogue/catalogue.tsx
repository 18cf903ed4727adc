// The pieces of the catalogue screens that other screens reuse: playlist
// cards and grids, category rows, the song-list header and song rows.
import { useRef, useState, type HTMLAttributes, type ReactNode } from "react";
import { Link } from "react-router";
import { useStore } from "zustand";
import { ContextType, PlayStatus, type Category, type Playlist, type Song } from "../../../sdk";
import { cn } from "../../lib/cn";
import { formatDuration, getArtistNames } from "../../lib/format";
import { imageAddress } from "../../lib/image-address";
import { PauseIcon, PlayIcon, SpinnerIcon } from "../../lib/icons";
import { useInfiniteScroll } from "../../lib/infinite-scroll";
import { useQueueStore } from "../../stores/queue-store";
import { useFetchNewPlaylists } from "../../use-cases/playlists";
import { EllipsisDropdown } from "../ellipsis-dropdown";
import { PlayResumeButton } from "../player/play-resume-button";
import { useSelectedConnection, useSelectedPlayerState, useSelectedZoneId } from "../screen-sources";

export const CARD_GRID = "grid grid-cols-[repeat(auto-fill,134px)] gap-4 sm:grid-cols-[repeat(auto-fill,180px)]";

export interface PlaylistCardProps extends HTMLAttributes<HTMLDivElement> {
  playlist: { id: string; name: string; image?: { filePath?: string } | null };
  disabled?: boolean;
}

export function PlaylistCard({ playlist, disabled = false, className, ...box }: PlaylistCardProps) {
  const src = imageAddress(playlist.image?.filePath);
  return (
    <Link to={`/playlist/${playlist.id}`} aria-label={playlist.name} className="block">
      <div
        {...box}
        className={cn(
          "group cursor-pointer rounded-[10px]",
          disabled && "pointer-events-none opacity-50 grayscale",
          className,
        )}
      >
        <div className="relative h-[134px] w-full sm:h-[180px]">
          {src ? (
            <img src={src} alt={playlist.name} className="h-full w-full rounded-md object-cover" />
          ) : (
            <div className="h-full w-full rounded-md bg-brand-background-quaternary" />
          )}
          <div className="absolute right-5 bottom-5 hidden group-hover:block">
            <PlayResumeButton
              context={{ type: ContextType.PLAYLIST, id: playlist.id }}
              className={cn("size-[50px] rounded-full bg-lgblue hover:bg-lgblue", disabled && "opacity-50")}
            />
          </div>
        </div>
        <p className="mt-2 text-base font-semibold text-white sm:text-lg">{playlist.name}</p>
      </div>
    </Link>
  );
}

export function Categories({ categories, title = "Categories" }: { categories: Category[]; title?: string }) {
  return (
    <section className="flex min-w-0 flex-col gap-4 [contain:inline-size]">
      <h2 className="text-2xl font-semibold text-white">{title}</h2>
      <div className="no-scrollbar grid auto-cols-[134px] grid-flow-col gap-4 overflow-x-auto pointer-coarse:flex sm:auto-cols-[180px]">
        {categories.map((category, index) => (
          <Link
            key={category.id}
            to={`/category/${category.id}`}
            aria-label={category.name}
            data-intercom-target={index === 0 ? "first-category" : undefined}
            className="block size-[134px] shrink-0 sm:size-[180px]"
          >
            <img
              src={imageAddress(category.image?.filePath)}
              alt={category.name}
              className="h-full w-full rounded-md border-b-[10px] object-cover"
              style={{ borderBottomColor: category.backgroundColor }}
            />
          </Link>
        ))}
      </div>
    </section>
  );
}

function NewPlaylistsGrid() {
  const query = useFetchNewPlaylists();
  const marker = useRef<HTMLDivElement>(null);
  useInfiniteScroll(marker, {
    data: query.playlists,
    hasNextPage: query.hasNextPage,
    isFetchingNextPage: query.isFetchingNextPage,
    fetchNextPage: query.fetchNextPage,
  });
  return (
    <>
      <div className={CARD_GRID} data-testid="playlist-grid">
        {query.playlists.map((playlist) => (
          <PlaylistCard key={playlist.id} playlist={playlist} />
        ))}
      </div>
      <div ref={marker} aria-hidden="true" className="h-px" data-testid="next-page-marker" />
      {query.isFetchingNextPage && (
        <div className="flex items-center gap-2 text-white" role="status">
          <SpinnerIcon className="size-8" />
          <span>Loading...</span>
        </div>
      )}
    </>
  );
}

export function Playlists({ playlists, title = "All soundscapes" }: { playlists?: Playlist[]; title?: string }) {
  return (
    <section className="flex flex-col gap-4">
      <h2 className="text-2xl font-semibold text-white">{title}</h2>
      {playlists ? (
        <div className={CARD_GRID}>
          {playlists.map((playlist) => (
            <PlaylistCard key={playlist.id} playlist={playlist} />
          ))}
        </div>
      ) : (
        <NewPlaylistsGrid />
      )}
    </section>
  );
}

/**
 * Columns of a song row: number, picture and name, artists, own controls,
 * duration, menu. Below 640 px the artists go under the name, so the name
 * keeps room to be read. Every column has the same width in the header and
 * in each row (they are separate grids), so the own controls' column is
 * fixed rather than sized by what a row holds.
 */
export const SONG_ROW_GRID =
  "grid grid-cols-[32px_minmax(0,1fr)_32px_44px_32px] items-center gap-2 sm:grid-cols-[40px_minmax(0,3fr)_minmax(0,2fr)_32px_56px_40px] sm:gap-3";

export function PlaylistHeader() {
  return (
    <div data-testid="song-list-header" className={cn(SONG_ROW_GRID, "border-b border-white/20 px-2 pb-2 text-sm text-brand-text-secondary")}>
      <span>#</span>
      <span>Title</span>
      <span className="hidden sm:block">Artist</span>
      <span />
      <img src="/assets/icons/time.svg" alt="duration" className="size-6" />
      <span />
    </div>
  );
}

/** The selected zone as the song rows see it. */
export function useZoneView() {
  const zoneId = useSelectedZoneId();
  const connection = useSelectedConnection();
  const status = useSelectedPlayerState()?.status;
  const queueData = useStore(useQueueStore, (state) => state.queueData[zoneId]);
  const queue = queueData?.queueState.queue ?? [];
  const currentSongId = queue[queueData?.playingQueueIndex ?? 0]?.id ?? queue[0]?.id;
  return { zoneId, connection, status, queueData, currentSongId };
}

export interface SongRowsProps {
  songs: Song[];
  /** Starts the list from a row. */
  start(index: number): void;
  /** A click on the current song's row starts it again (else it does nothing). */
  restartCurrentOnClick: boolean;
  picture(song: Song): ReactNode;
  /** The row's own controls before the duration (the favourite switch). */
  extra?(song: Song): ReactNode;
  /** The row's last control (the options menu, or a remove control). */
  last?(song: Song): ReactNode;
}

export function SongRows({ songs, start, restartCurrentOnClick, picture, extra, last }: SongRowsProps) {
  const { connection, status, currentSongId } = useZoneView();
  const [hovered, setHovered] = useState<number>();
  return (
    <ol className="flex flex-col" aria-label="Songs">
      {songs.map((song, index) => {
        const current = song.id === currentSongId;
        const artists = getArtistNames({ artists: (song.songArtists ?? []).map((entry) => entry?.artist) });
        const showControl = hovered === index || current;
        const playing = current && status === PlayStatus.PLAYING;
        const control = () => {
          if (!connection) return;
          if (current) void (playing ? connection.player.pause() : connection.player.play());
          else start(index);
        };
        return (
          // A click anywhere on the row is the mouse's shortcut for the row's
          // play button, which the keyboard reaches.
          // eslint-disable-next-line jsx-a11y/click-events-have-key-events, jsx-a11y/no-noninteractive-element-interactions
          <li
            key={`${song.id}-${index}`}
            data-current={current || undefined}
            onMouseEnter={() => setHovered(index)}
            onMouseLeave={() => setHovered(undefined)}
            onClick={() => {
              if (!connection) return;
              if (current && !restartCurrentOnClick) return;
              start(index);
            }}
            className={cn(
              SONG_ROW_GRID,
              "cursor-pointer rounded-md px-2 py-2 text-white",
              (current || hovered === index) && "bg-white/10",
            )}
          >
            <span className="flex w-8 justify-center text-brand-text-secondary">
              {/* Always a button, so that the keyboard reaches it; the number until hovered or focused. */}
              <button
                type="button"
                aria-label={playing ? "Pause" : "Play"}
                className="cursor-pointer"
                onFocus={() => setHovered(index)}
                onBlur={() => setHovered(undefined)}
                onClick={(event) => {
                  event.stopPropagation();
                  control();
                }}
              >
                {!showControl ? (
                  index + 1
                ) : playing ? (
                  <PauseIcon className="size-5" />
                ) : (
                  <PlayIcon className="size-5" loading={status === PlayStatus.LOADING} />
                )}
              </button>
            </span>
            <span className="flex min-w-0 items-center gap-3">
              {picture(song)}
              <span className="flex min-w-0 flex-col">
                <span className="truncate font-semibold">{song.name}</span>
                <span className="truncate text-sm text-brand-text-secondary sm:hidden">{artists}</span>
              </span>
            </span>
            <span className="hidden truncate text-brand-text-secondary sm:block">{artists}</span>
            <span role="presentation" onClick={(event) => event.stopPropagation()}>
              {extra?.(song)}
            </span>
            <span className="text-brand-text-secondary">{formatDuration(song.durationInSeconds)}</span>
            <span role="presentation" onClick={(event) => event.stopPropagation()}>
              {last ? last(song) : <EllipsisDropdown song={song} />}
            </span>
          </li>
        );
      })}
    </ol>
  );
}
