// Path -> screen. Screens not built yet show their title.
import { Navigate, Route, Routes } from "react-router";
import { NotFoundPage } from "./pages/not-found";
import { PlaceholderPage } from "./pages/placeholder";
import { SignInPage } from "./pages/sign-in";
import { ZoneSelection } from "./pages/zone-selection";
import { ZonesPage } from "./pages/zones-page";
import { QueueDetail } from "./pages/queue-detail";
import { frameSlots } from "./molecules/frame-slots";
import { InactiveDeviceModal } from "./molecules/player/inactive-device-modal";
import { PlayerBar } from "./molecules/player/player-bar";
import { ZoneSelector } from "./molecules/zones/zone-selector";
import { ZoneBackendProvider } from "./molecules/zone-backend";

// The frame's player and zone parts.
Object.assign(frameSlots, {
  BackendProvider: ZoneBackendProvider,
  ZoneSelectorRoot: ZoneSelector.Root,
  ZoneSidebarTrigger: ZoneSelector.SidebarTrigger,
  ZoneBanner: ZoneSelector.Banner,
  PlayerBar,
  InactiveDeviceModal,
});

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<PlaceholderPage title="Home" />} />
      {/* The program's window opens the page at its entry document. */}
      <Route path="/index.html" element={<Navigate to="/" replace />} />
      <Route path="/sign-in" element={<SignInPage />} />
      <Route path="/category/:id" element={<PlaceholderPage title="Category" />} />
      <Route path="/playlist/:id" element={<PlaceholderPage title="Playlist" />} />
      <Route path="/downloaded" element={<PlaceholderPage title="Downloaded" />} />
      <Route path="/downloaded/:id" element={<PlaceholderPage title="Downloaded playlist" />} />
      <Route path="/favourites" element={<PlaceholderPage title="Favorites" />} />
      <Route path="/queue" element={<QueueDetail />} />
      <Route path="/search" element={<PlaceholderPage title="Search" />} />
      <Route path="/settings" element={<PlaceholderPage title="Settings" />} />
      <Route path="/zones" element={<ZonesPage />} />
      <Route path="/zones/selection" element={<ZoneSelection />} />
      <Route path="*" element={<NotFoundPage />} />
    </Routes>
  );
}
