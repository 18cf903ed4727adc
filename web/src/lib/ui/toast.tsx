import * as ToastPrimitive from "@radix-ui/react-toast";
import { CircleAlert, CircleCheck, X } from "lucide-react";
import type { ComponentProps } from "react";
import { cn } from "../cn";
import { useToast, type ToastVariant } from "../toast-state";

export const ToastProvider = ToastPrimitive.Provider;

export function ToastViewport({ className, ...props }: ComponentProps<typeof ToastPrimitive.Viewport>) {
  return (
    <ToastPrimitive.Viewport
      label="Notifications ({hotkey})"
      className={cn(
        "fixed top-24 z-[100] flex max-h-screen w-full flex-col-reverse p-4 sm:bottom-0 sm:right-0 sm:top-auto sm:flex-col md:max-w-[420px]",
        className,
      )}
      {...props}
    />
  );
}

const TOAST_BORDER: Record<ToastVariant, string> = {
  default: "border-lgblue",
  success: "border-success-border",
  error: "border-error-border",
};

export function Toast({ className, variant = "default", ...props }: ComponentProps<typeof ToastPrimitive.Root> & { variant?: ToastVariant }) {
  return (
    <ToastPrimitive.Root
      data-variant={variant}
      className={cn(
        "toast-root group pointer-events-auto relative flex w-full items-center justify-between space-x-4 overflow-hidden rounded-md border bg-lgblue p-6 pr-8 text-white shadow-lg data-[swipe=move]:translate-x-[var(--radix-toast-swipe-move-x)]",
        TOAST_BORDER[variant] ?? TOAST_BORDER.default,
        className,
      )}
      {...props}
    />
  );
}

export function ToastTitle({ className, variant = "default", children, ...props }: ComponentProps<typeof ToastPrimitive.Title> & { variant?: ToastVariant }) {
  return (
    <ToastPrimitive.Title className={cn("flex items-center gap-2 text-sm font-semibold", className)} {...props}>
      {variant === "success" ? (
        <CircleCheck className="size-4 text-brand-success-primary" />
      ) : (
        <CircleAlert className="size-4" />
      )}
      {children}
    </ToastPrimitive.Title>
  );
}

export function ToastDescription({ className, ...props }: ComponentProps<typeof ToastPrimitive.Description>) {
  return <ToastPrimitive.Description className={cn("text-sm opacity-90", className)} {...props} />;
}

export const ToastAction = ToastPrimitive.Action;

export function ToastClose({ className, ...props }: ComponentProps<typeof ToastPrimitive.Close>) {
  return (
    <ToastPrimitive.Close
      aria-label="Close"
      className={cn(
        "absolute right-2 top-2 rounded-md p-1 text-white opacity-0 transition-opacity focus:opacity-100 group-hover:opacity-100",
        className,
      )}
      {...props}
    >
      <X className="size-4" />
    </ToastPrimitive.Close>
  );
}

/** Shows the page's toast list; mounted once by the application shell. */
export function ToasterProvider() {
  const { toasts } = useToast();
  return (
    <ToastProvider duration={5_000} swipeDirection="right" swipeThreshold={50}>
      {toasts.map(({ id, title, description, action, variant, ...props }) => (
        <Toast key={id} variant={variant} {...(props as ComponentProps<typeof ToastPrimitive.Root>)}>
          <div className="grid gap-1">
            {title !== undefined && <ToastTitle variant={variant}>{title}</ToastTitle>}
            {description !== undefined && <ToastDescription>{description}</ToastDescription>}
          </div>
          {action}
          <ToastClose />
        </Toast>
      ))}
      <ToastViewport />
    </ToastProvider>
  );
}
