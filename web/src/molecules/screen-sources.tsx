// What the player, speaker, zone and queue screens read besides the page-wide
// stores: the window's zone store, the zones' player states, the speaker
// store and the speaker operations of the back-end provider. In the page
// these are the real ones; a test hands in its own world through
// ScreenSourcesProvider. Whether a provider is present never changes for a
// mounted tree, so each hook below calls the same hooks on every render.
import { createContext, useContext, type ReactNode } from "react";
import { useStore } from "zustand";
import type { PlayStatus, Zone } from "../../sdk";
import { useConnection } from "../providers/connection-store";
import type { ConnectedZoneContext } from "../providers/connected-zone";
import { usePlayerStore } from "../stores/active-player";
import { useBackendContext, type BackendOperations } from "../stores/backend-provider";
import { useConnectedSpeakerStore, type Channel, type Speaker } from "../stores/speaker-store";
import type { ZoneStoreRecord, ZoneStoreState } from "../stores/zone-store";
import { useZoneContext } from "./zone-provider";

/** The fields of a zone's player state that the screens show. */
export interface PlayerStateView {
  status: PlayStatus;
  volume?: number;
  durationInSeconds?: number;
  playRequestId?: number;
}

export type SpeakerView = Speaker;
export type ChannelView = Channel;

export interface SpeakerData {
  speakers: Record<string, SpeakerView>;
  channels: Record<string, ChannelView[]>;
}

export type SpeakerBackend = Pick<BackendOperations, "connectChannel" | "disconnectChannel" | "setChannelVolume" | "setSpeakerVolume">;

export interface ScreenSources {
  zoneStore: ZoneStoreRecord;
  /** A hook: the zone's player state, followed as it changes. */
  usePlayerState(zoneId: string): PlayerStateView | undefined;
  /** A hook: the speaker store's speakers and channel lists. */
  useSpeakerData(): SpeakerData;
  backend: SpeakerBackend;
}

const ScreenSourcesContext = createContext<ScreenSources | undefined>(undefined);

export function ScreenSourcesProvider({ value, children }: { value: ScreenSources; children: ReactNode }) {
  return <ScreenSourcesContext.Provider value={value}>{children}</ScreenSourcesContext.Provider>;
}

// Whether sources are injected is fixed for the life of a tree (tests inject
// them at the root), so each component calls the same hooks on every render.
const useInjected = () => useContext(ScreenSourcesContext);

export function useZoneStoreRecord(): ZoneStoreRecord {
  const injected = useInjected();
  // eslint-disable-next-line react-hooks/rules-of-hooks -- see useInjected
  return injected ? injected.zoneStore : useZoneContext();
}

export function usePlayerState(zoneId: string): PlayerStateView | undefined {
  const injected = useInjected();
  // eslint-disable-next-line react-hooks/rules-of-hooks -- see useInjected
  return injected ? injected.usePlayerState(zoneId) : usePlayerStore((state) => state.players[zoneId]?.state);
}

function useRealSpeakerData(): SpeakerData {
  const speakers = useConnectedSpeakerStore((state) => state.speakers);
  const channels = useConnectedSpeakerStore((state) => state.channels);
  return { speakers, channels };
}

export function useSpeakerData(): SpeakerData {
  const injected = useInjected();
  // eslint-disable-next-line react-hooks/rules-of-hooks -- see useInjected
  return injected ? injected.useSpeakerData() : useRealSpeakerData();
}

/** The back end's speaker operations; only inside the signed-in frame. */
export function useSpeakerBackend(): SpeakerBackend {
  const injected = useInjected();
  // eslint-disable-next-line react-hooks/rules-of-hooks -- see useInjected
  return injected ? injected.backend : useBackendContext();
}

export function useZoneStoreState<T>(selector: (state: ZoneStoreState) => T): T {
  return useStore(useZoneStoreRecord().state, selector);
}

export function useSelectedZone(): Zone | undefined {
  return useZoneStoreState((state) => state.selected);
}

/** The selected zone's id; the empty text while none is selected. */
export function useSelectedZoneId(): string {
  return useZoneStoreState((state) => state.selected?.id ?? "");
}

export function useSelectedConnection(): ConnectedZoneContext | undefined {
  return useConnection(useSelectedZoneId())?.connection;
}

export function useSelectedPlayerState(): PlayerStateView | undefined {
  return usePlayerState(useSelectedZoneId());
}
