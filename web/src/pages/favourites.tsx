// The favourites screen: the user's favourite playlists and songs.
import { ContextType } from "../../sdk";
import { formatDuration, songsQuantity, totalDuration } from "../lib/format";
import { Loading } from "../lib/ui";
import { imageAddress } from "../lib/image-address";
import { PlaylistCard, PlaylistHeader, SongRows, useZoneView } from "../molecules/catalogue/catalogue";
import { useFavourites } from "../molecules/catalogue/favourites";
import { PlayResumeButton } from "../molecules/player/play-resume-button";

export function FavouritesList() {
  const { connection } = useZoneView();
  const favourites = useFavourites();
  const { songs, playlists } = favourites;
  if (favourites.isLoading) return <Loading />;
  return (
    <div className="flex flex-col gap-10 bg-brand-background-primary px-6 py-8 text-white xl:px-14">
      <section className="flex flex-col gap-4">
        <h1 className="flex flex-col">
          <span className="text-sm font-semibold">Favorites</span>
          <span className="text-4xl font-bold">Playlists</span>
        </h1>
        {playlists.length === 0 && (
          <div className="text-brand-text-secondary">
            <p>No favorited playlists yet</p>
            <p>Click the heart icon to favorite a playlist</p>
          </div>
        )}
        <div className="flex flex-wrap gap-2">
          {playlists.map((playlist) => (
            <div key={playlist.id} className="w-[134px] sm:w-[180px]">
              <PlaylistCard playlist={playlist} />
            </div>
          ))}
        </div>
      </section>
      <section className="flex flex-col gap-4">
        <h2 className="text-4xl font-bold">Songs</h2>
        <p className="flex gap-3 text-brand-text-secondary">
          <span>{songsQuantity(songs.length)}</span>
          {songs.length > 0 && <span>{formatDuration(totalDuration(songs), true)}</span>}
        </p>
        {songs.length === 0 ? (
          <div className="text-brand-text-secondary">
            <p>No favorited songs yet</p>
            <p>Click the heart icon to favorite a song</p>
          </div>
        ) : (
          <>
            <PlayResumeButton context={{ type: ContextType.FAVOURITES }} />
            <PlaylistHeader />
            <SongRows
              songs={songs}
              restartCurrentOnClick
              start={(index) => void connection?.queue.initFavoriteSongs({ songs, playingQueueIndex: index })}
              picture={(song) => (
                <img src={imageAddress(song.image?.filePath)} alt="" className="size-10 rounded-[2px] object-cover" />
              )}
              last={(song) => (
                <button
                  type="button"
                  className="cursor-pointer"
                  onClick={(event) => {
                    event.stopPropagation();
                    void favourites.handleDeleteSongFromFavourites(song);
                  }}
                >
                  <img src="/assets/icons/close.svg" alt="remove" className="size-5" />
                </button>
              )}
            />
          </>
        )}
      </section>
    </div>
  );
}
