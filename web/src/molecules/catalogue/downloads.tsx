// Offline downloads on the screens: the download button with its progress
// ring, the playlist screen's download actions, and the page-wide runners
// that resume interrupted downloads and upgrade legacy entries.
import { useQueryClient } from "@tanstack/react-query";
import { ArrowDown } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { create } from "zustand";
import type { Playlist } from "../../../sdk";
import { cn } from "../../lib/cn";
import { imageAddress } from "../../lib/image-address";
import { cacheImage } from "../../lib/image-cache";
import { SpinnerIcon } from "../../lib/icons";
import { toast } from "../../lib/toast-state";
import { IconButton } from "../../lib/ui";
import {
  deleteSongs,
  downloadProgress,
  downloadSongs,
  PROGRESS_TICK_MS,
  resumePendingDownloads,
  syncLegacyPlaylists,
  updateDownloadedSongsFromPlaylists,
  type Busy,
  type DownloadOps,
} from "../../providers/playlist-downloads";
import { createBackendOperations, type BackendOperations } from "../../stores/backend-provider";
import { isDownloadedPlaylist, usePlaylistDownloadStore } from "../../stores/playlist-download-store";
import { useApiClient } from "../../use-cases/api-client-context";
import { getPlaylistQuery } from "../../use-cases/playlists";
import { ONE_OFF } from "../../use-cases/query-client";
import { useConfirm } from "../confirmation";

/** Playlists whose download the back end never took: their button is outlined again. */
const useHandoverFailures = create<{ failed: Record<string, true> }>(() => ({ failed: {} }));

let backend: BackendOperations | undefined;
const backendOperations = () => (backend ??= createBackendOperations());

const cachePicture = async (path: string) => {
  const address = imageAddress(path);
  if (!address) return "failed";
  return cacheImage(address, { forceUpdate: true });
};

export function downloadOps(): DownloadOps {
  const ops = backendOperations();
  const store = () => usePlaylistDownloadStore.getState();
  return {
    getPlaylistDownloadState: (id) => ops.getPlaylistDownloadState(id),
    getDownloadedSongIds: (id) => ops.getDownloadedSongIds(id),
    downloadSongs: (songs, playlist) => ops.downloadSongs(songs, playlist),
    deleteSongs: (songs, playlist) => ops.deleteSongs(songs, playlist),
    findAndDeleteExceedingPlaylistSongs: (ids, playlist) => ops.findAndDeleteExceedingPlaylistSongs(ids, playlist),
    setPlaylistDownload: (record) => store().setPlaylistDownload(record),
    loadPlaylistDownload: () => store().loadPlaylistDownload(),
    loadSongs: () => store().loadSongs(),
    cacheImage: cachePicture,
    showError: (title) => toast({ title, variant: "error" }),
    setHandoverFailed: (id, failed) =>
      useHandoverFailures.setState((state) => {
        const next = { ...state.failed };
        if (failed) next[id] = true;
        else delete next[id];
        return { failed: next };
      }),
  };
}

/** The entry's status as the button reads it; none without an entry. */
function useEntry(playlistId: string) {
  const entry = usePlaylistDownloadStore((state) => state.playlists[playlistId]);
  const failed = useHandoverFailures((state) => !!state.failed[playlistId]);
  if (entry === undefined) return { entry: undefined, status: undefined };
  if (!isDownloadedPlaylist(entry)) return { entry: undefined, status: "legacy" as const };
  return { entry, status: failed && entry.status === "invoked" ? undefined : entry.status };
}

export function usePlaylistDownloadProgress(playlistId: string) {
  const { entry, status } = useEntry(playlistId);
  const [progress, setProgress] = useState(0);
  const timer = useRef<ReturnType<typeof setInterval>>(undefined);
  const stop = () => {
    if (timer.current !== undefined) clearInterval(timer.current);
    timer.current = undefined;
  };
  useEffect(() => {
    if (status !== "loading" && status !== "invoked") return;
    timer.current = setInterval(() => {
      const { progress: next, complete } = downloadProgress(entry, usePlaylistDownloadStore.getState().songs);
      setProgress(next);
      if (complete) stop();
      void usePlaylistDownloadStore.getState().loadSongs();
    }, PROGRESS_TICK_MS);
    return stop;
  }, [entry, status]);
  return {
    progress,
    status,
    reset: () => {
      setProgress(0);
      stop();
    },
  };
}

const RING_PADDING = { sm: "p-1.5", md: "p-2.5", lg: "p-3" } as const;

