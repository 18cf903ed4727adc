import { X } from "lucide-react";
import { useStore } from "zustand";
import { PlayStatus } from "../../sdk";
import { cn } from "../lib/cn";
import { RecordImage } from "../molecules/image-address";
import { useSelectedPlayerState, useSelectedZoneId } from "../molecules/screen-sources";
import { formatDuration } from "../lib/format";
import { PauseIcon, PlayIcon } from "../lib/icons";
import { artistNames, rowImage, useQueueSort, type QueueItemWithSong } from "../molecules/queue/use-queue-sort";
import type { ConnectedZoneContext } from "../providers/connected-zone";
import { useQueueStore } from "../stores/queue-store";

const report = (what: string) => (error: unknown) => console.error(what, error);

function SortableQueueItem({
  row,
  number,
  playing,
  status,
  playlistImage,
  connection,
}: {
  row: QueueItemWithSong;
  number: number;
  playing: boolean;
  status: PlayStatus | undefined;
  playlistImage?: string;
  connection: ConnectedZoneContext | undefined;
}) {
  const start = () => connection?.queue.initSong({ index: row.originalIndex }).catch(report("Could not start the queue"));
  const image = rowImage(row.song, playlistImage);
  const showPause = playing && status === PlayStatus.PLAYING;
  return (
    // A click anywhere on the row is the mouse's shortcut for the row's play
    // button, which the keyboard reaches.
    // eslint-disable-next-line jsx-a11y/click-events-have-key-events, jsx-a11y/no-noninteractive-element-interactions
    <li
      data-testid="queue-row"
      data-playing={playing}
      onClick={start}
      className={cn(
        "group grid cursor-pointer grid-cols-[2.5rem_45px_minmax(0,1fr)_2.5rem] items-center gap-4 rounded-md px-2 py-2 hover:bg-white/15 md:grid-cols-[2.5rem_45px_minmax(0,3fr)_minmax(0,2fr)_3.5rem_2.5rem] md:gap-3 xl:gap-4",
        playing && "bg-white/15",
      )}
    >
      <span className="flex justify-center">
        <span className="group-focus-within:hidden group-hover:hidden">{number}</span>
        <button
          type="button"
          aria-label={showPause ? "Pause" : "Play"}
          className="sr-only cursor-pointer group-focus-within:not-sr-only group-hover:not-sr-only"
          onClick={(event) => {
            event.stopPropagation();
            if (!playing) start();
            else if (showPause) connection?.player.pause().catch(report("Could not pause"));
            else connection?.player.play().catch(report("Could not play"));
          }}
        >
          {showPause ? (
            <PauseIcon className="size-5" />
          ) : (
            <PlayIcon className="size-5" loading={status === PlayStatus.LOADING} />
          )}
        </button>
      </span>
      <span className="size-[45px]">
        <RecordImage filePath={image} alt="" className="size-[45px] rounded-sm object-cover" />
      </span>
      <span className="max-w-[490px] break-words">{row.song.name}</span>
      <span className="hidden truncate text-brand-text-secondary md:block">{artistNames(row.song) || "N/A"}</span>
      <span className="hidden text-brand-text-secondary md:block">{formatDuration(row.song.durationInSeconds)}</span>
      <button
        type="button"
        aria-label="Remove from queue"
        data-testid="queue-remove"
        disabled={playing}
        className={cn("invisible flex cursor-pointer justify-center", playing ? "pointer-events-none" : "group-hover:visible")}
        onClick={(event) => {
          event.stopPropagation();
          connection?.queue.removeSongFromQueue(row.originalIndex);
        }}
      >
        <X className="size-5" />
      </button>
    </li>
  );
}

function ColumnHeader() {
  return (
    <div data-testid="queue-header" className="grid grid-cols-[2.5rem_45px_minmax(0,1fr)_2.5rem] gap-4 border-b border-brand-border-secondary px-2 pb-2 text-sm text-brand-text-secondary md:grid-cols-[2.5rem_45px_minmax(0,3fr)_minmax(0,2fr)_3.5rem_2.5rem] md:gap-3 xl:gap-4">
      <span className="text-center">#</span>
      <span />
      <span>Title</span>
      <span className="hidden md:block">Artist</span>
      <img src="/assets/icons/time.svg" alt="Duration" className="hidden size-4 md:block" />
      <span />
    </div>
  );
}

/** "/queue": the selected zone's queue with play and remove. */
export function QueueDetail() {
  const zoneId = useSelectedZoneId();
  const { queueItemsWithSongs, playingQueueIndex, connection } = useQueueSort();
  const status = useSelectedPlayerState()?.status;
  const playlistImage = useStore(useQueueStore, (state) => state.queueData[zoneId]?.playlist?.image?.filePath);
  const empty = queueItemsWithSongs.length === 0;
  return (
    <div className="flex flex-col gap-6 p-4 pb-64 text-white md:px-8 md:pt-16 xl:px-16">
      <div>
        <p className="text-sm">Music Queue</p>
        {!empty && <h1 className="text-5xl font-semibold">Up Next</h1>}
      </div>
      {empty ? (
        <p>There are no songs in your queue yet</p>
      ) : (
        <div className="flex flex-col gap-2">
          <ColumnHeader />
          <ul className="flex flex-col">
            {queueItemsWithSongs.map((row, index) => (
              <SortableQueueItem
                key={`queue-${row.originalIndex}`}
                row={row}
                number={index + 1}
                playing={row.originalIndex === playingQueueIndex}
                status={status}
                playlistImage={playlistImage}
                connection={connection}
              />
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
