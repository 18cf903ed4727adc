// Path -> screen. The sign-in screen comes with the page; every other screen
// is loaded when first shown, so the first screen's script stays small.
import { lazy, Suspense, type ComponentType } from "react";
import { Navigate, Route, Routes } from "react-router";
import { Loading } from "./lib/ui";
import { SignInPage } from "./pages/sign-in";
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

/** A screen of a page module, loaded on first use. */
function screen<M>(load: () => Promise<M>, pick: (module: M) => ComponentType) {
  return lazy(async () => ({ default: pick(await load()) }));
}

const Home = screen(() => import("./pages/home"), (m) => m.Home);
const CategoryScreen = screen(() => import("./pages/catalogue-detail"), (m) => m.CategoryScreen);
const PlaylistScreen = screen(() => import("./pages/catalogue-detail"), (m) => m.PlaylistScreen);
const DownloadedPlaylistScreen = screen(() => import("./pages/catalogue-detail"), (m) => m.DownloadedPlaylistScreen);
const DownloadedList = screen(() => import("./pages/downloaded"), (m) => m.DownloadedList);
const FavouritesList = screen(() => import("./pages/favourites"), (m) => m.FavouritesList);
const QueueDetail = screen(() => import("./pages/queue-detail"), (m) => m.QueueDetail);
const Search = screen(() => import("./pages/search"), (m) => m.Search);
const Settings = screen(() => import("./pages/settings"), (m) => m.Settings);
const ZonesPage = screen(() => import("./pages/zones-page"), (m) => m.ZonesPage);
const ZoneSelection = screen(() => import("./pages/zone-selection"), (m) => m.ZoneSelection);
const NotFoundPage = screen(() => import("./pages/not-found"), (m) => m.NotFoundPage);

export function AppRoutes() {
  return (
    <Suspense fallback={<Loading />}>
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
    </Suspense>
  );
}