export function CircularProgressWrapper({
  progress,
  size,
  strokeWidthRatio = 0.1,
  children,
}: {
  progress: number;
  size: "sm" | "md" | "lg";
  strokeWidthRatio?: number;
  children: ReactNode;
}) {
  const inner = useRef<HTMLDivElement>(null);
  const [px, setPx] = useState(32);
  useLayoutEffect(() => {
    const box = inner.current;
    if (!box) return;
    const measure = () => setPx(Math.min(box.clientWidth, box.clientHeight) || 32);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(box);
    return () => observer.disconnect();
  }, []);
  const stroke = px * strokeWidthRatio;
  const radius = (px - stroke) / 2;
  const circumference = 2 * Math.PI * radius;
  return (
    <div className="relative inline-flex items-center justify-center" data-progress={Math.round(progress)}>
      <svg width={px} height={px} className="absolute -rotate-90" aria-hidden="true">
        <circle cx={px / 2} cy={px / 2} r={radius} fill="none" stroke="#1F2937" strokeWidth={stroke} />
        <circle
          cx={px / 2}
          cy={px / 2}
          r={radius}
          fill="none"
          stroke="#53738B"
          strokeWidth={stroke}
          strokeLinecap="round"
          strokeDasharray={circumference}
          strokeDashoffset={circumference - (progress / 100) * circumference}
          style={{ transition: "stroke-dashoffset 500ms ease-out" }}
        />
      </svg>
      <div ref={inner} className={RING_PADDING[size]}>
        {children}
      </div>
    </div>
  );
}

const ArrowIcon = ({ className }: { className?: string }) => <ArrowDown className={className} />;

export function PlaylistDownloadButton({
  id,
  size = "md",
  onDownload,
  onDelete,
}: {
  id: string;
  size?: "sm" | "md" | "lg";
  onDownload(): void;
  onDelete(): void;
}) {
  const { progress, status, reset } = usePlaylistDownloadProgress(id);
  if (status === "downloaded") {
    return (
      <IconButton
        icon={ArrowIcon}
        size={size}
        variant="filled"
        aria-label="Remove download"
        data-status="downloaded"
        onClick={() => {
          onDelete();
          reset();
        }}
      />
    );
  }
  if (status === "loading" || status === "invoked") {
    // A download under way is not started again.
    return (
      <div className="-ml-1.5">
        <CircularProgressWrapper progress={progress} size={size}>
          <IconButton icon={SpinnerIcon} size={size} variant="filled" aria-label="Downloading" data-status={status} />
        </CircularProgressWrapper>
      </div>
    );
  }
  return <IconButton icon={ArrowIcon} size={size} variant="outline" aria-label="Download" onClick={onDownload} />;
}

/** The playlist screen's download actions over the record it shows. */
export function usePlaylistDownloadActions(record: Playlist) {
  const { confirm } = useConfirm();
  const ops = useMemo(downloadOps, []);
  const busyFlag = useRef(false);
  const busy: Busy = useMemo(() => ({ get: () => busyFlag.current, set: (v) => void (busyFlag.current = v) }), []);
  const songIds = (record.song_playlists ?? []).map((entry) => entry?.song?.id).join(",");
  useEffect(() => {
    updateDownloadedSongsFromPlaylists(ops, record, busy).catch((error) =>
      console.error("Could not check the downloaded songs", error),
    );
    // Again whenever the record's song list changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [record.id, songIds]);
  return {
    onDownload: () => void downloadSongs(ops, record, busy),
    onDelete: () =>
      confirm({
        title: "Remove from downloads",
        description: "You will no longer be able to play this offline.",
        confirmText: "Remove",
        cancelText: "Cancel",
        onConfirm: () => deleteSongs(ops, record, busy),
      }),
  };
}

/** Loads the store of downloads, resumes interrupted downloads and upgrades legacy entries. */
export function DownloadsRunner() {
  const { client } = useApiClient();
  const queryClient = useQueryClient();
  const loaded = useRef(false);
  const [ready, setReady] = useState(false);
  const hasLegacy = usePlaylistDownloadStore((state) => state.hasLegacyPlaylists);

  useEffect(() => {
    if (loaded.current) return;
    loaded.current = true;
    const store = usePlaylistDownloadStore.getState();
    void Promise.all([store.loadPlaylistDownload(), store.loadSongs()]).then(() => setReady(true));
  }, []);

  useEffect(() => {
    if (!ready) return;
    const ops = backendOperations();
    return resumePendingDownloads(
      {
        getPlaylistDownloadState: (id) => ops.getPlaylistDownloadState(id),
        downloadSongs: (songs, playlist) => ops.downloadSongs(songs, playlist),
        fetchPlaylist: (id) =>
          queryClient.fetchQuery({ ...getPlaylistQuery({ client, input: { playlistId: id, withAudio: true } }), ...ONE_OFF }),
        loadPlaylistDownload: () => usePlaylistDownloadStore.getState().loadPlaylistDownload(),
      },
      usePlaylistDownloadStore.getState().playlists,
    );
    // Once per page run.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ready]);

  useEffect(() => {
    if (!hasLegacy) return;
    const store = usePlaylistDownloadStore.getState();
    void syncLegacyPlaylists(
      {
        fetchPlaylist: (id) => client.playlists.getOne(id, false),
        setPlaylist: (record) => store.setPlaylist(record),
        cacheImage: cachePicture,
      },
      store.playlistsNeedingUpdate,
    );
  }, [hasLegacy, client]);
  return null;
}

export const downloadedCardClass = (disabled: boolean) =>
  cn("rounded-[10px]", disabled && "pointer-events-none opacity-50 grayscale");
