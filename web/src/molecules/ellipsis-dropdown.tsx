import { useState } from "react";
import type { Song } from "../../sdk";
import { SettingsIcon } from "../lib/icons";
import { useConnectionStore } from "../providers/connection-store";
import { useZoneContext } from "./zone-provider";

/** A song row's options menu: only its ellipsis opens and closes it. */
export function EllipsisDropdown({ song }: { song: Pick<Song, "id"> }) {
  const [open, setOpen] = useState(false);
  const zoneStore = useZoneContext();
  const selectedId = zoneStore.state((s) => s.selected?.id ?? "");
  const connection = useConnectionStore((s) => (selectedId ? s.connections[selectedId]?.connection : undefined));
  return (
    <div className="relative" role="presentation" onClick={(event) => event.stopPropagation()}>
      <button
        type="button"
        aria-label="Song options"
        aria-expanded={open}
        className="cursor-pointer p-1 text-white"
        onClick={() => setOpen((value) => !value)}
      >
        <SettingsIcon className="size-5" />
      </button>
      {open && (
        <div
          role="menu"
          className="absolute right-[23px] top-full z-[100000] w-[170px] rounded-[6px] border border-[rgb(57,65,72)] bg-[#48525c]"
        >
          <button
            type="button"
            role="menuitem"
            className="w-full cursor-pointer rounded-[6px] p-3 text-left text-white hover:bg-black/20"
            onClick={(event) => {
              event.stopPropagation();
              connection?.queue.addSongToQueue(song).catch((error) => console.error("Could not add the song to the queue", error));
              setOpen(false);
            }}
          >
            Add to queue
          </button>
        </div>
      )}
    </div>
  );
}
