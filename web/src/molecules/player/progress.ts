// The progress bar's arithmetic: the position it shows and the time under a
// pointer.
import { PlayStatus } from "../../../sdk";

/** How often the slider's spoken value (aria-valuenow, aria-valuetext) follows a playing song. */
export const ARIA_INTERVAL_MS = 1_000;
/** The fill moves at most this often (it moves a pixel at a time on long songs). */
export const MIN_STEP_MS = 250;
/** The web animation that moves the fill (tests tell it from the page's other animations by it). */
export const PROGRESS_ANIMATION_ID = "song-progress";

export interface PositionInputs {
  status: PlayStatus | undefined;
  positionMs: number | undefined;
  positionMeasuredAt: number | undefined;
  durationInSeconds: number | undefined;
  now: number;
}

/**
 * The position to show in ms, or undefined (keep the previous one) while the
 * zone state has no measured position.
 */
export function shownPosition({ status, positionMs, positionMeasuredAt, durationInSeconds, now }: PositionInputs): number | undefined {
  if (positionMs === undefined || positionMs === null || positionMeasuredAt === undefined || positionMeasuredAt === null) {
    return undefined;
  }
  const duration = (durationInSeconds ?? 0) * 1000;
  if (status === PlayStatus.PLAYING) return Math.max(0, Math.min(duration, positionMs + (now - positionMeasuredAt)));
  return Math.min(positionMs, duration);
}

/** The filled share of the track, 0 to 1. */
export function fillRatio(positionMs: number, durationMs: number): number {
  const duration = Number.isNaN(durationMs) ? 1000 : durationMs;
  const position = Number.isNaN(positionMs) ? 0 : positionMs;
  if (duration <= 0) return 0;
  return Math.max(0, Math.min(1, position / duration));
}

/** The time in seconds under horizontal position x of a bar spanning [left, left + width]. */
export function timeAt(x: number, left: number, width: number, durationSeconds: number): number {
  if (!(width > 0) || !(durationSeconds > 0)) return 0;
  const offset = Math.max(0, Math.min(width, x - left));
  return Math.max(0, Math.min(durationSeconds, (durationSeconds * offset) / width));
}

/**
 * How the fill moves from `positionMs` to the song's end: the share of the
 * track it starts at, the time left in ms and the number of steps, one per
 * pixel of the `trackPx` wide track but at most one per MIN_STEP_MS. Each
 * step is one repaint of the bar, so a song costs a handful a second at most.
 */
export function fillMotion(positionMs: number, durationMs: number, trackPx: number): { from: number; remainingMs: number; steps: number } {
  const from = fillRatio(positionMs, durationMs);
  const remainingMs = Math.max(0, durationMs - Math.max(0, positionMs));
  const pixels = Math.max(1, Math.ceil((1 - from) * Math.max(1, trackPx)));
  const steps = Math.max(1, Math.min(pixels, Math.floor(remainingMs / MIN_STEP_MS)));
  return { from, remainingMs, steps };
}
