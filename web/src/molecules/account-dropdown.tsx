import * as DropdownPrimitive from "@radix-ui/react-dropdown-menu";
import { useState } from "react";
import { useNavigate } from "react-router";
import { getConfig } from "../lib/config";
import { CaretIcon } from "../lib/icons";
import { logout } from "../providers/logout";
import { ExternalLink } from "./external-link";
import { useCurrentUserLoaded } from "./user-provider";

const ITEM = "block cursor-pointer rounded-md p-3 text-center text-white outline-none hover:bg-lgblue focus:bg-lgblue";

/** The desktop account menu: opened and closed by its trigger only. */
export function AccountDropdown() {
  const [open, setOpen] = useState(false);
  const navigate = useNavigate();
  const userLoaded = useCurrentUserLoaded();
  if (!userLoaded) return null;
  return (
    <div className="absolute right-14 top-12 z-30 hidden md:block">
      <DropdownPrimitive.Root open={open} modal={false}>
        <DropdownPrimitive.Trigger
          data-intercom-target="my-account-dropdown-trigger"
          className="flex cursor-pointer items-center gap-2 rounded-md bg-mobile-menu px-5 py-3 text-base font-semibold text-white"
          onPointerDown={(event) => event.preventDefault()}
          onClick={() => setOpen((value) => !value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" || event.key === " ") {
              event.preventDefault();
              setOpen((value) => !value);
            }
          }}
        >
          Account
          <CaretIcon />
        </DropdownPrimitive.Trigger>
        <DropdownPrimitive.Portal>
          <DropdownPrimitive.Content
            sideOffset={4}
            align="end"
            onInteractOutside={(event) => event.preventDefault()}
            onEscapeKeyDown={(event) => event.preventDefault()}
            className="z-30 flex min-w-[var(--radix-dropdown-menu-trigger-width)] flex-col rounded-[10px] bg-mobile-menu"
          >
            <DropdownPrimitive.Item asChild onSelect={(event) => event.preventDefault()}>
              <ExternalLink href={`${getConfig().WEB_APP_URL}/my-account`} className={ITEM} data-intercom-target="my-account-button">
                My Account
              </ExternalLink>
            </DropdownPrimitive.Item>
            <DropdownPrimitive.Item
              className={ITEM}
              onSelect={(event) => {
                event.preventDefault();
                navigate("/settings");
              }}
            >
              Settings
            </DropdownPrimitive.Item>
            <DropdownPrimitive.Item
              className={ITEM}
              onSelect={(event) => {
                event.preventDefault();
                void logout();
              }}
            >
              Log out
            </DropdownPrimitive.Item>
          </DropdownPrimitive.Content>
        </DropdownPrimitive.Portal>
      </DropdownPrimitive.Root>
    </div>
  );
}
