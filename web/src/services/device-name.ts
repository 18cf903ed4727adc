// The name this program goes by towards the zone's other devices.
import type { User } from "../../sdk";
import { osInfo } from "./host";

export const DEVICE_NAME_KEY = "deviceName";

function storage(): Storage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

function deviceKind(): string {
  if (typeof window === "undefined") return "Device";
  const wide = (window.innerWidth ?? 0) >= 768;
  switch (osInfo()?.os_type) {
    case "ios":
      return wide ? "iPad" : "iPhone";
    case "android":
      return wide ? "Android Tablet" : "Android Phone";
    case "windows":
      return "PC";
    case "macos":
      return "Mac";
    default:
      return "Device";
  }
}

/** The stored name, else "<first name or e-mail's local part>'s <device kind>". */
export function getDeviceName(user: Pick<User, "firstName" | "email">): string {
  const stored = storage()?.getItem(DEVICE_NAME_KEY);
  if (stored) return stored;
  const first = (user.firstName ?? "").trim();
  const display = first || (user.email ?? "").split("@")[0].trim();
  return `${display}'s ${deviceKind()}`;
}

export function setDeviceName(name: string): void {
  storage()?.setItem(DEVICE_NAME_KEY, name);
}
