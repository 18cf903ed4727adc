import { useEffect } from "react";
import { shareOnlineFlag } from "../providers/connection-store";
import { useNetworkStore } from "../stores/network-store";

function useShareOnlineFlag(isOnline: boolean) {
  useEffect(() => shareOnlineFlag(isOnline), [isOnline]);
}

export function DesktopOfflineBanner() {
  const isOnline = useNetworkStore((s) => s.isOnline);
  useShareOnlineFlag(isOnline);
  if (isOnline) return null;
  return (
    <div
      data-testid="desktop-offline-banner"
      className="fixed inset-x-0 top-0 z-50 hidden h-6 items-center justify-center bg-sidebar text-sm font-semibold text-white md:flex"
    >
      You are offline
    </div>
  );
}

export function MobileOfflineBanner() {
  const isOnline = useNetworkStore((s) => s.isOnline);
  useShareOnlineFlag(isOnline);
  if (isOnline) return null;
  return (
    <div data-testid="mobile-offline-banner" className="w-full bg-sidebar py-0.5 text-center text-xs text-white md:hidden">
      You are offline
    </div>
  );
}
