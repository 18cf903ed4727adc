// The category and playlist screens (and the downloaded playlist screen,
// which shows the stored record).
import { Heart } from "lucide-react";
import { useEffect, useRef } from "react";
import { Navigate, useNavigate, useParams } from "react-router";
import { ContextType, type Category, type Playlist, type Song } from "../../sdk";
import { formatDuration, songsQuantity, totalDuration } from "../lib/format";
import { GoBackDesktopIcon } from "../lib/icons";
import { useCachedImage } from "../lib/image-cache";
import { toast } from "../lib/toast-state";
import { Loading } from "../lib/ui";
import { imageAddress } from "../lib/image-address";
import { CARD_GRID, PlaylistCard, PlaylistHeader, SongRows, useZoneView } from "../molecules/catalogue/catalogue";
import { PlaylistDownloadButton, usePlaylistDownloadActions } from "../molecules/catalogue/downloads";
import { useDeletedUserCheck } from "../molecules/deleted-user";
import { useFavourites } from "../molecules/catalogue/favourites";
import { PlayResumeButton } from "../molecules/player/play-resume-button";
import { ToggleIconButton } from "../molecules/player/toggle-icon-button";
import { isDownloadedPlaylist, usePlaylistDownloadStore } from "../stores/playlist-download-store";
import { useQueueStore } from "../stores/queue-store";
import { useGetCategory } from "../use-cases/categories";
import { useGetPlaylist } from "../use-cases/playlists";

const HeartOutline = ({ className }: { className?: string }) => <Heart className={className} />;
const HeartFilled = ({ className }: { className?: string }) => <Heart className={className} fill="currentColor" />;

function BackButton() {
  const navigate = useNavigate();
  return (
    <button type="button" aria-label="Go back" className="hidden cursor-pointer md:block" onClick={() => navigate(-1)}>
      <GoBackDesktopIcon className="size-8" />
    </button>
  );
}

const songsOf = (record: { song_playlists?: ({ song?: Song } | undefined)[] }): Song[] =>
  (record.song_playlists ?? []).map((e) => e?.song).filter((s): s is Song => !!s);

function SongSummary({ songs }: { songs: Song[] }) {
  return (
    <p className="flex gap-3 text-brand-text-secondary">
      <span>{songsQuantity(songs.length)}</span>
      {songs.length > 0 && <span>{formatDuration(totalDuration(songs), true)}</span>}
    </p>
  );
}

export function CategoryDetail({ category, songs, playlists }: { category: Category; songs: Song[]; playlists: Playlist[] }) {
  const { connection } = useZoneView();
  const favourites = useFavourites();
  return (
    <div className="flex flex-col gap-8 bg-brand-background-primary px-6 py-8 text-white xl:px-14">
      <BackButton />
      <header className="flex items-end gap-6">
        <img
          src={imageAddress(category.image?.filePath)}
          alt={category.name}
          className="size-24 rounded-md border-4 object-cover lg:size-52 lg:border-[6px]"
          style={{ borderColor: category.backgroundColor }}
        />
        <div className="flex flex-col gap-2">
          <span className="text-sm font-semibold">Category</span>
          <h1 className="text-3xl font-bold lg:text-5xl">{category.name}</h1>
          {songs.length > 0 && <SongSummary songs={songs} />}
        </div>
      </header>
      {playlists.length > 0 && (
        <section className="flex max-w-[1400px] flex-col gap-4">
          <h2 className="text-2xl font-semibold">Playlists</h2>
          <div className={CARD_GRID}>
            {playlists.map((playlist, i) => (
              <PlaylistCard
                key={playlist.id}
                playlist={playlist}
                data-intercom-target={i === 0 ? "first-playlist-in-category" : undefined}
              />
            ))}
          </div>
        </section>
      )}
      {songs.length > 0 && (
        <section className="flex flex-col gap-4">
          <h2 className="text-2xl font-semibold">Songs</h2>
          <PlaylistHeader />
          <SongRows
            songs={songs}
            restartCurrentOnClick
            start={(index) => void connection?.queue.initFavoriteSongs({ songs, playingQueueIndex: index })}
            picture={(song) => (
              <img
                src={imageAddress(song.image?.filePath)}
                alt=""
                className="size-11 rounded-[10px] object-cover md:size-16"
              />
            )}
            extra={(song) => (
              <ToggleIconButton
                size="sm"
                ariaLabel="Toggle favourite"
                offIcon={HeartFilled}
                onIcon={HeartFilled}
                initialState={favourites.isFavouriteSong(song.id)}
                onChange={(on) =>
                  void (on ? favourites.handleAddSongToFavourites(song) : favourites.handleDeleteSongFromFavourites(song))
                }
              />
            )}
          />
        </section>
      )}
    </div>
  );
}

