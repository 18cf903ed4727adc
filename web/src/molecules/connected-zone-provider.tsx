// Sets zones up at start and whenever the selected zone changes, and gives
// the screens the selected zone's connection.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import type { Client } from "../../sdk";
import { Loading } from "../lib/ui";
import { createConnectedZone, type ConnectedZoneContext, type ZonePlayer } from "../providers/connected-zone";
import { useConnectionStore } from "../providers/connection-store";
import { useQuorvaluneContext } from "../providers/quorvalune-provider";
import { useDeviceStore } from "../stores/device-store";
import { getDeviceName } from "../services/device-name";
import { useConnectedStoresHydrated } from "../stores/hydration";
import { useNetworkStore } from "../stores/network-store";
import { useQueueStore } from "../stores/queue-store";
import { useSettingsStore } from "../stores/settings-store";
import { useUserContext } from "./user-provider";
import { useZoneContext } from "./zone-provider";

/**
 * The zones' players and the back end's speakers, as the player bridge
 * provides them. Until one is registered, zones have no player and their
 * set-up is logged as failed.
 */
export interface ZoneBackend {
  loadSpeakers?(): Promise<void>;
  initialise?(): Promise<void>;
  /** Zone id -> its connected speakers (advanced mode). */
  connectedSpeakers?(): Record<string, { initialised?: boolean }[]>;
  getPlayer(zoneId: string): ZonePlayer | undefined;
  createPlayer?(zoneId: string): Promise<ZonePlayer>;
}

const NO_BACKEND: ZoneBackend = { getPlayer: () => undefined };

const ZoneBackendContext = createContext<ZoneBackend>(NO_BACKEND);

/** Gives the zone connections below it their players and speakers. */
export function ZoneBackendRegistration({ backend, children }: { backend: ZoneBackend; children?: ReactNode }) {
  return <ZoneBackendContext.Provider value={backend}>{children}</ZoneBackendContext.Provider>;
}

export function useZoneBackend(): ZoneBackend {
  return useContext(ZoneBackendContext);
}

const ConnectedZoneReactContext = createContext<ConnectedZoneContext | undefined | null>(null);

export async function setUpZone({
  backend,
  zoneId,
  speakers,
  client,
  userId,
}: {
  backend: ZoneBackend;
  zoneId: string;
  speakers: { initialised?: boolean }[];
  client: Client;
  userId: string;
}): Promise<ConnectedZoneContext> {
  const advancedMode = useSettingsStore.getState().advancedMode;
  useDeviceStore.getState().createDeviceData(zoneId);
  useQueueStore.getState().createQueueData(zoneId);
  let player = backend.getPlayer(zoneId);
  if (!player && backend.createPlayer) player = await backend.createPlayer(zoneId);
  for (const speaker of speakers) if (speaker.initialised) await player?.connectNewSpeaker(speaker);
  const existing = useConnectionStore.getState().getConnection(zoneId);
  if (existing) return existing.connection;
  const connection = createConnectedZone({
    isOnline: useNetworkStore.getState().isOnline,
    client,
    zoneId,
    userId,
    player,
    queueManager: useQueueStore.getState(),
    deviceManager: useDeviceStore.getState(),
    activateOnConnect: advancedMode,
    activateOnPlay: !advancedMode,
  });
  useConnectionStore.getState().createConnectionData(zoneId, connection);
  return connection;
}

async function connectZone(connection: ConnectedZoneContext): Promise<void> {
  try {
    await connection.connect();
  } catch (error) {
    console.error("Could not connect to zone: ", connection.zoneId, error);
  }
}

export function ConnectedZoneProvider({ children }: { children: ReactNode }) {
  const zoneStore = useZoneContext();
  const zoneBackend = useZoneBackend();
  const { client, userId } = useQuorvaluneContext();
  const hydrated = useConnectedStoresHydrated(zoneStore.state);
  const [started, setStarted] = useState(false);
  const startRan = useRef(false);
  const selectedId = zoneStore.state((s) => s.selected?.id ?? "");
  const connection = useConnectionStore((s) => (selectedId ? s.connections[selectedId]?.connection : undefined));
  const { user } = useUserContext();
  const userRef = useRef(user);
  userRef.current = user;

  // The zone's other devices know this one by its user's name.
  const nameDevice = useCallback((zone: ConnectedZoneContext | undefined) => {
    const current = userRef.current;
    if (!current || !zone) return;
    zone.device.setDeviceName(getDeviceName(current)).catch((error) => console.error("Could not set the device name", error));
  }, []);

  useEffect(() => nameDevice(connection), [user, connection, nameDevice]);

  useEffect(() => {
    if (!hydrated || startRan.current) return;
    startRan.current = true;
    void (async () => {
      try {
        await zoneBackend.loadSpeakers?.();
      } catch (error) {
        console.error("Could not load speakers", error);
      }
      if (useSettingsStore.getState().advancedMode) {
        try {
          await zoneBackend.initialise?.();
        } catch (error) {
          console.error("Failed to initialise zone players", error);
        }
        const made: ConnectedZoneContext[] = [];
        for (const [zoneId, speakers] of Object.entries(zoneBackend.connectedSpeakers?.() ?? {})) {
          try {
            made.push(await setUpZone({ backend: zoneBackend, zoneId, speakers, client, userId }));
          } catch (error) {
            console.error("Could not initialise zone: ", zoneId, error);
          }
        }
        for (const zone of made) await connectZone(zone);
      }
      setStarted(true);
    })();
  }, [hydrated, client, userId, zoneBackend]);

  useEffect(() => {
    if (!started || !selectedId) return;
    const speakers = zoneBackend.connectedSpeakers?.()[selectedId] ?? [];
    setUpZone({ backend: zoneBackend, zoneId: selectedId, speakers, client, userId })
      .then(async (zone) => {
        await connectZone(zone);
        // Connecting restores the stored device record, name included.
        nameDevice(zone);
      })
      .catch((error) => console.error("Could not connect to zone: ", selectedId, error));
  }, [started, selectedId, client, userId, zoneBackend, nameDevice]);

  if (!started) return <Loading />;
  return <ConnectedZoneReactContext.Provider value={connection}>{children}</ConnectedZoneReactContext.Provider>;
}

export function useConnectedZoneContext(): ConnectedZoneContext | undefined {
  const value = useContext(ConnectedZoneReactContext);
  if (value === null) throw new Error("You must use useConnectedZoneContext inside ConnectedZoneProvider");
  return value;
}
