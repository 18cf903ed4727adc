// Joins the zone connections to the back end: each zone's player is an
// ActivePlayer over the back end's zone players, the speakers come from the
// speaker store, and the speakers mode switch follows the connections.
import { useState, type ReactNode } from "react";
import type { ZonePlayer } from "../providers/connected-zone";
import { useAllConnections } from "../providers/connection-store";
import { createPlayer, usePlayerStore, type ActivePlayer, type SongSource } from "../stores/active-player";
import { BackendProvider, createBackendOperations, useAdvancedMode, type BackendOperations } from "../stores/backend-provider";
import { useConnectedSpeakerStore } from "../stores/speaker-store";
import { useSongCache } from "../use-cases/songs";
import { ZoneBackendRegistration, type ZoneBackend } from "./connected-zone-provider";
import { useZoneContext } from "./zone-provider";

/** The connection layer attaches stored speakers as records; the player takes their ids. */
function acceptSpeakerRecords(player: ActivePlayer): ZonePlayer {
  const connect = player.connectNewSpeaker.bind(player);
  player.connectNewSpeaker = (speaker: string | { speakerId: string }) =>
    connect(typeof speaker === "string" ? speaker : speaker.speakerId);
  return player;
}

function zoneBackend(operations: BackendOperations, songCache: SongSource): ZoneBackend {
  return {
    loadSpeakers: () => useConnectedSpeakerStore.getState().loadSpeakers(),
    initialise: () => operations.initialise(),
    connectedSpeakers: () => useConnectedSpeakerStore.getState().getAllConnectedSpeakers(),
    getPlayer: (zoneId) => usePlayerStore.getState().getPlayer(zoneId),
    async createPlayer(zoneId) {
      const player = createPlayer({ songCache, zoneId });
      usePlayerStore.getState().createPlayerData(zoneId, player);
      const stored = usePlayerStore.getState().getPlayer(zoneId)!;
      await stored.init();
      return acceptSpeakerRecords(stored);
    },
  };
}

function SpeakersMode({ operations }: { operations: BackendOperations }) {
  const selectedZoneId = useZoneContext().state((state) => state.selected?.id);
  const entries = useAllConnections();
  const connections = Object.fromEntries(Object.entries(entries).map(([zoneId, entry]) => [zoneId, entry?.connection]));
  useAdvancedMode({ selectedZoneId, connections, operations });
  return null;
}

/** The back-end provider of the signed-in frame, with the zones' players registered before any zone is set up. */
export function ZoneBackendProvider({ children }: { children?: ReactNode }) {
  const songCache = useSongCache();
  const [operations] = useState(createBackendOperations);
  const [backend] = useState(() => zoneBackend(operations, songCache));
  return (
    <BackendProvider operations={operations}>
      <ZoneBackendRegistration backend={backend}>
        <SpeakersMode operations={operations} />
        {children}
      </ZoneBackendRegistration>
    </BackendProvider>
  );
}