export function CategoryScreen() {
  const { id } = useParams();
  const { data: category, isPending, error } = useGetCategory({ categoryId: id });
  useDeletedUserCheck(error);
  if (isPending) return <Loading />;
  if (!category) return null;
  return <CategoryDetail category={category} songs={category.songs ?? []} playlists={category.playlists ?? []} />;
}

function RowPicture({ path }: { path?: string }) {
  const src = useCachedImage(imageAddress(path));
  return src ? <img src={src} alt="" className="h-10 w-10 rounded-[2px] object-cover" /> : <span className="h-10 w-10" />;
}

export function PlaylistDetail({ playlist }: { playlist: Playlist }) {
  const { zoneId, connection } = useZoneView();
  const favourites = useFavourites();
  const songs = songsOf(playlist);
  const picture = useCachedImage(imageAddress(playlist.image?.filePath));
  const download = usePlaylistDownloadActions(playlist);
  useEffect(() => {
    const store = useQueueStore.getState();
    if (zoneId && !store.queueData[zoneId]) store.createQueueData(zoneId);
  }, [zoneId]);
  return (
    <div className="flex flex-col gap-8 bg-brand-background-primary px-6 py-8 text-white xl:px-14">
      <BackButton />
      <header className="flex items-end gap-6">
        {picture ? (
          <img
            src={picture}
            alt={playlist.name}
            className="size-24 rounded-[5px] border-4 border-[#F0EAD6] object-cover lg:size-52 lg:rounded-lg lg:border-[6px]"
          />
        ) : (
          <div className="size-24 rounded-[5px] border-4 border-[#F0EAD6] lg:size-52" />
        )}
        <div className="flex flex-col gap-2">
          <span className="text-sm font-semibold">Playlist</span>
          <h1 className="text-3xl font-bold lg:text-5xl">{playlist.name}</h1>
          <SongSummary songs={songs} />
          {playlist.description && <p className="text-brand-text-secondary">{String(playlist.description)}</p>}
        </div>
      </header>
      {songs.length > 0 && (
        <div className="flex items-center gap-4">
          <PlayResumeButton size="md" context={{ type: ContextType.PLAYLIST, id: playlist.id }} />
          <ToggleIconButton
            size="sm"
            ariaLabel="Toggle favourite"
            offIcon={HeartOutline}
            onIcon={HeartFilled}
            initialState={favourites.isFavouritedPlaylist(playlist.id)}
            onChange={(on) =>
              void (on
                ? favourites.handleAddPlaylistToFavourites(playlist)
                : favourites.handleDeletePlaylistFromFavourites(playlist))
            }
          />
          <PlaylistDownloadButton id={playlist.id} size="sm" onDownload={download.onDownload} onDelete={download.onDelete} />
        </div>
      )}
      {songs.length > 0 && <PlaylistHeader />}
      <SongRows
        songs={songs}
        restartCurrentOnClick={false}
        start={(index) => void connection?.queue.initPlaylist({ playlist, playingQueueIndex: index })}
        picture={(song) => <RowPicture path={playlist.image?.filePath || song.image?.filePath} />}
        extra={(song) => (
          <ToggleIconButton
            size="sm"
            ariaLabel="Toggle favourite"
            offIcon={HeartOutline}
            onIcon={HeartFilled}
            initialState={favourites.isFavouriteSong(song.id)}
            onChange={(on) =>
              void (on ? favourites.handleAddSongToFavourites(song) : favourites.handleDeleteSongFromFavourites(song))
            }
          />
        )}
      />
    </div>
  );
}

export function PlaylistScreen() {
  const { id } = useParams();
  const { data, isPending, isFetching, error } = useGetPlaylist({ playlistId: id, withAudio: true });
  const reported = useRef<unknown>(undefined);
  useDeletedUserCheck(error);
  useEffect(() => {
    if (!error || reported.current === error) return;
    reported.current = error;
    toast({ title: error instanceof Error && error.message ? error.message : "Something went wrong" });
  }, [error]);
  if (isPending) return <Loading />;
  if (!data?.id || isFetching) return data?.id ? <Loading /> : null;
  return <PlaylistDetail key={data.id} playlist={data} />;
}

export function DownloadedPlaylistScreen() {
  const { id = "" } = useParams();
  const entry = usePlaylistDownloadStore((state) => state.playlists[id]);
  if (!entry || !isDownloadedPlaylist(entry)) return <Navigate to={`/playlist/${id}`} replace />;
  return <PlaylistDetail key={id} playlist={entry} />;
}
