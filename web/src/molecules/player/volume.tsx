import { Volume2, VolumeX } from "lucide-react";
import { cn } from "../../lib/cn";
import "./player-bar.css";

const ACCENT = "#9fb8cb";
const TRACK = "#d4d4d4";

/** A 0 to 1 slider in steps of 0.01, filled in the accent colour up to its value. */
export function VolumeSlider({
  value,
  onChange,
  disabled = false,
  label,
  className,
}: {
  value: number;
  onChange(value: number): void;
  disabled?: boolean;
  label: string;
  className?: string;
}) {
  const percent = disabled ? 0 : Math.max(0, Math.min(1, value)) * 100;
  return (
    <input
      type="range"
      min={0}
      max={1}
      step={0.01}
      value={disabled ? 0 : value}
      disabled={disabled}
      aria-label={label}
      className={cn("volume-slider w-24", disabled && "cursor-not-allowed", className)}
      style={{ background: `linear-gradient(to right, ${ACCENT} ${percent}%, ${TRACK} ${percent}%)` }}
      onChange={(event) => {
        const next = Number(event.target.value);
        if (Number.isFinite(next)) onChange(Math.max(0, Math.min(1, next)));
      }}
    />
  );
}

/** The mute switch: a volume icon titled "Mute" above 0, a muted icon titled "Unmute" at 0. */
export function MuteButton({ muted, onChange, className }: { muted: boolean; onChange(volume: number): void; className?: string }) {
  const Icon = muted ? VolumeX : Volume2;
  const title = muted ? "Unmute" : "Mute";
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      className={cn("cursor-pointer text-white", className)}
      onClick={() => onChange(muted ? 1 : 0)}
    >
      <Icon className="size-5" />
    </button>
  );
}
