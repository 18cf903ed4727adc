// Path -> screen. Screens not built yet show their title.
import { Navigate, Route, Routes } from "react-router";
import { CategoryScreen, DownloadedPlaylistScreen, PlaylistScreen } from "./pages/catalogue-detail";
import { DownloadedList } from "./pages/downloaded";
import { FavouritesList } from "./pages/favourites";
import { Home } from "./pages/home";
import { NotFoundPage } from "./pages/not-found";
import { Search } from "./pages/search";
import { Settings } from "./pages/settings";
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
      <Route path="/" element={<Home />} />
      {/* The program's window opens the page at its entry document. */}
      <Route path="/index.html" element={<Navigate to="/" replace />} />
      <Route path="/sign-in" element={<SignInPage />} />
      <Route path="/category/:id" element={<CategoryScreen />} />
      <Route path="/playlist/:id" element={<PlaylistScreen />} />
      <Route path="/downloaded" element={<DownloadedList />} />
      <Route path="/downloaded/:id" element={<DownloadedPlaylistScreen />} />
      <Route path="/favourites" element={<FavouritesList />} />
      <Route path="/queue" element={<QueueDetail />} />
      <Route path="/search" element={<Search />} />
      <Route path="/settings" element={<Settings />} />
      <Route path="/zones" element={<ZonesPage />} />
      <Route path="/zones/selection" element={<ZoneSelection />} />
      <Route path="*" element={<NotFoundPage />} />
    </Routes>
  );
}
