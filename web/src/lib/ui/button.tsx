import { Slot } from "@radix-ui/react-slot";
import type { ButtonHTMLAttributes, ComponentType, ReactNode } from "react";
import { cn, recipe } from "../cn";
import { SpinnerIcon } from "../icons";

export const buttonVariants = recipe(
  "inline-flex cursor-pointer items-center justify-center whitespace-nowrap rounded-md text-base transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-white disabled:pointer-events-none disabled:opacity-50",
  {
    variant: {
      default: "bg-lgblue text-white hover:bg-[#e7effd] hover:text-black",
      defaultInverse: "bg-lgblue text-white hover:bg-blue hover:text-white",
      destructive: "bg-brand-danger-primary text-white hover:bg-brand-danger-primary-hover",
      outline: "border border-white bg-white",
      secondary: "bg-brand-background-secondary text-white hover:bg-brand-background-secondary-hover",
      ghost: "bg-transparent",
      link: "text-blue underline-offset-4 hover:underline",
      dark: "bg-brand-background-primary text-white hover:bg-brand-background-primary-hover",
    },
    size: {
      default: "h-14 px-4 py-2",
      xs: "h-6 px-2 text-xs",
      sm: "h-9 px-3",
      lg: "h-11 px-8",
      icon: "h-10 w-10",
    },
  },
  { variant: "default", size: "default" },
);

type ButtonVariant = NonNullable<Parameters<typeof buttonVariants>[0]>["variant"];
type ButtonSize = NonNullable<Parameters<typeof buttonVariants>[0]>["size"];

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  asChild?: boolean;
  isLoading?: boolean;
}

export function Button({ variant, size, asChild = false, isLoading = false, className, children, ...props }: ButtonProps) {
  const Element = asChild ? Slot : "button";
  return (
    <Element className={buttonVariants({ variant, size, className })} {...props}>
      {isLoading ? <SpinnerIcon className="size-5" /> : children}
    </Element>
  );
}

const BASE_BUTTON = {
  primary:
    "flex items-center justify-center gap-2 rounded-pill bg-brand-background-secondary p-4 hover:bg-brand-background-secondary-hover",
  icon: "flex items-center justify-center rounded-md p-2",
  clean: "",
} as const;

export function BaseButton({
  variant,
  className,
  ...props
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: keyof typeof BASE_BUTTON }) {
  return (
    <button className={cn("cursor-pointer transition-all", variant ? BASE_BUTTON[variant] : "", className)} {...props} />
  );
}

const ICON_BUTTON_SIZE = { sm: ["size-8", "size-4"], md: ["size-12", "size-6"], lg: ["size-16", "size-10"] } as const;
const ICON_BUTTON_VARIANT = {
  default: "bg-brand-background-primary text-white hover:bg-brand-background-secondary",
  filled: "bg-brand-background-secondary hover:bg-brand-background-secondary-hover",
  outline: "border border-white hover:bg-brand-background-secondary",
} as const;

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type"> {
  icon: ComponentType<{ className?: string }>;
  size?: string;
  variant?: string;
}

export function IconButton({ icon: Icon, size = "md", variant = "default", disabled = false, className, ...props }: IconButtonProps) {
  const [box, glyph] = ICON_BUTTON_SIZE[size as keyof typeof ICON_BUTTON_SIZE] ?? ICON_BUTTON_SIZE.md;
  const look = ICON_BUTTON_VARIANT[variant as keyof typeof ICON_BUTTON_VARIANT] ?? ICON_BUTTON_VARIANT.default;
  return (
    <button
      type="button"
      disabled={disabled}
      className={cn(
        "flex cursor-pointer items-center justify-center rounded-md transition-all duration-200 ease-in-out",
        box,
        look,
        disabled && "cursor-not-allowed opacity-50",
        className,
      )}
      {...props}
    >
      <Icon className={glyph} />
    </button>
  );
}

export type { ReactNode };
