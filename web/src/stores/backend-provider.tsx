// The page's operations on the back end's zone players and channels, on
// downloads, and the switch between simple and advanced speakers mode.
import { createContext, useContext, useEffect, useMemo, useRef, type ReactNode } from "react";
import { BackendService, type PlaylistData, type SongDownloadData } from "../services/backend-service";
import { DOWNLOADS_FILE } from "../services/downloads-file";
import { invoke } from "../services/host";
import { usePlayerStore } from "./active-player";
import { useDeviceStore } from "./device-store";
import { PlaylistDownloadStatus } from "./playlist-download-store";
import { useSettingsStore } from "./settings-store";
import { useConnectedSpeakerStore, type Speaker } from "./speaker-store";

async function readDownloads<T>(key: string): Promise<T | undefined> {
  await invoke(`plugin:store|load`, { path: DOWNLOADS_FILE });
  const value = await invoke<T | null>(`plugin:store|get`, { path: DOWNLOADS_FILE, key });
  return value ?? undefined;
}

const speakers = () => useConnectedSpeakerStore.getState();

/** Indexes of the speaker's channels enabled for the zone. */
function zoneChannels(speakerId: string, zoneId: string): number[] {
  return (speakers().getChannels(speakerId) ?? []).filter((c) => c.enabled && c.zoneId === zoneId).map((c) => c.index);
}

export interface BackendOperations {
  initialise(): Promise<void>;
  connectChannel(zoneId: string, speaker: Speaker | undefined, channels: number[], isAdvancedMode: boolean): Promise<void>;
  disconnectChannel(zoneId: string, speakerId: string, channel: number): Promise<void>;
  setChannelVolume(zoneId: string | undefined, speakerId: string, channel: number, volume: number): Promise<void>;
  setSpeakerVolume(speaker: Speaker, volume: number): Promise<void>;
  clearZonePlayers(): Promise<void>;
  downloadSongs(songs: SongDownloadData[], playlist: PlaylistData): Promise<void>;
  deleteSongs(songs: { id: string }[], playlist: PlaylistData): Promise<void>;
  getDownloadedSongIds(playlistId: string): Promise<string[]>;
  findAndDeleteExceedingPlaylistSongs(playlistSongIds: string[], playlist: PlaylistData): Promise<void>;
  getPlaylistDownloadState(playlistId: string): Promise<PlaylistDownloadStatus>;
}

/** Command rejections end an operation at that step and go to the caller. */
export function createBackendOperations(): BackendOperations {
  return {
    async initialise() {
      const advanced = useSettingsStore.getState().advancedMode;
      for (const [zoneId, list] of Object.entries(speakers().getAllConnectedSpeakers())) {
        for (const { speakerId } of [...list]) {
          if (!speakers().getSpeaker(speakerId)) continue;
          const channels = zoneChannels(speakerId, zoneId);
          if (advanced && channels.length === 0) continue;
          speakers().addConnectedSpeaker(zoneId, speakerId);
          await BackendService.initPlayer(zoneId, speakerId, channels, advanced);
        }
      }
    },
    async connectChannel(zoneId, speaker, channels, isAdvancedMode) {
      if (!zoneId || !speaker) return;
      if (isAdvancedMode && channels.length === 0) return;
      const speakerId = speaker.device.id;
      if (!speakers().getConnectedSpeaker(zoneId, speakerId)?.initialised) {
        await BackendService.initPlayer(zoneId, speakerId, channels, isAdvancedMode);
        speakers().addConnectedSpeaker(zoneId, speakerId);
      }
      if (useSettingsStore.getState().advancedMode) {
        for (const channel of channels) await BackendService.enableChannel(zoneId, speakerId, channel);
      }
      await usePlayerStore.getState().getPlayer(zoneId)?.connectNewSpeaker(speakerId);
    },
    async disconnectChannel(zoneId, speakerId, channel) {
      if (!zoneId || !speakers().getSpeaker(speakerId)) return;
      const others = zoneChannels(speakerId, zoneId).filter((index) => index !== channel);
      if (others.length === 0) {
        await usePlayerStore.getState().getPlayer(zoneId)?.removeSpeaker(speakerId);
        speakers().removeConnectedSpeaker(zoneId, speakerId);
      }
      await BackendService.disableChannel(zoneId, speakerId, channel);
    },
    async setChannelVolume(zoneId, speakerId, channel, volume) {
      if (!zoneId) return;
      await BackendService.setChannelVolume(zoneId, speakerId, channel, volume);
      speakers().updateChannel(speakerId, channel, { volume });
    },
    async setSpeakerVolume(speaker, volume) {
      const speakerId = speaker.device.id;
      const channels = speakers().getChannels(speakerId) ?? [];
      for (const channel of channels) {
        if (!channel.enabled || channel.zoneId === undefined) continue;
        await BackendService.setChannelVolume(channel.zoneId, speakerId, channel.index, volume);
        speakers().setSpeakerVolume(speakerId, volume);
      }
      speakers().bulkSetChannelVolume(speakerId, channels.map((c) => c.index), volume);
    },
    clearZonePlayers: () => BackendService.clearZonePlayers(),
    downloadSongs: (songs, playlist) => BackendService.downloadSongs(songs, playlist),
    deleteSongs: (songs, playlist) => BackendService.deleteSongs(songs, playlist, false),
    async getDownloadedSongIds(playlistId) {
      const songs = (await readDownloads<Record<string, string[]>>("songs")) ?? {};
      return Object.keys(songs).filter((id) => Array.isArray(songs[id]) && songs[id].includes(playlistId));
    },
    async findAndDeleteExceedingPlaylistSongs(playlistSongIds, playlist) {
      const downloaded = await this.getDownloadedSongIds(playlist.id);
      const exceeding = downloaded.filter((id) => !playlistSongIds.includes(id));
      if (exceeding.length === 0) return;
      BackendService.deleteSongs(exceeding.map((id) => ({ id })), playlist, true).catch((error) =>
        console.error("Error deleting exceeding playlist songs", error),
      );
    },
    async getPlaylistDownloadState(playlistId) {
      const playlists = (await readDownloads<Record<string, unknown>>("playlists")) ?? {};
      const entry = playlists[playlistId] as { status?: PlaylistDownloadStatus } | undefined;
      return entry && typeof entry === "object" && entry.status ? entry.status : PlaylistDownloadStatus.NOT_DOWNLOADED;
    },
  };
}

