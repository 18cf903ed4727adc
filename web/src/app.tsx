// The application shell: routes and the context objects every screen relies on.
import { QueryClientProvider } from "@tanstack/react-query";
import { Component, useEffect, useState, type ReactNode } from "react";
import { BrowserRouter, useLocation, useNavigate } from "react-router";
import { MissingSettingError } from "./lib/config";
import { ToasterProvider } from "./lib/ui";
import { AfterLogout, SignInNotRememberedNotice } from "./molecules/auth";
import { DownloadsRunner } from "./molecules/catalogue/downloads";
import { ActionConfirmationProvider } from "./molecules/confirmation";
import { Layout, NoLayout } from "./molecules/layout";
import { DesktopOfflineBanner } from "./molecules/offline-banners";
import { TrackingProvider, useAppLifecycleTracker } from "./molecules/tracking";
import { UserProvider } from "./molecules/user-provider";
import { ZoneProvider, useZoneContext } from "./molecules/zone-provider";
import { AuthProvider } from "./providers/auth-provider";
import { logout } from "./providers/logout";
import { useNetworkStatus } from "./molecules/network-status";
import { QuorvaluneProvider, useQuorvaluneContext } from "./providers/quorvalune-provider";
import { UpdaterProvider } from "./providers/updater";
import { AppRoutes } from "./routes";
import { useNetworkStore } from "./stores/network-store";
import { zoneListFallback } from "./stores/zone-list-store";
import { ApiClientProvider } from "./use-cases/api-client-context";
import { createQueryClient } from "./use-cases/query-client";

export const PRODUCT_NAME = "Quorvalune";

function ScrollReset() {
  const { pathname } = useLocation();
  useEffect(() => {
    document.body.scrollTop = 0;
    document.documentElement.scrollTop = 0;
  }, [pathname]);
  return null;
}

/** Offline, a signed-in page shows only the downloaded playlists. */
function OfflineRedirect() {
  const isOnline = useNetworkStore((s) => s.isOnline);
  const { userId } = useQuorvaluneContext();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  useEffect(() => {
    // Signed out, the sign-in screen stays (no loop with the route guard).
    if (!isOnline && userId && !pathname.startsWith("/downloaded")) navigate("/downloaded", { replace: true });
  }, [isOnline, userId, pathname, navigate]);
  return null;
}

function LayoutChoice({ children }: { children: ReactNode }) {
  const { userId } = useQuorvaluneContext();
  const { pathname } = useLocation();
  const zoneStore = useZoneContext();
  const Frame = userId && pathname !== "/zones/selection" ? Layout : NoLayout;
  return (
    <>
      {/* Mounted whatever the screen: a sign-out from a screen without the frame cleans up too. */}
      <AfterLogout clearZoneSelection={() => zoneStore.clear()} />
      <Frame>{children}</Frame>
      <ToasterProvider />
    </>
  );
}

function ApplicationProvider({ children }: { children: ReactNode }) {
  useNetworkStatus();
  useAppLifecycleTracker();
  const [queryClient] = useState(createQueryClient);
  const { client, userId, accountId } = useQuorvaluneContext();
  return (
    <>
      <DesktopOfflineBanner />
      <QueryClientProvider client={queryClient}>
        <ApiClientProvider value={{ client, userId: userId || undefined, accountId: accountId || undefined, zoneList: zoneListFallback }}>
          <UserProvider>
            <TrackingProvider>
              <ZoneProvider>
                <ActionConfirmationProvider>
                  <OfflineRedirect />
                  <SignInNotRememberedNotice />
                  {userId && <DownloadsRunner />}
                  <LayoutChoice>{children}</LayoutChoice>
                </ActionConfirmationProvider>
              </ZoneProvider>
            </TrackingProvider>
          </UserProvider>
        </ApiClientProvider>
      </QueryClientProvider>
    </>
  );
}

/**
 * A page that cannot start (a missing setting) tells staff what is wrong and
 * what to do instead of staying blank; the technical cause goes to the log.
 */
class StartFailure extends Component<{ children: ReactNode }, { error?: Error }> {
  state: { error?: Error } = {};
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  componentDidCatch(error: Error) {
    console.error("The page cannot start", error);
  }
  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    const what =
      error instanceof MissingSettingError ? error.staffMessage : "Quorvalune could not start because of an unexpected problem.";
    return (
      <div role="alert" className="flex min-h-screen flex-col items-center justify-center gap-3 p-8 text-center text-lg text-white">
        <p className="font-semibold">{what}</p>
        <p>Please close Quorvalune and open it again. If this keeps happening, contact whoever set up Quorvalune on this computer.</p>
      </div>
    );
  }
}

export function App() {
  return (
    <div className="min-h-screen w-full bg-brand-background-primary">
      <StartFailure>
        <BrowserRouter>
          <UpdaterProvider>
            <AuthProvider>
              <QuorvaluneProvider logout={logout}>
                <ApplicationProvider>
                  <ScrollReset />
                  <AppRoutes />
                </ApplicationProvider>
              </QuorvaluneProvider>
            </AuthProvider>
          </UpdaterProvider>
        </BrowserRouter>
      </StartFailure>
    </div>
  );
}
