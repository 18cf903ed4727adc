// The page's named icons: glyph, default size and colour in one place.
import {
  Check,
  ChevronDown,
  CircleCheck,
  CircleChevronDown,
  CircleX,
  Ellipsis,
  EllipsisVertical,
  LoaderCircle,
  Pause,
  Play,
  SquarePen,
  X,
} from "lucide-react";
import type { SVGProps } from "react";
import { useNavigate } from "react-router";
import { cn } from "./cn";

export type CaretVariant = "up" | "down" | "left" | "right";
const CARET_TURN: Record<CaretVariant, string> = {
  up: "rotate-180",
  down: "",
  left: "rotate-90",
  right: "-rotate-90",
};

export function CaretIcon({
  variant = "down",
  weight = "regular",
  className,
}: {
  variant?: CaretVariant;
  weight?: "regular" | "fill";
  className?: string;
}) {
  const Glyph = weight === "fill" ? CircleChevronDown : ChevronDown;
  return (
    <Glyph
      data-icon="caret"
      data-variant={variant}
      className={cn("size-5 text-white", CARET_TURN[variant] ?? "", className)}
      {...(weight === "fill" ? { fill: "currentColor", stroke: "var(--brand-background-primary)" } : {})}
    />
  );
}

export function CheckIcon({ className }: { className?: string }) {
  return <CircleCheck data-icon="check" className={cn(className)} />;
}

export function TickIcon({ className }: { className?: string }) {
  return <Check className={cn(className)} />;
}

const CLOSE_SCHEMA = {
  white: "text-white",
  green: "text-brand-success-primary",
  red: "text-brand-danger-primary",
} as const;

export function CloseIcon({
  variant = "regular",
  schema = "white",
  className,
}: {
  variant?: "regular" | "fill";
  schema?: keyof typeof CLOSE_SCHEMA;
  className?: string;
}) {
  const colour = cn("transition-colors duration-200", CLOSE_SCHEMA[schema] ?? CLOSE_SCHEMA.white, className);
  if (variant === "fill") {
    return <CircleX data-icon="close" data-variant="fill" fill="currentColor" stroke="var(--brand-background-primary)" className={colour} />;
  }
  return <X data-icon="close" data-variant="regular" className={colour} />;
}

export function EditIcon({ className }: { className?: string }) {
  return <SquarePen data-icon="edit" className={cn(className)} />;
}

export function GoBackDesktopIcon({ className }: { className?: string }) {
  const navigate = useNavigate();
  return (
    <button type="button" aria-label="Go Back" className={cn("hidden cursor-pointer md:block", className)} onClick={() => navigate(-1)}>
      <img src="/assets/icons/go-back-icon.svg" alt="" className="size-6 text-white" />
    </button>
  );
}

/** `loading`: the selected zone's player is loading a song. */
export function PauseIcon({ className, loading = false }: { className?: string; loading?: boolean }) {
  return <Pause data-icon="pause" className={cn("size-6 text-white", loading && "cursor-wait", className)} />;
}

export function PlayIcon({ className, loading = false }: { className?: string; loading?: boolean }) {
  return <Play data-icon="play" className={cn("size-6 text-white", loading && "cursor-wait", className)} />;
}

export function SettingsIcon({ variant = "vertical", className }: { variant?: "vertical" | "horizontal"; className?: string }) {
  const Glyph = variant === "horizontal" ? Ellipsis : EllipsisVertical;
  return <Glyph data-icon="settings" data-variant={variant} className={cn(className)} />;
}

export function SpinnerIcon({ className }: { className?: string }) {
  return <LoaderCircle data-icon="spinner" className={cn("animate-spin-once-per-second text-white", className)} />;
}

/** The queue glyph: an outlined rounded bar above two filled bars. */
export function QueueIcon(props: SVGProps<SVGSVGElement>) {
  return (
    <svg width="1em" height="1em" viewBox="0 0 18 18" fill="none" {...props}>
      <rect x="1" y="2" width="16" height="4" rx="2" stroke="currentColor" strokeWidth="2" />
      <rect x="0" y="10" width="18" height="2" rx="1" fill="currentColor" />
      <rect x="0" y="15" width="18" height="2" rx="1" fill="currentColor" />
    </svg>
  );
}
