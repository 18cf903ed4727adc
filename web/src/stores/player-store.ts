// Each zone's player state for the screens, and the zone's player.
import { PlayStatus, type Song } from "../../sdk";
import { createTypedStore } from "./create-store";

export interface PlayerState {
  volume: number;
  durationInSeconds?: number;
  song?: Song;
  songId?: string;
  playRequestId?: number;
  positionMs: number;
  positionMeasuredAt: number;
  status: PlayStatus;
}

export function initialPlayerState(): PlayerState {
  return { volume: 1, durationInSeconds: 0, positionMs: 0, positionMeasuredAt: Date.now(), status: PlayStatus.STOPPED };
}

export interface PlayerData<P> {
  state: PlayerState;
  player?: P;
}

export interface PlayerStoreState<P = unknown> {
  players: Record<string, PlayerData<P>>;
  getPlayer(zoneId: string): P | undefined;
  getPlayerState(zoneId: string): PlayerState | undefined;
  getPlayerData(zoneId: string): PlayerData<P> | undefined;
  setPlayerState(zoneId: string, partial: Partial<PlayerState>): void;
  createPlayerData(zoneId: string, player: P): void;
}

export function makePlayerStore<P>() {
  return createTypedStore<PlayerStoreState<P>>((set, get) => ({
    players: {},
    getPlayer: (zoneId) => get().players[zoneId]?.player,
    getPlayerState: (zoneId) => get().players[zoneId]?.state,
    getPlayerData: (zoneId) => get().players[zoneId],
    setPlayerState: (zoneId, partial) =>
      set((store) => {
        const entry = store.players[zoneId] ?? { state: initialPlayerState() };
        return { players: { ...store.players, [zoneId]: { ...entry, state: { ...entry.state, ...partial } } } };
      }),
    createPlayerData: (zoneId, player) =>
      set((store) => {
        if (store.players[zoneId]?.player) return {};
        return { players: { ...store.players, [zoneId]: { player, state: initialPlayerState() } } };
      }),
  }));
}
