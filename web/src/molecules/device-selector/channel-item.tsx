import { MapPin } from "lucide-react";
import { Link } from "react-router";
import { useStore } from "zustand";
import { useSettingsStore } from "../../stores/settings-store";
import { useQueueStore } from "../../stores/queue-store";
import { useGetPlaylist } from "../../use-cases/playlists";
import { useGetSong } from "../../use-cases/songs";
import { useGetZones } from "../../use-cases/zones";
import { RecordImage } from "../image-address";
import { MuteButton, VolumeSlider } from "../player/volume";
import { useSelectedZoneId, useSpeakerBackend, type ChannelView, type SpeakerView } from "../screen-sources";
import { reportFailure } from "../report-failure";

function NowPlaying({ zoneId }: { zoneId: string }) {
  const data = useStore(useQueueStore, (state) => state.queueData[zoneId]);
  const songId = data?.queueState.queue[data.playingQueueIndex]?.id;
  const song = useGetSong(songId).data;
  const playlist = useGetPlaylist({ playlistId: data?.context?.id }).data;
  if (!song) return null;
  return (
    <div className="flex flex-col gap-1" data-testid="channel-now-playing">
      <div className="flex items-center gap-2">
        <RecordImage filePath={song.image?.filePath} alt={song.name} className="size-6 rounded-sm" />
        <span className="truncate text-sm">{song.name}</span>
      </div>
      {playlist && (
        <Link to={`/playlist/${playlist.id}`} className="truncate text-xs text-brand-text-secondary underline">
          {playlist.name}
        </Link>
      )}
    </div>
  );
}

/** One output channel of the open speaker: its zone, what it plays, its volume and its action. */
export function ChannelItem({ speaker, channel }: { speaker: SpeakerView; channel: ChannelView }) {
  const backend = useSpeakerBackend();
  const selectedZoneId = useSelectedZoneId();
  const advancedMode = useStore(useSettingsStore, (state) => state.advancedMode);
  const zones = useGetZones().data ?? [];
  const zoneName = channel.zoneId ? zones.find((zone) => zone.id === channel.zoneId)?.name : undefined;
  const volume = channel.volume ?? 1;
  const audible = channel.enabled && volume > 0;

  const setVolume = (value: number) => {
    if (!channel.zoneId) return;
    backend
      .setChannelVolume(channel.zoneId, speaker.device.id, channel.index, value)
      .catch((error) => reportFailure("Failed to set channel volume:", error));
  };
  const act = () => {
    const work = channel.enabled
      ? backend.disconnectChannel(channel.zoneId ?? "", speaker.device.id, channel.index)
      : backend.connectChannel(selectedZoneId, speaker, [channel.index], advancedMode);
    work.catch((error) => reportFailure(channel.enabled ? "Failed to disconnect the channel" : "Failed to play on the channel", error));
  };

  return (
    <li data-testid="channel-item" data-index={channel.index} className="flex flex-col gap-2 rounded-md bg-brand-background-quaternary p-3">
      <div className="flex items-center justify-between gap-2">
        <span className="font-semibold">{`Channel ${channel.index + 1}`}</span>
        <span className="flex items-center gap-1 text-sm">
          <MapPin className="size-4" />
          {zoneName ?? "None"}
        </span>
      </div>
      {channel.enabled && channel.zoneId && <NowPlaying zoneId={channel.zoneId} />}
      <div className="flex items-center gap-3">
        <MuteButton muted={!audible} onChange={setVolume} />
        <VolumeSlider label={`Channel ${channel.index + 1} volume`} value={volume} disabled={!channel.enabled} onChange={setVolume} className="flex-1" />
        <button
          type="button"
          onClick={act}
          className={channel.enabled ? "cursor-pointer text-sm text-brand-danger-primary underline" : "cursor-pointer text-sm font-semibold text-white"}
        >
          {channel.enabled ? "Disconnect" : "Play here"}
        </button>
      </div>
    </li>
  );
}
