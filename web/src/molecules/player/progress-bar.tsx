import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { PlayStatus } from "../../../sdk";
import { formatDuration } from "../../lib/format";
import type { ConnectedZoneContext } from "../../providers/connected-zone";
import type { PlayerStateView } from "../screen-sources";
import { fillRatio, INTERVAL_DELAY_MS, shownPosition, timeAt } from "./progress";

export interface ProgressBarProps {
  connection: ConnectedZoneContext | undefined;
  playerState: PlayerStateView | undefined;
  /** Changes whenever the zone state may have changed (its version). */
  zoneStateVersion: unknown;
}

/** How far one arrow key press seeks. */
const KEY_STEP_MS = 5_000;

function pointerX(event: MouseEvent | TouchEvent): number | undefined {
  if ("touches" in event) {
    const touch = event.touches[0] ?? event.changedTouches?.[0];
    return touch && Number.isFinite(touch.clientX) ? touch.clientX : undefined;
  }
  return Number.isFinite(event.clientX) ? event.clientX : undefined;
}

/**
 * The full-width progress track. Mount it anew for each zone (key it by the
 * zone id): the shown position and a drag in progress belong to one zone.
 */
export function ProgressBar({ connection, playerState, zoneStateVersion }: ProgressBarProps) {
  const trackRef = useRef<HTMLDivElement>(null);
  const [shownMs, setShownMs] = useState(0);
  const [dragTime, setDragTime] = useState<number | undefined>(undefined);
  const status = playerState?.status;
  const durationInSeconds = playerState?.durationInSeconds ?? 0;
  const zoneState = connection?.queue.raw.zoneState;
  const positionMs = zoneState?.positionMs;
  const positionMeasuredAt = zoneState?.positionMeasuredAt;

  const latest = useRef({ connection, durationInSeconds });
  latest.current = { connection, durationInSeconds };

  useEffect(() => {
    const recompute = () => {
      const raw = latest.current.connection?.queue.raw;
      const next = shownPosition({
        status,
        positionMs: raw?.zoneState.positionMs,
        positionMeasuredAt: raw?.zoneState.positionMeasuredAt,
        durationInSeconds: latest.current.durationInSeconds,
        now: raw ? raw.now() : Date.now(),
      });
      if (next !== undefined) setShownMs(next);
    };
    recompute();
    if (status !== PlayStatus.PLAYING) return;
    const timer = setInterval(recompute, INTERVAL_DELAY_MS);
    return () => clearInterval(timer);
  }, [status, playerState?.playRequestId, positionMs, positionMeasuredAt, durationInSeconds, zoneStateVersion]);

  const timeFor = (x: number) => {
    const rect = trackRef.current?.getBoundingClientRect();
    return rect ? timeAt(x, rect.left, rect.width, latest.current.durationInSeconds) : 0;
  };

  const dragging = dragTime !== undefined;
  useEffect(() => {
    if (!dragging) return;
    const move = (event: MouseEvent | TouchEvent) => {
      const x = pointerX(event);
      if (x !== undefined) setDragTime(timeFor(x));
    };
    const release = (event: MouseEvent | TouchEvent) => {
      const x = pointerX(event);
      setDragTime(undefined);
      if (x === undefined) return;
      const seconds = timeFor(x);
      latest.current.connection?.player.seek(seconds * 1000).catch((error) => console.error("Seek failed", error));
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("touchmove", move);
    window.addEventListener("mouseup", release);
    window.addEventListener("touchend", release);
    return () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("touchmove", move);
      window.removeEventListener("mouseup", release);
      window.removeEventListener("touchend", release);
    };
  }, [dragging]);

  const start = (x: number | undefined) => {
    if (x !== undefined) setDragTime(timeFor(x));
  };

  const durationMs = durationInSeconds * 1000;
  const valueMs = dragging ? dragTime! * 1000 : shownMs;
  const ratio = fillRatio(valueMs, durationMs);

  // Arrow keys seek a step back or forth from the shown position, within the song.
  const onKeyDown = (event: KeyboardEvent) => {
    if (!durationMs) return;
    let target: number;
    if (event.key === "ArrowRight" || event.key === "ArrowUp") target = shownMs + KEY_STEP_MS;
    else if (event.key === "ArrowLeft" || event.key === "ArrowDown") target = shownMs - KEY_STEP_MS;
    else if (event.key === "Home") target = 0;
    else return;
    event.preventDefault();
    const positionMs = Math.round(Math.min(Math.max(target, 0), durationMs));
    setShownMs(positionMs);
    latest.current.connection?.player.seek(positionMs).catch((error) => console.error("Seek failed", error));
  };
  return (
    <div
      ref={trackRef}
      role="slider"
      aria-label="Song progress"
      aria-valuemin={0}
      aria-valuemax={Math.round(durationMs)}
      aria-valuenow={Math.round(valueMs)}
      aria-valuetext={`${formatDuration(Math.floor(valueMs / 1000))} of ${formatDuration(Math.floor(durationInSeconds))}`}
      tabIndex={0}
      data-testid="progress-bar"
      className="relative h-3 w-full cursor-pointer bg-[#53738b] select-none focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-white"
      onKeyDown={onKeyDown}
      onMouseDown={(event) => start(Number.isFinite(event.clientX) ? event.clientX : undefined)}
      onTouchStart={(event) => start(event.touches[0]?.clientX)}
    >
      <div data-testid="progress-fill" className="h-full bg-white" style={{ width: `${ratio * 100}%` }} />
    </div>
  );
}
