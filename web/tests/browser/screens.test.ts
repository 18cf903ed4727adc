import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { createServer, type ViteDevServer } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium, OUTPUT_DIR, WEB_ROOT } from "./support";

// The player, speaker, zone and queue screens in chromium, over the stand-in
// world of tests/browser/screens/harness.tsx.
let server: ViteDevServer;
let browser: Browser;
let base: string;

beforeAll(async () => {
  server = await createServer({
    root: WEB_ROOT,
    configFile: join(WEB_ROOT, "vite.config.ts"),
    logLevel: "error",
    server: { host: "127.0.0.1", port: 0, strictPort: false, hmr: false },
  });
  await server.listen();
  const address = server.httpServer!.address() as { port: number };
  base = `http://127.0.0.1:${address.port}/tests/browser/screens/harness.html`;
  browser = await launchChromium();
  await mkdir(OUTPUT_DIR, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function open(path = "/", width = 1280, height = 800): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage({ viewport: { width, height } });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(`${base}?path=${encodeURIComponent(path)}`);
  await page.waitForFunction(() => (window as any).__screens !== undefined);
  return { page, errors };
}

const calls = (page: Page, name: string) =>
  page.evaluate((n) => (window as any).__screens.fixture.calls.filter((c: any) => c.name === n).map((c: any) => c.args), name);
/** Screenshot once every finite animation (slide-ins, fades) has ended; the bar's fill moves on while a song plays. */
async function shot(page: Page, name: string) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.id === "song-progress" || a.effect?.getTiming().iterations === Infinity || a.playState === "finished"),
  );
  await page.screenshot({ path: join(OUTPUT_DIR, `screens-${name}.png`) });
}

