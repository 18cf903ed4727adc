import { useState, type ReactNode } from "react";
import { AccountDropdown } from "./account-dropdown";
import { ConnectedZoneProvider } from "./connected-zone-provider";
import { frameSlots } from "./frame-slots";
import { SideBar } from "./sidebar";

export function ConnectedZoneComposition({ children }: { children: ReactNode }) {
  const { BackendProvider, ZoneSelectorRoot, PlayerBar, InactiveDeviceModal } = frameSlots;
  return (
    <BackendProvider>
      <ZoneSelectorRoot>
        <ConnectedZoneProvider>
          <PlayerBar />
          <InactiveDeviceModal />
          {children}
        </ConnectedZoneProvider>
      </ZoneSelectorRoot>
    </BackendProvider>
  );
}

/** The frame of every signed-in screen but the zone selection. */
export function Layout({ children }: { children: ReactNode }) {
  const [expanded, setExpanded] = useState(true);
  return (
    <ConnectedZoneComposition>
      <div className="min-h-screen bg-[#1e252d] md:grid md:grid-cols-[auto_1fr]" data-testid="frame">
        <SideBar expanded={expanded} onToggleExpanded={() => setExpanded((value) => !value)} />
        {/* The content ends above the bars fixed along the bottom edge. */}
        <main className="relative flex min-h-screen flex-col pt-[calc(var(--sidebar-height)+env(safe-area-inset-top))] pb-[calc(var(--player-bar-height,0px)+var(--zone-banner-height,0px))] md:pt-0">
          <AccountDropdown />
          {children}
        </main>
      </div>
      <frameSlots.ZoneBanner />
    </ConnectedZoneComposition>
  );
}

export function NoLayout({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
