import { SkipBack, SkipForward, Shuffle } from "lucide-react";
import { useEffect } from "react";
import { Link, useLocation } from "react-router";
import { useStore } from "zustand";
import { PlayStatus, ShuffleMode, type Song } from "../../../sdk";
import { cn } from "../../lib/cn";
import { SpinnerIcon } from "../../lib/icons";
import { useActiveZoneDevice } from "../../providers/connected-zone-state";
import { useDeviceStore } from "../../stores/device-store";
import { useNetworkStore } from "../../stores/network-store";
import { useQueueStore } from "../../stores/queue-store";
import { useGetSong } from "../../use-cases/songs";
import { DeviceSelector } from "../device-selector/device-selector";
import { PLAYER_BAR_HEIGHT, useHeightProperty } from "../bottom-inset";
import { RecordImage } from "../image-address";
import { QueuePopover } from "../queue/queue-popover";
import { useSelectedConnection, useSelectedPlayerState, useSelectedZoneId } from "../screen-sources";
import { ZoneSelector } from "../zones/zone-selector";
import { PlayResumeButton } from "./play-resume-button";
import { ProgressBar } from "./progress-bar";
import { MuteButton, VolumeSlider } from "./volume";
import "./player-bar.css";

const report = (what: string) => (error: unknown) => console.error(what, error);

/** Whether another device than this one is the zone's active device. */
export function useOtherDeviceActive(zoneId: string): boolean {
  const active = useActiveZoneDevice(zoneId);
  const home = useDeviceStore((state) => state.deviceData[zoneId]?.home);
  return !!active && !!home && active.device.deviceId !== home.deviceId;
}

/** The queue's current song: from the queue's playlist when it holds it, else fetched by id. */
export function useCurrentSong(zoneId: string): { songId?: string; song?: Song } {
  const data = useStore(useQueueStore, (state) => state.queueData[zoneId]);
  const queue = data?.queueState.queue ?? [];
  const index = data?.playingQueueIndex ?? 0;
  const songId = index >= 0 && index < queue.length ? queue[index]?.id : undefined;
  const fromPlaylist = songId ? data?.playlist?.song_playlists?.find((entry) => entry.song?.id === songId)?.song : undefined;
  const fetched = useGetSong(songId, !!songId && !fromPlaylist);
  return { songId, song: fromPlaylist ?? (songId ? fetched.data : undefined) };
}

export function imagePath(image: { filePath?: string } | undefined): string | undefined {
  return image?.filePath || undefined;
}

export function Status() {
  const zoneId = useSelectedZoneId();
  const remote = useOtherDeviceActive(zoneId);
  return (
    <div
      data-testid="player-status"
      data-remote={remote}
      className={cn(
        "flex w-full items-center justify-between gap-4 px-4 py-2",
        remote ? "border-t border-[#4c6966] bg-[#2f4543]" : "bg-brand-background-quaternary",
      )}
    >
      <div className="min-w-0 max-w-[50%]">
        <DeviceSelector />
      </div>
      <ZoneSelector.Trigger />
    </div>
  );
}

function SongBlock({ zoneId }: { zoneId: string }) {
  const { song } = useCurrentSong(zoneId);
  const playlist = useStore(useQueueStore, (state) => state.queueData[zoneId]?.playlist);
  const isOnline = useNetworkStore((state) => state.isOnline);
  const status = useSelectedPlayerState()?.status;
  if (!song) {
    return status === PlayStatus.LOADING ? <SpinnerIcon className="size-5" /> : null;
  }
  const artwork = imagePath(playlist?.image) ?? imagePath(song.image);
  return (
    <div data-testid="song-block" className="hidden min-w-0 items-center gap-3 md:flex">
      <RecordImage filePath={artwork} alt={song.name} className="size-[60px] shrink-0 rounded-md object-cover" />
      <div className="min-w-0">
        <p className="truncate text-base font-semibold text-white">{song.name}</p>
        {playlist && (
          <Link to={isOnline ? `/playlist/${playlist.id}` : "#"} className="block truncate text-sm text-brand-text-secondary hover:underline">
            {playlist.name}
          </Link>
        )}
      </div>
    </div>
  );
}

export function PlayerBar() {
  const location = useLocation();
  const zoneId = useSelectedZoneId();
  const connection = useSelectedConnection();
  const playerState = useSelectedPlayerState();
  const queueData = useStore(useQueueStore, (state) => state.queueData[zoneId]);
  const remote = useOtherDeviceActive(zoneId);
  const measure = useHeightProperty(PLAYER_BAR_HEIGHT);

  useEffect(() => {
    const session = (navigator as Navigator & { audioSession?: { type: string } }).audioSession;
    if (session) session.type = "playback";
  }, []);

  if (location.pathname.includes("/zones/selection")) return null;

  const queue = queueData?.queueState.queue ?? [];
  const controlsVisible = queue.length > 0 || remote;
  const shuffleOn = queueData?.shuffle === ShuffleMode.ON;
  const volume = playerState?.volume ?? 1;

  return (
    <div
      ref={measure}
      data-testid="player-bar"
      // Above the zone banner while a narrow window shows it.
      className="player-bar-slide-in fixed inset-x-0 bottom-[var(--zone-banner-height,0px)] z-40 flex flex-col bg-brand-background-primary text-white"
    >
      <section className="order-0">
        <ProgressBar key={zoneId} connection={connection} playerState={playerState} zoneStateVersion={queueData} />
      </section>
      {/* One status row: under the progress bar below 640 px, at the foot from 640 px. */}
      <footer className="order-1 sm:order-3">
        <Status />
      </footer>
      {controlsVisible && (
        <div data-testid="player-controls" className="order-2 grid grid-cols-[1fr_auto_1fr] items-center gap-4 px-4 py-3">
          <div className="flex min-w-0 items-center">
            <SongBlock zoneId={zoneId} />
          </div>
          <div className="flex items-center justify-center gap-3">
            <span aria-hidden className="size-6" />
            <button type="button" title="Previous Song" aria-label="Previous Song" className="cursor-pointer p-1" onClick={() => connection?.queue.prev().catch(report("Previous failed"))}>
              <SkipBack className="size-6" />
            </button>
            <PlayResumeButton size="md" />
            <button type="button" title="Next Song" aria-label="Next Song" className="cursor-pointer p-1" onClick={() => connection?.queue.next().catch(report("Next failed"))}>
              <SkipForward className="size-6" />
            </button>
            <button
              type="button"
              title={shuffleOn ? "Unshuffle Queue" : "Shuffle Queue"}
              aria-label={shuffleOn ? "Unshuffle Queue" : "Shuffle Queue"}
              className={cn("cursor-pointer p-1", !shuffleOn && "opacity-30")}
              onClick={() => connection?.queue.shuffle(shuffleOn ? ShuffleMode.OFF : ShuffleMode.ON).catch(report("Shuffle failed"))}
            >
              <Shuffle className="size-6" />
            </button>
          </div>
          <div className="flex items-center justify-end gap-4">
            <QueuePopover />
            <div data-testid="volume-group" className="hidden items-center gap-2 md:flex">
              <MuteButton muted={volume <= 0} onChange={(value) => connection?.player.setVolume(value)} />
              <VolumeSlider label="Volume" value={volume} onChange={(value) => connection?.player.setVolume(value)} />
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
