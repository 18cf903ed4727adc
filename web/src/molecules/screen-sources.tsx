// What the player, speaker, zone and queue screens read besides the page-wide
// stores: the window's zone store, the zones' player states, the speaker
// store and the speaker operations of the back-end provider. The signed-in
// composition hands them in once; tests hand in their own.
import { createContext, useContext, type ReactNode } from "react";
import { useStore } from "zustand";
import type { PlayStatus, Zone } from "../../sdk";
import { useConnection } from "../providers/connection-store";
import type { ConnectedZoneContext } from "../providers/connected-zone";
import type { ZoneStoreRecord, ZoneStoreState } from "../stores/zone-store";

/** The fields of a zone's player state that the screens show. */
export interface PlayerStateView {
  status: PlayStatus;
  volume?: number;
  durationInSeconds?: number;
  playRequestId?: number;
}

export interface SpeakerView {
  device: { id: string; host_id?: string; device_name: string; channels: number; [extra: string]: unknown };
  volume: number;
}

export interface ChannelView {
  index: number;
  volume?: number;
  enabled: boolean;
  zoneId?: string;
}

export interface SpeakerData {
  speakers: Record<string, SpeakerView>;
  channels: Record<string, ChannelView[]>;
}

export interface SpeakerBackend {
  connectChannel(zoneId: string, speaker: SpeakerView, channels: number[], isAdvancedMode: boolean): Promise<unknown>;
  disconnectChannel(zoneId: string, speakerId: string, channel: number): Promise<unknown>;
  setChannelVolume(zoneId: string | undefined, speakerId: string, channel: number, volume: number): Promise<unknown>;
  setSpeakerVolume(speaker: SpeakerView, volume: number): Promise<unknown>;
}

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

export function useScreenSources(): ScreenSources {
  const value = useContext(ScreenSourcesContext);
  if (!value) throw new Error("You must use useScreenSources inside ScreenSourcesProvider");
  return value;
}

export function useZoneStoreState<T>(selector: (state: ZoneStoreState) => T): T {
  return useStore(useScreenSources().zoneStore.state, selector);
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
  const sources = useScreenSources();
  return sources.usePlayerState(useSelectedZoneId());
}
