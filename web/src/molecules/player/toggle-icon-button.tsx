import { useEffect, useState, type ComponentType } from "react";
import { IconButton } from "../../lib/ui";

export interface ToggleIconButtonProps {
  offIcon: ComponentType<{ className?: string }>;
  onIcon: ComponentType<{ className?: string }>;
  initialState: boolean;
  onChange?: (state: boolean) => void;
  size?: "sm" | "md" | "lg";
  disabled?: boolean;
  className?: string;
  ariaLabel?: string;
  onVariant?: string;
  offVariant?: string;
}

/** An icon button with its own on/off state, reset whenever `initialState` changes. */
export function ToggleIconButton({
  offIcon,
  onIcon,
  initialState,
  onChange,
  size,
  disabled = false,
  className,
  ariaLabel,
  onVariant = "filled",
  offVariant = "outline",
}: ToggleIconButtonProps) {
  const [on, setOn] = useState(initialState);
  useEffect(() => setOn(initialState), [initialState]);
  return (
    <IconButton
      icon={on ? onIcon : offIcon}
      variant={on ? onVariant : offVariant}
      size={size}
      disabled={disabled}
      className={className}
      aria-label={ariaLabel}
      aria-pressed={on}
      onClick={(event) => {
        event.stopPropagation();
        event.preventDefault();
        if (disabled) return;
        const next = !on;
        setOn(next);
        onChange?.(next);
      }}
    />
  );
}
