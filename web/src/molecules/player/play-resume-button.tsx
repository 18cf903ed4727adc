import { useQueryClient } from "@tanstack/react-query";
import { useStore } from "zustand";
import { ContextType, PlayStatus } from "../../../sdk";
import { PauseIcon, PlayIcon, SpinnerIcon } from "../../lib/icons";
import { toast } from "../../lib/toast-state";
import { IconButton } from "../../lib/ui";
import { useIsZoneDeviceActive } from "../../providers/connected-zone-state";
import { useQueueStore } from "../../stores/queue-store";
import { useSettingsStore } from "../../stores/settings-store";
import { useApiClient } from "../../use-cases/api-client-context";
import { favouriteSongsQuery } from "../../use-cases/favourites";
import { useLazyGetPlaylist } from "../../use-cases/playlists";
import { ONE_OFF } from "../../use-cases/query-client";
import { useSelectedConnection, useSelectedPlayerState, useSelectedZoneId, useSpeakerData, type ChannelView } from "../screen-sources";

export interface PlayContext {
  type: ContextType;
  id?: string;
}

export interface PlayResumeButtonProps {
  size?: "sm" | "md" | "lg";
  className?: string;
  context?: PlayContext;
  disabled?: boolean;
}

const PREFIX = "PlayResumeButton";

/** Whether any channel of any speaker plays the zone. */
export function zoneHasChannel(channels: Record<string, ChannelView[]>, zoneId: string): boolean {
  return Object.values(channels).some((list) => list?.some((channel) => channel.enabled && channel.zoneId === zoneId));
}

export function isCurrentContext(context: PlayContext | undefined, zoneContext: { type: ContextType; id?: string } | undefined) {
  if (!context) return true;
  if (context.type === ContextType.FAVOURITES) return zoneContext?.type === ContextType.FAVOURITES;
  if (context.type === ContextType.PLAYLIST) return !!zoneContext && zoneContext.id === context.id;
  return false;
}

function Spinner({ className }: { className?: string }) {
  return <SpinnerIcon className={className} />;
}

export function PlayResumeButton({ size = "md", className, context, disabled = false }: PlayResumeButtonProps) {
  const zoneId = useSelectedZoneId();
  const connection = useSelectedConnection();
  const { channels } = useSpeakerData();
  const status = useSelectedPlayerState()?.status ?? PlayStatus.STOPPED;
  const zoneContext = useStore(useQueueStore, (state) => state.queueData[zoneId]?.context);
  const advancedMode = useStore(useSettingsStore, (state) => state.advancedMode);
  const isActive = useIsZoneDeviceActive(zoneId);
  const getPlaylist = useLazyGetPlaylist();
  const { client, userId } = useApiClient();
  const queryClient = useQueryClient();

  const current = isCurrentContext(context, zoneContext);
  const shown = current ? status : PlayStatus.PAUSED;
  const icon = shown === PlayStatus.LOADING ? Spinner : shown === PlayStatus.PLAYING ? PauseIcon : PlayIcon;

  async function press() {
    if (disabled) return;
    if (advancedMode && isActive && !zoneHasChannel(channels, zoneId)) {
      toast({
        title: "No channels connected",
        description: "Please connect to a channel before playing music.",
        variant: "default",
        duration: 3_000,
      });
      return;
    }
    if (current) {
      if (!connection) return;
      await (status === PlayStatus.PLAYING ? connection.player.pause() : connection.player.play());
      return;
    }
    if (context?.type === ContextType.PLAYLIST && context.id) {
      let playlist;
      try {
        playlist = await getPlaylist({ playlistId: context.id });
      } catch (error) {
        console.error(`${PREFIX}: Error fetching playlist`, error);
        return;
      }
      await connection?.queue.initPlaylist({ playlist });
      return;
    }
    if (context?.type === ContextType.FAVOURITES) {
      let songs;
      try {
        songs = await queryClient.fetchQuery({ ...favouriteSongsQuery(client, userId), ...ONE_OFF });
      } catch (error) {
        console.error(`${PREFIX}: Error fetching favourite songs`, error);
        return;
      }
      await connection?.queue.initFavoriteSongs({ songs: songs ?? [] });
      return;
    }
    console.warn(`${PREFIX}: Invalid context type passed in to playContext`);
  }

  return (
    <IconButton
      icon={icon}
      size={size}
      variant="filled"
      disabled={disabled}
      className={className}
      aria-label={shown === PlayStatus.PLAYING ? "Pause" : "Play"}
      data-status={shown}
      onClick={(event) => {
        event.stopPropagation();
        event.preventDefault();
        press().catch((error) => console.error(`${PREFIX}: play request failed`, error));
      }}
    />
  );
}