describe("player bar", () => {
  it.each([639, 640, 767, 768])("at %d px: song block and volume from 768, status row below the controls from 640", async (width) => {
    const { page, errors } = await open("/", width, 600);
    await page.evaluate(() => (window as any).__screens.playFiveSongs());
    await page.getByTestId("player-controls").waitFor();
    await shot(page, `player-bar-${width}`);
    const songBlock = page.getByTestId("song-block");
    if (width >= 768) {
      await songBlock.waitFor();
      expect(await songBlock.getByText("Song number 2").isVisible()).toBe(true);
      expect(await songBlock.getByRole("link", { name: "Calm Mornings" }).getAttribute("href")).toBe("/playlist/playlist-calm");
      expect(await songBlock.locator("img").evaluate((img: HTMLImageElement) => img.naturalWidth > 0 && img.alt)).toBe("Song number 2");
    } else {
      expect(await songBlock.isVisible()).toBe(false);
    }
    expect(await page.getByTestId("volume-group").isVisible()).toBe(width >= 768);
    const statusBoxes = await page.getByTestId("player-status").evaluateAll((els) =>
      els.filter((el) => (el as HTMLElement).offsetParent !== null).map((el) => el.getBoundingClientRect().top),
    );
    const controlsTop = (await page.getByTestId("player-controls").boundingBox())!.y;
    expect(statusBoxes).toHaveLength(1);
    expect(statusBoxes[0] < controlsTop).toBe(width < 640);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("the fill advances; a drag released outside seeks once; next, previous, mute and unmute reach the zone", async () => {
    const { page, errors } = await open("/");
    await page.evaluate(() => (window as any).__screens.playFiveSongs(60_000));
    const fill = page.getByTestId("progress-fill");
    await fill.waitFor();
    const width = () => fill.evaluate((el) => el.getBoundingClientRect().width);
    const first = await width();
    await page.waitForFunction((w) => document.querySelector("[data-testid=progress-fill]")!.getBoundingClientRect().width > w + 1, first);

    await page.waitForFunction(() => document.getAnimations().every((a) => a.id === "song-progress")); // the slide-in moves the bar
    const bar = (await page.getByTestId("progress-bar").boundingBox())!;
    await page.mouse.move(bar.x + bar.width / 4, bar.y + bar.height / 2);
    await page.mouse.down();
    await page.mouse.move(bar.x + bar.width / 2, bar.y - 200, { steps: 5 });
    expect(await calls(page, "seek")).toEqual([]);
    await page.mouse.up();
    const seeks = await calls(page, "seek");
    expect(seeks).toHaveLength(1);
    expect(Math.abs(seeks[0][0] - 91_000)).toBeLessThan(1_000);

    await page.getByTitle("Next Song").click();
    await page.getByTitle("Previous Song").click();
    await page.getByTitle("Mute").click();
    await page.getByTitle("Unmute").click();
    expect(await calls(page, "next")).toHaveLength(1);
    expect(await calls(page, "prev")).toHaveLength(1);
    expect(await calls(page, "setVolume")).toEqual([[0], [1]]);
    await shot(page, "player-bar-after-seek");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("with another device active the prompt names it, and Listen on this device takes over", async () => {
    const { page } = await open("/");
    await page.evaluate(() => {
      const s = (window as any).__screens;
      s.playFiveSongs();
      s.fixture.setDevices(
        [
          { deviceId: "this-device", name: "Front Desk PC", isActive: false, version: 2 },
          { deviceId: "bar-tablet", name: "Bar Tablet", isActive: true, version: 5 },
        ],
        "this-device",
      );
    });
    const dialog = page.getByRole("dialog");
    await dialog.getByText("Bar Tablet").waitFor();
    await dialog.getByText("Reception is streaming from").waitFor();
    await shot(page, "inactive-device-prompt");
    await page.getByRole("button", { name: "Listen on this device" }).click();
    expect(await calls(page, "activate")).toEqual([["this-device"]]);
    await dialog.waitFor({ state: "detached" });
    await shot(page, "player-bar-remote-status");
    await page.close();
  });
});

describe("speaker selector", () => {
  async function openChannels(page: Page) {
    await page.evaluate(() => {
      const s = (window as any).__screens;
      s.playFiveSongs();
      s.useSettingsStore.setState({ advancedMode: true });
      s.fixture.speakerStore.setState({
        speakers: { out: s.speaker("out", "Lounge Amp", 4, 0.7), def: s.speaker("def", "Default Speaker", 2, 1) },
        channels: {
          out: [0, 1, 2, 3].map((index) => ({ index, volume: 1, enabled: index === 1, zoneId: index === 1 ? "zone-spa" : undefined })),
          def: [0, 1].map((index) => ({ index, volume: 1, enabled: false })),
        },
      });
    });
    await page.getByTestId("device-selector-trigger").click();
    await page.getByText("Devices", { exact: true }).waitFor();
    await shot(page, "speaker-selector-devices");
    await page.getByRole("button", { name: "Speakers" }).click();
    await page.getByTestId("speaker-row").first().waitFor();
    await shot(page, "speaker-selector-speakers");
    await page.getByTestId("speaker-row").filter({ hasText: "Lounge Amp" }).getByRole("button", { name: "Channels" }).click();
    await page.getByTestId("channel-item").first().waitFor();
  }

  it("Play here on channel 3 connects it to the selected zone and the card shows the zone and Disconnect", async () => {
    const { page, errors } = await open("/");
    await openChannels(page);
    const third = page.getByTestId("channel-item").nth(2);
    await third.getByText("Play here").click();
    await third.getByText("Disconnect").waitFor();
    await third.getByText("Reception").waitFor();
    expect(await calls(page, "connectChannel")).toEqual([["zone-reception", "out", [2], true]]);
    await shot(page, "speaker-selector-channels");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("a refused call shows one error toast", async () => {
    const { page } = await open("/");
    await openChannels(page);
    await page.evaluate(() => ((window as any).__screens.fixture.failures.backend = true));
    await page.getByTestId("channel-item").nth(3).getByText("Play here").click();
    await page.locator("li[data-variant]").getByText("Failed to play on the channel").waitFor();
    expect(await page.locator("li[data-variant=error]").count()).toBe(1);
    await shot(page, "speaker-selector-refused");
    await page.close();
  });
});

describe("zone screens", () => {
  it("selection goes home with the chosen zone", async () => {
    const { page } = await open("/zones/selection");
    await page.getByText("Welcome Dana!").waitFor();
    await page.getByTestId("zone-selection-row").first().waitFor();
    await shot(page, "zone-selection");
    await page.getByTestId("zone-selection-row").nth(1).click();
    await page.getByText("Home", { exact: true }).waitFor();
    expect(await page.getByTestId("zone-selector-trigger").textContent()).toContain("Treatment Room");
    await page.close();
  });

  it("zones page: create at once, too short a name refused, rename, delete hidden with one zone; the popover switches with a toast", async () => {
    const { page } = await open("/zones");
    await page.getByTestId("zone-item").first().waitFor();
    await page.getByRole("button", { name: /New Zone/ }).click();
    await page.getByLabel("Zone name").fill("Lobby");
    await page.getByLabel("Zone name").press("Enter");
    await page.getByTestId("zone-item").filter({ hasText: "Lobby" }).waitFor();
    await page.getByRole("button", { name: /New Zone/ }).click();
    await page.getByLabel("Zone name").fill("abc");
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByText("Name must be at least 4 characters long").waitFor();
    await page.mouse.wheel(0, 600);
    await shot(page, "zones-page-validation");
    await page.getByRole("button", { name: "Cancel" }).click();

    const lobby = page.getByTestId("zone-item").filter({ hasText: "Lobby" });
    await lobby.getByRole("button", { name: "Rename zone" }).click();
    await page.getByLabel("Zone name").fill("Lobby East");
    await page.getByLabel("Zone name").press("Enter");
    await page.getByTestId("zone-item").filter({ hasText: "Lobby East" }).waitFor();

    for (const name of ["Lobby East", "Treatment Room"]) {
      await page.getByTestId("zone-item").filter({ hasText: name }).getByRole("button", { name: "Zone actions" }).click();
      await page.getByRole("menuitem", { name: "Delete Zone" }).click();
      await page.getByTestId("zone-item").filter({ hasText: name }).waitFor({ state: "detached" });
    }
    await page.getByRole("button", { name: "Zone actions" }).click();
    await page.getByRole("menuitem", { name: "Edit Zone" }).waitFor();
    expect(await page.getByRole("menuitem", { name: "Delete Zone" }).count()).toBe(0);
    await shot(page, "zones-page-single");
    await page.keyboard.press("Escape");

    await page.getByTestId("zone-selector-trigger").click();
    await page.getByTestId("zone-selector-row").first().click();
    await page.locator("li[data-variant]").getByText("Zone changed to Reception").waitFor();
    await shot(page, "zone-changed-toast");
    await page.close();
  });

  it("the zone banner shows below 640 px while the zone is stopped, and opens the popover", async () => {
    const { page } = await open("/", 390, 844);
    const banner = page.getByTestId("zone-banner");
    await banner.waitFor();
    await shot(page, "zone-banner-390");
    // The player bar (its status row with the speaker and zone selectors) stands on the banner, not under it.
    const bar = (await page.getByTestId("player-bar").boundingBox())!;
    const bannerBox = (await banner.boundingBox())!;
    expect(bar.height).toBeGreaterThan(0);
    expect(bar.y + bar.height).toBeLessThanOrEqual(bannerBox.y + 0.5);
    await page.getByTestId("zone-selector-trigger").click();
    await page.getByTestId("zone-selector-row").first().waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("zone-selector-row").first().waitFor({ state: "detached" });
    await page.setViewportSize({ width: 640, height: 844 });
    expect(await banner.isVisible()).toBe(false);
    await page.setViewportSize({ width: 390, height: 844 });
    await banner.getByText("Change zone").click();
    await page.getByTestId("zone-selector-row").first().waitFor();
    await shot(page, "zone-banner-popover-390");
    await page.keyboard.press("Escape");
    await page.evaluate(() => (window as any).__screens.playFiveSongs());
    await banner.waitFor({ state: "detached" });
    await page.close();
  });

  it("the zone popover lists the zones with the selected one marked", async () => {
    const { page } = await open("/");
    await page.evaluate(() => (window as any).__screens.playFiveSongs());
    await page.getByTestId("zone-selector-trigger").click();
    await page.getByTestId("zone-selector-row").first().waitFor();
    await shot(page, "zone-selector-popover");
    await page.close();
  });
});

describe("queue", () => {
  it("dragging row 3 to the top in the popover sends exactly one queue update a second later", async () => {
    const { page, errors } = await open("/");
    await page.evaluate(() => (window as any).__screens.playFiveSongs());
    await page.getByRole("button", { name: "Music Queue" }).click();
    const rows = page.getByTestId("queue-popover-row");
    await rows.nth(4).waitFor();
    // With the pointer over another row, the playing row is still the only shaded one.
    await rows.nth(0).hover();
    const shading = await rows.evaluateAll((els) =>
      els.map((el) => ({ playing: el.getAttribute("data-playing"), shaded: getComputedStyle(el).backgroundColor !== "rgba(0, 0, 0, 0)" })),
    );
    expect(shading.map((r) => r.playing)).toEqual(["false", "true", "false", "false", "false"]);
    expect(shading.map((r) => r.shaded)).toEqual([false, true, false, false, false]);
    await shot(page, "queue-popover");
    const handle = (await rows.nth(2).getByTestId("queue-drag-handle").boundingBox())!;
    const top = (await rows.nth(0).boundingBox())!;
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(handle.x + handle.width / 2, top.y + 2, { steps: 12 });
    await page.mouse.up();
    const started = Date.now();
    await page.waitForFunction(() => document.querySelector("[data-testid=queue-popover-row]")?.textContent?.includes("Song number 3"));
    expect(await calls(page, "zone:updateQueue")).toEqual([]);
    await page.waitForFunction(() => (window as any).__screens.fixture.calls.some((c: any) => c.name === "zone:updateQueue"));
    expect(Date.now() - started).toBeGreaterThan(800);
    const sent = await calls(page, "zone:updateQueue");
    expect(sent).toHaveLength(1);
    expect(sent[0][0].map((item: any) => item.id)).toEqual(["song-3", "song-1", "song-2", "song-4", "song-5"]);
    expect(sent[0][1]).toBe(2);
    await shot(page, "queue-popover-reordered");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("on /queue a row is removed and a row starts the queue", async () => {
    const { page } = await open("/queue");
    await page.evaluate(() => (window as any).__screens.playFiveSongs());
    const rows = page.getByTestId("queue-row");
    await rows.nth(4).waitFor();
    await rows.nth(3).hover();
    await shot(page, "queue-page");
    await rows.nth(3).getByRole("button", { name: "Remove from queue" }).click();
    await rows.nth(4).getByText("Song number 5").click();
    expect(await calls(page, "removeSongFromQueue")).toEqual([[3]]);
    expect(await calls(page, "initSong")).toEqual([[4]]);
    await page.close();
  });
});