const BackendContext = createContext<BackendOperations | undefined>(undefined);

export function BackendProvider({ children, operations }: { children: ReactNode; operations?: BackendOperations }) {
  const value = useMemo(() => operations ?? createBackendOperations(), [operations]);
  return <BackendContext.Provider value={value}>{children}</BackendContext.Provider>;
}

export function useBackendContext(): BackendOperations {
  const value = useContext(BackendContext);
  if (!value) throw new Error("useBackendContext must be used within a BackendProvider");
  return value;
}

/** What the mode switch needs of a zone connection. */
export interface ModeSwitchConnection {
  setActivateOnConnect(value: boolean): void;
  setActivateOnPlay(value: boolean): void;
  clearPlayerSpeakers(): Promise<unknown> | void;
  player: { pause(): Promise<unknown> };
  disconnect(): unknown;
  deactivate(): unknown;
}

export interface AdvancedModeInputs {
  /** The selected zone's id (empty: none). */
  selectedZoneId: string | undefined;
  /** Every zone connection by zone id. */
  connections: Record<string, ModeSwitchConnection | undefined>;
  operations?: BackendOperations;
}

const isActiveIn = (zoneId: string) => !!useDeviceStore.getState().getSelectedDevice(zoneId)?.isActive;

/**
 * The mode switch: applies simple or advanced speakers mode once the stores
 * are ready, and again when the mode, the selected zone's connection or the
 * speakers change.
 */
export function useAdvancedMode({ selectedZoneId, connections, operations }: AdvancedModeInputs): void {
  const advancedMode = useSettingsStore((s) => s.advancedMode);
  const speakerMap = useConnectedSpeakerStore((s) => s.speakers);
  const ops = useMemo(() => operations ?? createBackendOperations(), [operations]);
  const memory = useRef<{ ready: boolean; applied?: "simple" | "advanced"; any: boolean; simpleZone?: string }>({
    ready: false,
    any: false,
  });
  const selectedConnection = selectedZoneId ? connections[selectedZoneId] : undefined;
  const inputs = useRef({ selectedZoneId, connections, ops });
  inputs.current = { selectedZoneId, connections, ops };

  useEffect(() => {
    const { selectedZoneId, connections, ops } = inputs.current;
    const m = memory.current;
    if (!m.ready) {
      const anyEnabled = Object.values(speakers().getAllChannels()).some((list) => list.some((c) => c.enabled));
      if (anyEnabled && !useSettingsStore.getState().advancedMode) {
        useSettingsStore.getState().setAdvancedMode(true);
        m.ready = true;
        return; // the mode change runs the effect again
      }
      m.ready = true;
    }
    if (Object.keys(speakerMap).length === 0) return;
    const first = !m.any;
    if (advancedMode) {
      if (m.applied === "advanced") return;
      BackendService.clearZonePlayers().catch((error) => console.error("Failed to clear zone players", error));
      speakers().resetSpeakers();
      if (!first) speakers().resetChannels();
      if (selectedConnection && selectedZoneId) {
        selectedConnection.setActivateOnConnect(true);
        selectedConnection.setActivateOnPlay(false);
        void selectedConnection.clearPlayerSpeakers();
        if (isActiveIn(selectedZoneId)) void selectedConnection.player.pause().catch(() => undefined);
      }
      m.applied = "advanced";
      m.any = true;
      return;
    }
    const defaultSpeakerId = speakers().defaultSpeakerId;
    const defaultSpeaker = speakers().getSpeaker(defaultSpeakerId);
    if (!defaultSpeaker) return;
    // The default speaker's zone player is made right after the clearing:
    // "init_player" is sent only once "clear_zone_players" was answered.
    const cleared = BackendService.clearZonePlayers().catch((error) => console.error("Failed to clear zone players", error));
    speakers().resetSpeakers();
    speakers().resetChannels();
    if (m.applied === "advanced") {
      for (const [zoneId, connection] of Object.entries(connections)) {
        if (!connection) continue;
        connection.setActivateOnConnect(false);
        connection.setActivateOnPlay(true);
        if (isActiveIn(zoneId)) void connection.player.pause().catch(() => undefined);
        void connection.clearPlayerSpeakers();
        if (zoneId === selectedZoneId) connection.deactivate();
        else connection.disconnect();
      }
    }
    if (m.simpleZone && m.simpleZone !== selectedZoneId) {
      const earlier = connections[m.simpleZone];
      if (earlier) {
        if (isActiveIn(m.simpleZone)) void earlier.player.pause().catch(() => undefined);
        void earlier.clearPlayerSpeakers();
        earlier.disconnect();
      }
    }
    if (selectedZoneId) {
      void cleared
        .then(() => ops.connectChannel(selectedZoneId, defaultSpeaker, [], false))
        .catch((error) => console.error("Failed to connect the default speaker", error));
    }
    m.simpleZone = selectedZoneId;
    m.applied = "simple";
    m.any = true;
  }, [advancedMode, selectedConnection, speakerMap, selectedZoneId]);
}
