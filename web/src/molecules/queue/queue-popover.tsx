import { DndContext, KeyboardSensor, PointerSensor, closestCenter, useSensor, useSensors } from "@dnd-kit/core";
import { restrictToVerticalAxis } from "@dnd-kit/modifiers";
import { SortableContext, sortableKeyboardCoordinates, useSortable, verticalListSortingStrategy } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import { GripHorizontal } from "lucide-react";
import { useStore } from "zustand";
import { cn } from "../../lib/cn";
import { QueueIcon } from "../../lib/icons";
import { Popover } from "../../lib/ui";
import { RecordImage } from "../image-address";
import { useQueueStore } from "../../stores/queue-store";
import { useSelectedZoneId } from "../screen-sources";
import { artistNames, rowId, rowImage, useQueueSort, type QueueItemWithSong } from "./use-queue-sort";

function QueuePopoverRow({
  row,
  number,
  playing,
  playlistImage,
  onPlay,
}: {
  row: QueueItemWithSong;
  number: number;
  playing: boolean;
  playlistImage?: string;
  onPlay(): void;
}) {
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition, isDragging } = useSortable({ id: rowId(row) });
  const image = rowImage(row.song, playlistImage);
  return (
    <li
      ref={setNodeRef}
      style={{ transform: CSS.Transform.toString(transform), transition }}
      data-testid="queue-popover-row"
      data-playing={playing}
      className={cn(
        // Only the playing row is shaded: no hover shade that could pass for a second mark.
        "flex items-center gap-3 pr-4",
        playing && "bg-white/15",
        isDragging && "relative z-10 bg-brand-background-quaternary",
      )}
    >
      <button type="button" className="flex min-w-0 flex-1 cursor-pointer items-center gap-3 py-2 pl-4 text-left" onClick={onPlay}>
        <span className="w-5 shrink-0 text-right font-bold">{number}</span>
        {image && row.song.name && <RecordImage filePath={image} alt="" className="size-6 shrink-0 rounded-sm border-[0.5px] border-white" />}
        <span className="flex min-w-0 flex-1 flex-col">
          <span className="truncate text-xs text-brand-text-secondary">{row.song.name}</span>
          <span className="truncate text-sm font-bold">{artistNames(row.song)}</span>
        </span>
      </button>
      <button
        type="button"
        ref={setActivatorNodeRef}
        aria-label={`Move ${row.song.name}`}
        data-testid="queue-drag-handle"
        className="cursor-grab touch-none p-1"
        {...attributes}
        {...listeners}
      >
        <GripHorizontal className="size-5" />
      </button>
    </li>
  );
}

/** The queue button of the player bar and the popover it opens. */
export function QueuePopover() {
  const zoneId = useSelectedZoneId();
  const { queueItemsWithSongs, handleDragEnd, playingQueueIndex, connection, hasContext } = useQueueSort();
  const playlistImage = useStore(useQueueStore, (state) => state.queueData[zoneId]?.playlist?.image?.filePath);
  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 4 } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );
  return (
    <Popover.Root>
      <Popover.Trigger asChild>
        <button type="button" title="Queue" aria-label="Music Queue" data-intercom-target="queue-button" className="cursor-pointer p-1 text-white">
          <QueueIcon className="size-6" />
        </button>
      </Popover.Trigger>
      <Popover.Content side="top" align="end" className="w-screen gap-0 rounded-none p-0 sm:w-[28rem]" data-testid="queue-popover">
        <Popover.Header.Root className="p-4">
          <div className="flex items-center gap-2">
            <img src="/assets/icons/queue.svg" alt="Queue" className="size-5" />
            <Popover.Header.Title>Music Queue</Popover.Header.Title>
          </div>
          <Popover.CloseButton />
        </Popover.Header.Root>
        <div className="min-h-[24rem] max-h-[60vh] overflow-y-auto">
          <DndContext sensors={sensors} collisionDetection={closestCenter} modifiers={[restrictToVerticalAxis]} onDragEnd={handleDragEnd}>
            <SortableContext items={queueItemsWithSongs.map(rowId)} strategy={verticalListSortingStrategy}>
              <ul className="flex flex-col">
                {queueItemsWithSongs.map((row, index) => (
                  <QueuePopoverRow
                    key={rowId(row)}
                    row={row}
                    number={index + 1}
                    playing={row.originalIndex === playingQueueIndex}
                    playlistImage={playlistImage}
                    onPlay={() => {
                      if (connection && hasContext) connection.queue.initSong({ index: row.originalIndex }).catch((error) => console.error("Could not start the queue", error));
                    }}
                  />
                ))}
              </ul>
            </SortableContext>
          </DndContext>
        </div>
      </Popover.Content>
    </Popover.Root>
  );
}
