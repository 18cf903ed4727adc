import * as AlertDialogPrimitive from "@radix-ui/react-alert-dialog";
import * as CollapsiblePrimitive from "@radix-ui/react-collapsible";
import * as DropdownPrimitive from "@radix-ui/react-dropdown-menu";
import * as PopoverPrimitive from "@radix-ui/react-popover";
import { CircleX } from "lucide-react";
import type { ComponentProps, HTMLAttributes } from "react";
import { cn } from "../cn";
import { BaseButton, buttonVariants } from "./button";

export const AlertDialog = AlertDialogPrimitive.Root;
export const AlertDialogTrigger = AlertDialogPrimitive.Trigger;
export const AlertDialogPortal = AlertDialogPrimitive.Portal;

export function AlertDialogOverlay({ className, ...props }: ComponentProps<typeof AlertDialogPrimitive.Overlay>) {
  return <AlertDialogPrimitive.Overlay className={cn("fixed inset-0 z-[1100] bg-black/80", className)} {...props} />;
}

export function AlertDialogContent({ className, ...props }: ComponentProps<typeof AlertDialogPrimitive.Content>) {
  return (
    <AlertDialogPortal>
      <AlertDialogOverlay />
      <AlertDialogPrimitive.Content
        className={cn(
          "dialog-content fixed left-1/2 top-1/2 z-[1100] grid max-h-[85%] w-[90%] max-w-lg -translate-x-1/2 -translate-y-1/2 gap-4 overflow-auto border bg-brand-background-primary-inverse p-6 text-brand-text-primary-inverse shadow-lg sm:rounded-lg md:w-full",
          className,
        )}
        {...props}
      />
    </AlertDialogPortal>
  );
}

export function AlertDialogHeader({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("flex flex-col space-y-2 text-center sm:text-left", className)} {...props} />;
}

export function AlertDialogFooter({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("flex flex-col-reverse sm:flex-row sm:justify-end sm:gap-2", className)} {...props} />;
}

export function AlertDialogTitle({ className, ...props }: ComponentProps<typeof AlertDialogPrimitive.Title>) {
  return <AlertDialogPrimitive.Title className={cn("text-lg font-semibold", className)} {...props} />;
}

export function AlertDialogDescription({ className, ...props }: ComponentProps<typeof AlertDialogPrimitive.Description>) {
  return <AlertDialogPrimitive.Description className={cn("text-sm opacity-70", className)} {...props} />;
}

export function AlertDialogAction({ className, ...props }: ComponentProps<typeof AlertDialogPrimitive.Action>) {
  return <AlertDialogPrimitive.Action className={buttonVariants({ className })} {...props} />;
}

export function AlertDialogCancel({ className, ...props }: ComponentProps<typeof AlertDialogPrimitive.Cancel>) {
  return <AlertDialogPrimitive.Cancel className={buttonVariants({ variant: "outline", className: cn("mt-2 sm:mt-0", className) })} {...props} />;
}

function PopoverContent({ className, align = "center", sideOffset = 4, ...props }: ComponentProps<typeof PopoverPrimitive.Content>) {
  return (
    <PopoverPrimitive.Portal>
      <PopoverPrimitive.Content
        align={align}
        sideOffset={sideOffset}
        className={cn(
          "z-[9999] flex flex-col gap-6 rounded-md border border-brand-border-primary bg-brand-background-primary p-6 text-white shadow-[0_0_16px_8px_rgba(0,0,0,0.25)] outline-none",
          className,
        )}
        {...props}
      />
    </PopoverPrimitive.Portal>
  );
}

function PopoverHeaderRoot({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("flex items-center justify-between", className)} {...props} />;
}

function PopoverHeaderTitle({ className, children, ...props }: HTMLAttributes<HTMLHeadingElement>) {
  return (
    <h2 className={cn("text-lg font-semibold text-white", className)} {...props}>
      {children}
    </h2>
  );
}

function PopoverCloseButton({ className }: { className?: string }) {
  return (
    <PopoverPrimitive.Close asChild>
      <BaseButton variant="icon" aria-label="Close" className={cn("hover:bg-brand-background-tertiary", className)}>
        <CircleX className="size-[18px] text-white" />
      </BaseButton>
    </PopoverPrimitive.Close>
  );
}

export const Popover = {
  Root: PopoverPrimitive.Root,
  Trigger: PopoverPrimitive.Trigger,
  Content: PopoverContent,
  Header: { Root: PopoverHeaderRoot, Title: PopoverHeaderTitle },
  CloseButton: PopoverCloseButton,
};

function DropdownContent({ className, sideOffset = 4, ...props }: ComponentProps<typeof DropdownPrimitive.Content>) {
  return (
    <DropdownPrimitive.Portal>
      <DropdownPrimitive.Content
        sideOffset={sideOffset}
        className={cn("z-[99999] rounded-t-md bg-brand-background-quintenary p-1", className)}
        {...props}
      />
    </DropdownPrimitive.Portal>
  );
}

function DropdownItem({ className, inset, ...props }: ComponentProps<typeof DropdownPrimitive.Item> & { inset?: boolean }) {
  return (
    <DropdownPrimitive.Item
      className={cn(
        "cursor-pointer rounded-sm p-3 text-base font-semibold text-white outline-none hover:bg-brand-background-quintenary-hover focus:bg-brand-background-quintenary-hover",
        inset && "pl-8",
        className,
      )}
      {...props}
    />
  );
}

export const Dropdown = {
  Root: DropdownPrimitive.Root,
  Trigger: DropdownPrimitive.Trigger,
  Content: DropdownContent,
  Item: DropdownItem,
};

export const Collapsible = CollapsiblePrimitive.Root;
export const CollapsibleTrigger = CollapsiblePrimitive.Trigger;
export const CollapsibleContent = CollapsiblePrimitive.Content;
