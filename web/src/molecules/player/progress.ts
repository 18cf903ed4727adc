// The progress bar's arithmetic: the position it shows and the time under a
// pointer.
import { PlayStatus } from "../../../sdk";

export const INTERVAL_DELAY_MS = 100;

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
