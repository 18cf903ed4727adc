// The favourite lists of a screen, with the selected zone's queue kept in step
// while it plays the favourites, and one error toast for a refused change.
import { ContextType } from "../../../sdk";
import { toast } from "../../lib/toast-state";
import { useQueueStore } from "../../stores/queue-store";
import { useFavourites as useFavouriteLists } from "../../use-cases/favourites";
import { useSelectedConnection, useSelectedZoneId } from "../screen-sources";

export function useFavourites() {
  const zoneId = useSelectedZoneId();
  const connection = useSelectedConnection();
  const queueData = () => useQueueStore.getState().queueData[zoneId];
  return useFavouriteLists({
    onError: (message) => toast({ title: message, variant: "error" }),
    queue: connection && {
      playsFavourites: () => queueData()?.context?.type === ContextType.FAVOURITES,
      addSongToQueue: (song) => {
        if (queueData()?.queueState.queue.some((item) => item.id === song.id)) return;
        connection.queue.addSongToQueue(song).catch((error) => console.error("Could not add the song to the queue", error));
      },
      removeSongFromQueue: (songId) => {
        const index = queueData()?.queueState.queue.findIndex((item) => item.id === songId) ?? -1;
        if (index >= 0) connection.queue.removeSongFromQueue(index);
      },
    },
  });
}
