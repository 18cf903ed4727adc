// Path -> screen. Screens not built yet show their title.
import { Navigate, Route, Routes } from "react-router";
import { NotFoundPage } from "./pages/not-found";
import { PlaceholderPage } from "./pages/placeholder";
import { SignInPage } from "./pages/sign-in";
import { ZoneSelectionPage } from "./pages/zone-selection";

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
      <Route path="/queue" element={<PlaceholderPage title="Music Queue" />} />
      <Route path="/search" element={<PlaceholderPage title="Search" />} />
      <Route path="/settings" element={<PlaceholderPage title="Settings" />} />
      <Route path="/zones" element={<PlaceholderPage title="Zones" />} />
      <Route path="/zones/selection" element={<ZoneSelectionPage />} />
      <Route path="*" element={<NotFoundPage />} />
    </Routes>
  );
}
