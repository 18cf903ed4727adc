import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { PlayStatus } from "../../../sdk";
import { formatDuration } from "../../lib/format";
import type { ConnectedZoneContext } from "../../providers/connected-zone";
import type { PlayerStateView } from "../screen-sources";
import { ARIA_INTERVAL_MS, fillMotion, fillRatio, PROGRESS_ANIMATION_ID, shownPosition, timeAt } from "./progress";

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

/** The slider's spoken value: "1:05 of 3:20". */
function valueText(valueMs: number, durationInSeconds: number): string {
  return `${formatDuration(Math.floor(valueMs / 1000))} of ${formatDuration(Math.floor(durationInSeconds))}`;
}

/**
 * The full-width progress track. Mount it anew for each zone (key it by the
 * zone id): the shown position and a drag in progress belong to one zone.
 *
 * The fill is drawn once per change of the zone's state: its position then is
 * a static transform, and while the song plays one web animation moves it on
 * to the song's end at the song's pace, in steps of a pixel (at most a few a
 * second). Nothing is rendered again while the song plays; the slider's spoken
 * value follows once a second through its attributes only.
 */
export function ProgressBar({ connection, playerState, zoneStateVersion }: ProgressBarProps) {
  const trackRef = useRef<HTMLDivElement>(null);
  const fillRef = useRef<HTMLDivElement>(null);
  const [dragTime, setDragTime] = useState<number | undefined>(undefined);
  const status = playerState?.status;
  const playing = status === PlayStatus.PLAYING;
  const durationInSeconds = playerState?.durationInSeconds ?? 0;
  const playRequestId = playerState?.playRequestId;
  const zoneState = connection?.queue.raw.zoneState;
  const positionMs = zoneState?.positionMs;
  const positionMeasuredAt = zoneState?.positionMeasuredAt;

  // A new object at each change of the zone's state.
  const stateKey = useMemo(
    () => ({}),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [status, playRequestId, positionMs, positionMeasuredAt, durationInSeconds, zoneStateVersion],
  );
  const latest = useRef({ connection, durationInSeconds, status, stateKey });
  latest.current = { connection, durationInSeconds, status, stateKey };
  // A key's seek is shown at once, and the next key steps on from it, until the zone's state changes.
  const keySeek = useRef<{ ms: number; at: number; stateKey: object } | undefined>(undefined);
  const [keySeeks, setKeySeeks] = useState(0);

  // The position now from the zone's measured one; undefined while it has none.
  const positionNow = useCallback(() => {
    const seek = keySeek.current;
    if (seek && seek.stateKey === latest.current.stateKey) {
      const elapsed = latest.current.status === PlayStatus.PLAYING ? Math.max(0, Date.now() - seek.at) : 0;
      return Math.min(latest.current.durationInSeconds * 1000, seek.ms + elapsed);
    }
    const raw = latest.current.connection?.queue.raw;
    return shownPosition({
      status: latest.current.status,
      positionMs: raw?.zoneState.positionMs,
      positionMeasuredAt: raw?.zoneState.positionMeasuredAt,
      durationInSeconds: latest.current.durationInSeconds,
      now: raw ? raw.now() : Date.now(),
    });
  }, []);

  // The position at the last change of the zone's state (kept while none is measured).
  const lastShown = useRef(0);
  const shownMs = useMemo(() => {
    const next = positionNow();
    if (next !== undefined) lastShown.current = next;
    return lastShown.current;
    // Taken again at each change of the zone's state, and after a key's seek, only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stateKey, keySeeks, positionNow]);

  const dragging = dragTime !== undefined;
  const durationMs = durationInSeconds * 1000;

  // While the song plays: one animation from the position now to the end, before the next paint.
  useLayoutEffect(() => {
    const fill = fillRef.current;
    const track = trackRef.current;
    if (!playing || dragging || !fill || !track || !(durationMs > 0) || typeof fill.animate !== "function") return;
    const { from, remainingMs, steps } = fillMotion(positionNow() ?? shownMs, durationMs, track.clientWidth);
    if (remainingMs <= 0) return;
    const animation = fill.animate([{ transform: `scaleX(${from})` }, { transform: "scaleX(1)" }], {
      duration: remainingMs,
      easing: `steps(${steps}, end)`,
      fill: "forwards",
      id: PROGRESS_ANIMATION_ID,
    });
    return () => animation.cancel();
  }, [playing, dragging, shownMs, durationMs, positionNow]);

  // The spoken value follows a playing song once a second, without a render.
  useEffect(() => {
    if (!playing || dragging) return;
    const timer = setInterval(() => {
      const track = trackRef.current;
      const now = positionNow();
      if (!track || now === undefined) return;
      track.setAttribute("aria-valuenow", String(Math.round(now)));
      track.setAttribute("aria-valuetext", valueText(now, latest.current.durationInSeconds));
    }, ARIA_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [playing, dragging, positionNow]);

  const timeFor = (x: number) => {
    const rect = trackRef.current?.getBoundingClientRect();
    return rect ? timeAt(x, rect.left, rect.width, latest.current.durationInSeconds) : 0;
  };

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

  const valueMs = dragging ? dragTime! * 1000 : shownMs;
  const ratio = fillRatio(valueMs, durationMs);

  // Arrow keys seek a step back or forth from the position now, within the song.
  const onKeyDown = (event: KeyboardEvent) => {
    if (!durationMs) return;
    const now = positionNow() ?? shownMs;
    let target: number;
    if (event.key === "ArrowRight" || event.key === "ArrowUp") target = now + KEY_STEP_MS;
    else if (event.key === "ArrowLeft" || event.key === "ArrowDown") target = now - KEY_STEP_MS;
    else if (event.key === "Home") target = 0;
    else return;
    event.preventDefault();
    const positionMs = Math.round(Math.min(Math.max(target, 0), durationMs));
    keySeek.current = { ms: positionMs, at: Date.now(), stateKey };
    setKeySeeks((n) => n + 1);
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
      aria-valuetext={valueText(valueMs, durationInSeconds)}
      tabIndex={0}
      data-testid="progress-bar"
      className="relative h-3 w-full cursor-pointer overflow-hidden bg-[#53738b] select-none focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-white"
      onKeyDown={onKeyDown}
      onMouseDown={(event) => start(Number.isFinite(event.clientX) ? event.clientX : undefined)}
      onTouchStart={(event) => start(event.touches[0]?.clientX)}
    >
      {/* Scaled from its left edge: a transform moves it without laying the bar out again. */}
      <div
        ref={fillRef}
        data-testid="progress-fill"
        className="h-full w-full origin-left bg-white"
        style={{ transform: `scaleX(${ratio})` }}
      />
    </div>
  );
}
