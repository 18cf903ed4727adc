// The player, speaker, zone and queue screens in a plain frame over the
// stand-in world of the unit tests, driven by the browser tests through
// window.__screens.
import { createRoot } from "react-dom/client";
import { MemoryRouter, Route, Routes, useNavigate } from "react-router";
import "../../../src/styles.css";
import { PlayStatus } from "../../../sdk";
import { ToasterProvider } from "../../../src/lib/ui";
import { InactiveDeviceModal } from "../../../src/molecules/player/inactive-device-modal";
import { PlayerBar } from "../../../src/molecules/player/player-bar";
import { createFixture, makePlaylist, speaker } from "../../../src/molecules/testing/screens-fixture";
import { ZoneSelector } from "../../../src/molecules/zones/zone-selector";
import { QueueDetail } from "../../../src/pages/queue-detail";
import { ZoneSelection } from "../../../src/pages/zone-selection";
import { ZonesPage } from "../../../src/pages/zones-page";
import { useDeviceStore } from "../../../src/stores/device-store";
import { useQueueStore } from "../../../src/stores/queue-store";
import { useSettingsStore } from "../../../src/stores/settings-store";

const fixture = createFixture();
for (const song of fixture.songs.values()) song.image = { filePath: "/assets/m-quorvalune.png" };
const playlist = makePlaylist([...fixture.songs.values()]);
playlist.image = { filePath: "/assets/m-quorvalune.png" };

function Navigator() {
  const navigate = useNavigate();
  (window as any).__navigate = navigate;
  return null;
}

(window as any).__screens = {
  fixture,
  PlayStatus,
  useDeviceStore,
  useQueueStore,
  useSettingsStore,
  playlist,
  speaker,
  /** A playing zone with the five songs of the playlist, played on this device. */
  playFiveSongs(positionMs = 30_000) {
    fixture.setQueue([...fixture.songs.keys()], 1, playlist);
    fixture.setDevices([{ deviceId: "this-device", name: "Front Desk PC", isActive: true, version: 2 }], "this-device");
    fixture.setPlayStatus(PlayStatus.PLAYING);
    fixture.zoneState.positionMs = positionMs;
    fixture.zoneState.positionMeasuredAt = Date.now();
    fixture.playerStates.getState().set(fixture.connection.zoneId, { status: PlayStatus.PLAYING, durationInSeconds: 182, playRequestId: 1, volume: 0.6 });
  },
};

function Home() {
  return <p className="p-8 text-3xl text-white">Home</p>;
}

const Wrapper = fixture.wrapper;
createRoot(document.getElementById("root")!).render(
  <Wrapper>
    <MemoryRouter initialEntries={[new URLSearchParams(location.search).get("path") ?? "/"]}>
      <Navigator />
      <ZoneSelector.Root>
        <div className="min-h-screen bg-brand-background-primary text-white">
          <Routes>
            <Route path="/" element={<Home />} />
            <Route path="/zones" element={<ZonesPage />} />
            <Route path="/zones/selection" element={<ZoneSelection />} />
            <Route path="/queue" element={<QueueDetail />} />
            <Route path="*" element={<Home />} />
          </Routes>
        </div>
        <PlayerBar />
        <ZoneSelector.Banner />
      </ZoneSelector.Root>
      <InactiveDeviceModal />
      <ToasterProvider />
    </MemoryRouter>
  </Wrapper>,
);
