// The catalogue screens in chromium: the built page with the fake host
// injected and the local music service (with its search endpoint).
import { readFileSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { DEFAULT_SEED_PATH } from "../../dev-service/server.js";
import { control, DEMO, startService, type DevService } from "../../dev-service/test-support";
import { Client } from "../../sdk";
import { fakeHostInitScript } from "../../src/testing/page-script";
import { launchChromium, OUTPUT_DIR, serveStatic, type StaticServer } from "./support";

/** The seed with 34 more playlists, so that the new playlists take two pages of 30. */
function largeSeed() {
  const seed = JSON.parse(readFileSync(DEFAULT_SEED_PATH, "utf8"));
  const base = seed.playlists[0];
  for (let i = 1; i <= 34; i++) {
    seed.playlists.push({
      ...base,
      id: `playlist-extra-${i}`,
      name: `Extra ${i}`,
      description: `Extra playlist ${i}`,
      position: 100 + i,
      popularity: 0,
      createdAt: `2025-01-${String((i % 28) + 1).padStart(2, "0")}T00:00:00.000Z`,
    });
  }
  return seed;
}

describe("catalogue screens", () => {
  let server: StaticServer;
  let browser: Browser;
  let service: DevService;
  let context: BrowserContext | undefined;
  let errors: string[] = [];

  beforeAll(async () => {
    [server, browser, service] = await Promise.all([serveStatic(), launchChromium(), startService({ seed: largeSeed() })]);
    await mkdir(OUTPUT_DIR, { recursive: true });
  });

  afterAll(async () => {
    await browser?.close();
    await server?.close();
    await service?.close();
  });

  afterEach(async () => {
    await context?.close();
    context = undefined;
    await control(service, "POST", "health", { ok: true });
  });

  /** Screenshot once every finite animation (fades, slide-ins, the dialog's zoom) has ended. */
  const shot = async (page: Page, name: string) => {
    await expect
      .poll(() =>
        page.evaluate(() =>
          document.getAnimations().every((a) => a.id === "song-progress" || a.effect?.getTiming().iterations === Infinity || a.playState !== "running"),
        ),
      )
      .toBe(true);
    await page.screenshot({ path: join(OUTPUT_DIR, `catalogue-${name}.png`) });
  };

  /**
   * Scrolled to the very end, where the screen's content ends and where the
   * player bar starts: the content must end above the bar.
   */
  const contentEndAndBarTop = (page: Page) =>
    // Scrolled and measured in one go: a next page that the scroll makes the grid fetch cannot grow it in between.
    page.evaluate(() => {
      window.scrollTo(0, document.documentElement.scrollHeight);
      return {
        contentEnd: document.querySelector("[data-testid=frame] main")!.lastElementChild!.getBoundingClientRect().bottom,
        barTop: document.querySelector("[data-testid=player-bar]")!.getBoundingClientRect().top,
        scrolled: window.scrollY > 0,
      };
    });

  /**
   * Signed in ahead, with the in-page fake host and its simulated zone
   * players, in a zone of the test's own (the device that plays a zone becomes
   * its active one). The page's clock is faked but runs until a test moves it.
   */
  /** Signed in on `zone`, its songs running `speed` times faster than the page's clock. */
  async function withZonePlayers(zone: string, { speed = 20 } = {}) {
    context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    const config = {
      ENDPOINT: service.apiUrl,
      WEB_APP_URL: "http://web-app.invalid",
      IMAGE_URL: service.imageUrl,
      ENV: "test",
      TYPESENSE: { HOST: "127.0.0.1", PORT: service.port, TLS: false },
    };
    await page.addInitScript({ content: `window.__QUORVALUNE_CONFIG__ = ${JSON.stringify(config)};` });
    const answer = await new Client(service.apiUrl).auth.signIn(DEMO.email, DEMO.password);
    const state = { auth: { userId: answer.id, accountId: answer.accountId ?? null, userType: answer.userType ?? null } };
    const keyring = { [answer.id]: { accessToken: answer.accessToken, refreshToken: answer.refreshToken } };
    await page.addInitScript({ content: await fakeHostInitScript({ speed, files: { "state-store.json": state }, keyring }) });
    await page.clock.install();
    await page.goto(server.url + "zones/selection");
    await page.getByRole("button", { name: zone }).click();
    await page.getByRole("heading", { name: "Home" }).waitFor({ state: "attached" });
    return page;
  }

  /** Stops the page's clock where it is now; only runFor and the like move it on afterwards. */
  async function pauseClock(page: Page) {
    for (;;) {
      try {
        // A moment ahead, as the clock cannot be paused in its past; a loaded machine may need another go.
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 50);
        return;
      } catch (e) {
        if (!String(e).includes("to the past")) throw e;
      }
    }
  }

  /** Home with the carousel in view and the page's clock paused, to be run by hand. */
  async function homeWithPausedClock() {
    const page = await withZonePlayers("Lobby");
    const carousel = page.getByRole("region", { name: "Most popular" });
    await carousel.waitFor();
    await page.waitForLoadState("networkidle");
    await pauseClock(page);
    return { page, carousel };
  }

  /** Moves inside the page (a reload would lose the in-page host's files). */
  const goTo = (page: Page, path: string) =>
    page.evaluate((to) => {
      history.pushState({}, "", to);
      dispatchEvent(new PopStateEvent("popstate"));
    }, path);

  const hostCalls = (page: Page, cmd: string) =>
    page.evaluate((name) => window.__QV_FAKE_HOST__!.calls.filter((c) => c.cmd === name).map((c) => c.args as any), cmd);

  /** The label of the carousel slide in view. */
  const slideInView = (page: Page) =>
    page.evaluate(() => {
      const section = document.querySelector('[aria-label="Most popular"]')!;
      const left = section.getBoundingClientRect().left;
      const slides = [...section.querySelectorAll('[aria-roledescription="slide"]')];
      return slides.find((s) => Math.abs(s.getBoundingClientRect().left - left) < 2)?.getAttribute("aria-label");
    });

  it("home: carousel, category rows and new playlists that page as the grid scrolls", async () => {
    const page = await withZonePlayers("Lobby");
    const carousel = page.getByRole("region", { name: "Most popular" });
    await carousel.getByText("Hello Dana").first().waitFor();
    await page.getByRole("heading", { name: "Elevated Atmosphere" }).waitFor();
    await page.getByRole("heading", { name: "All soundscapes" }).waitFor();
    const cards = page.getByTestId("playlist-grid").getByRole("link");
    await expect.poll(() => cards.count()).toBe(30);
    await page.waitForLoadState("networkidle");
    await shot(page, "home-1280");

    // The account menu floats over the carousel's top right corner: no slide's picture reaches up to it.
    const trigger = page.locator("[data-intercom-target=my-account-dropdown-trigger]");
    for (const width of [768, 1024, 1280, 1536]) {
      await page.setViewportSize({ width, height: 800 });
      const menuBottom = await trigger.evaluate((el) => el.getBoundingClientRect().bottom);
      const pictureTops = await carousel
        .locator('[aria-roledescription="slide"] img:not([alt=""])')
        .evaluateAll((imgs) => imgs.map((img) => img.getBoundingClientRect().top));
      expect(pictureTops.length).toBeGreaterThan(0);
      for (const top of pictureTops) expect(top, `at ${width} px`).toBeGreaterThanOrEqual(menuBottom + 8);
    }
    // In a low window the sidebar scrolls, and its last entry ends above the player bar.
    await page.setViewportSize({ width: 1280, height: 480 });
    const sidebar = await page.evaluate(() => {
      const nav = document.querySelector("nav[aria-label=Main]")!;
      nav.scrollTop = nav.scrollHeight;
      return {
        lastEnd: nav.lastElementChild!.getBoundingClientRect().bottom,
        barTop: document.querySelector("[data-testid=player-bar]")!.getBoundingClientRect().top,
      };
    });
    expect(sidebar.lastEnd).toBeLessThanOrEqual(sidebar.barTop + 0.5);
    await page.setViewportSize({ width: 1280, height: 800 });

    await page.getByTestId("next-page-marker").scrollIntoViewIfNeeded();
    await expect.poll(() => cards.count()).toBe(40);
    const end = await contentEndAndBarTop(page);
    expect(end.scrolled).toBe(true);
    expect(end.contentEnd).toBeLessThanOrEqual(end.barTop + 0.5);
    await shot(page, "home-page-2");
    expect(errors).toEqual([]);
  });

  it("home: the carousel advances after 4 s only while the pointer is away", async () => {
    const { page, carousel } = await homeWithPausedClock();
    // The pointer passing over and away starts the 4 s wait afresh.
    await carousel.hover();
    await page.mouse.move(5, 795);
    const first = await slideInView(page);
    expect(first).toBeTruthy();
    await page.clock.runFor(3_900);
    expect(await slideInView(page)).toBe(first);
    await page.clock.runFor(1_500);
    await expect.poll(() => slideInView(page)).toMatch(/./);
    expect(await slideInView(page)).not.toBe(first);
    const second = await slideInView(page);

    await carousel.hover();
    await page.clock.runFor(10_000);
    expect(await slideInView(page)).toBe(second);
    await page.mouse.move(5, 795);
    await page.clock.runFor(5_500);
    await expect.poll(() => slideInView(page)).toMatch(/./);
    expect(await slideInView(page)).not.toBe(second);
  });

  it("home: a carousel slide change moves the slides for a bounded number of frames, then nothing moves", async () => {
    const { page, carousel } = await homeWithPausedClock();
    await carousel.hover();
    await page.mouse.move(5, 795); // the 4 s wait starts now
    const start = await page.evaluate(() => Date.now());
    // Every position the slides are given, with its (fake) time.
    await page.evaluate(() => {
      const track = document.querySelector('[aria-label="Most popular"] > div') as HTMLElement;
      const moves: { at: number; transform: string }[] = [];
      (window as any).__moves = moves;
      new MutationObserver(() => moves.push({ at: Date.now(), transform: track.style.transform })).observe(track, {
        attributes: true,
        attributeFilter: ["style"],
      });
    });
    const first = await slideInView(page);
    const moves = () => page.evaluate(() => (window as any).__moves as { at: number; transform: string }[]);

    await page.clock.runFor(6_000);
    const slide = await moves();
    expect(await slideInView(page)).not.toBe(first);
    expect(slide.length).toBeGreaterThan(5); // animated, not a jump
    expect(slide[0].at - start).toBeGreaterThanOrEqual(4_000);
    // At 60 frames a second: under 1 s of frames, none of them after the last half pixel.
    expect(slide.length).toBeLessThanOrEqual(60);
    expect(slide.at(-1)!.at - slide[0].at).toBeLessThan(1_000);
    const offsets = slide.map((m) => Number(/translate3d\((-?[\d.]+)px/.exec(m.transform)![1]));
    for (let i = 1; i < offsets.length - 1; i++) {
      expect(Math.abs(offsets[i] - offsets.at(-1)!), `move ${i} of ${offsets.length}`).toBeGreaterThanOrEqual(0.5);
    }
    // The slide in view sits exactly in place, and stays put until the next advance.
    const section = await carousel.boundingBox();
    const inView = await carousel.getByRole("group", { name: (await slideInView(page))!, exact: true }).boundingBox();
    expect(Math.abs(inView!.x - section!.x)).toBeLessThan(0.01);
    const settledAt = slide.at(-1)!.at;
    await page.clock.runFor(settledAt + 3_900 - (await page.evaluate(() => Date.now())));
    expect((await moves()).length).toBe(slide.length);
    expect(errors).toEqual([]);
  });

  it("category and playlist screens; favourites added, listed, removed, and a refused one put back", async () => {
    const page = await withZonePlayers("Lobby");
    await page.getByRole("link", { name: "Elevated Atmosphere" }).first().click();
    await page.getByRole("heading", { name: "Elevated Atmosphere", level: 1 }).waitFor();
    await page.getByRole("heading", { name: "Songs" }).waitFor();
    await page.waitForLoadState("networkidle");
    await shot(page, "category");

    await page.getByRole("main").getByRole("link", { name: "Morning Calm" }).click();
    await page.getByRole("heading", { name: "Morning Calm", level: 1 }).waitFor();
    await page.getByText("8 Songs").waitFor();
    const rows = page.getByRole("list", { name: "Songs" }).getByRole("listitem");
    await expect.poll(() => rows.count()).toBe(8);
    await page.waitForLoadState("networkidle");
    await rows.nth(2).hover();
    await shot(page, "playlist");

    const hearts = page.getByRole("button", { name: "Toggle favourite" });
    await hearts.first().click(); // the playlist
    await rows.nth(2).getByRole("button", { name: "Toggle favourite" }).click();
    await expect.poll(() => hearts.first().getAttribute("aria-pressed")).toBe("true");

    // A refused addition is put back with one error toast.
    const path = `/v1/user/${DEMO.userId}/favorites/songs`;
    await control(service, "POST", "refuse", { method: "POST", path, status: 422 });
    try {
      const heart = rows.nth(4).getByRole("button", { name: "Toggle favourite" });
      await heart.click();
      await page.getByText("Request failed with status code 422").first().waitFor();
      await expect.poll(() => heart.getAttribute("aria-pressed")).toBe("false");
      await shot(page, "favourite-refused");
    } finally {
      await control(service, "POST", "refuse", { method: "POST", path, status: null });
    }

    await goTo(page, "/favourites");
    const songsList = page.getByRole("list", { name: "Songs" });
    await songsList.waitFor();
    await page.getByRole("main").getByRole("link", { name: "Morning Calm" }).waitFor();
    const favouriteRows = songsList.getByRole("listitem");
    expect(await favouriteRows.count()).toBeGreaterThanOrEqual(1);
    await page.waitForLoadState("networkidle");
    await shot(page, "favourites");
    const before = await favouriteRows.count();
    await favouriteRows.first().getByRole("button", { name: "remove" }).click();
    await expect.poll(() => favouriteRows.count()).toBe(before - 1);
    expect(errors).toEqual([]);
  });

  it("downloads a playlist, plays it offline from the Downloaded screen and removes it", async () => {
    const page = await withZonePlayers("Spa");
    await page.evaluate(() => (window.__QV_FAKE_HOST__!.downloads.songMs = 700));
    await goTo(page, "/playlist/playlist-morning");
    await page.getByRole("heading", { name: "Morning Calm", level: 1 }).waitFor();
    await page.getByRole("button", { name: "Download", exact: true }).click();
    const ring = page.locator("[data-progress]");
    await expect.poll(async () => Number(await ring.getAttribute("data-progress")), { timeout: 15_000 }).toBeGreaterThan(0);
    await page.waitForTimeout(600); // the ring's own 500 ms animation
    await shot(page, "download-midway");
    await page.getByRole("button", { name: "Remove download" }).waitFor({ timeout: 20_000 });
    await shot(page, "download-done");
    expect((await hostCalls(page, "download_songs"))[0].params.songs).toHaveLength(8);

    await control(service, "POST", "health", { ok: false });
    for (let round = 0; round < 4; round++) await page.clock.runFor(10_000);
    await page.getByTestId("desktop-offline-banner").waitFor();
    await expect.poll(() => new URL(page.url()).pathname).toBe("/downloaded");
    const card = page.getByRole("link", { name: "Morning Calm" });
    await card.waitFor();
    expect(await card.getAttribute("href")).toBe("/downloaded/playlist-morning");
    // The picture comes from the page's image cache, not the service.
    await expect.poll(() => card.locator("img").getAttribute("src")).toMatch(/^blob:/);
    await page.mouse.move(5, 795);
    await shot(page, "downloaded-offline");

    await card.click();
    await page.getByRole("heading", { name: "Morning Calm", level: 1 }).waitFor();
    const rows = page.getByRole("list", { name: "Songs" }).getByRole("listitem");
    await rows.nth(0).click();
    await expect
      .poll(async () => (await hostCalls(page, "load")).map((args) => args.params.songId), { timeout: 15_000 })
      .toContain("song-001");
    // Back online before the removal: offline, every screen but the downloaded ones gives way to "/downloaded".
    await control(service, "POST", "health", { ok: true });
    await page.clock.runFor(10_000);
    await page.getByTestId("desktop-offline-banner").waitFor({ state: "detached" });
    // The dialog opens centred: held at the first frame of its opening animation, it already sits in the middle.
    const cdp = await context!.newCDPSession(page);
    await cdp.send("Animation.enable");
    await cdp.send("Animation.setPlaybackRate", { playbackRate: 0 });
    await page.getByRole("button", { name: "Remove download" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText("You will no longer be able to play this offline.").waitFor();
    const opening = await dialog.evaluate((el) => {
      const box = el.getBoundingClientRect();
      return {
        animations: el.getAnimations().length,
        dx: box.left + box.width / 2 - innerWidth / 2,
        dy: box.top + box.height / 2 - innerHeight / 2,
      };
    });
    await cdp.send("Animation.setPlaybackRate", { playbackRate: 1 });
    expect(opening.animations).toBeGreaterThan(0);
    expect(Math.abs(opening.dx)).toBeLessThan(2);
    expect(Math.abs(opening.dy)).toBeLessThan(2);
    // Modal: the whole window, the player bar included, lies under the dark overlay.
    const overlay = await page.evaluate(() => {
      const bar = document.querySelector("[data-testid=player-bar]")!.getBoundingClientRect();
      const hit = document.elementFromPoint(bar.left + bar.width / 2, bar.bottom - 4)!;
      return { background: getComputedStyle(hit).backgroundColor };
    });
    expect(overlay.background).toMatch(/^(rgba\(0, 0, 0, 0\.8\)|oklab\(0 0 0 \/ 0\.8\))$/);
    await shot(page, "download-remove-confirm");
    await page.getByRole("button", { name: "Remove" }).click();
    await expect.poll(() => new URL(page.url()).pathname).toBe("/playlist/playlist-morning");
    const file = await page.evaluate(() => window.__QV_FAKE_HOST__!.downloadsFile());
    expect((file.playlists as Record<string, unknown> | undefined)?.["playlist-morning"]).toBeUndefined();
    expect(errors).toEqual([]);
  });

  it("category, playlist, row 3: the zone loads song 3, the bar shows it and the row's control pauses", async () => {
    // Songs at their own pace: song 3 (15 s) must still be playing when its row's control is clicked.
    const page = await withZonePlayers("Bar", { speed: 1 });
    await page.getByRole("link", { name: "Elevated Atmosphere" }).first().click();
    await page.getByRole("main").getByRole("link", { name: "Morning Calm" }).click();
    await page.getByRole("heading", { name: "Morning Calm", level: 1 }).waitFor();
    const rows = page.getByRole("list", { name: "Songs" }).getByRole("listitem");
    await expect.poll(() => rows.count()).toBe(8);
    const third = rows.nth(2);
    const name = (await third.locator("span.font-semibold").textContent())!;
    await third.click();

    const loads = async () => (await hostCalls(page, "load")).map((args) => args.params.songId);
    await expect.poll(loads, { timeout: 15_000 }).toContain("song-003");
    await expect.poll(() => third.getAttribute("data-current"), { timeout: 15_000 }).toBe("true");
    await page.getByText(name).nth(1).waitFor();
    const pause = third.getByRole("button", { name: "Pause" });
    await pause.waitFor({ timeout: 15_000 });
    await page.mouse.move(5, 795);
    await shot(page, "playlist-playing");
    // With the controls row shown the bar is at its tallest: the last song row still ends above it and takes clicks.
    await page.getByTestId("player-controls").waitFor();
    const end = await contentEndAndBarTop(page);
    expect(end.scrolled).toBe(true);
    expect(end.contentEnd).toBeLessThanOrEqual(end.barTop + 0.5);
    const lastRowHit = await rows.last().evaluate((row) => {
      const box = row.getBoundingClientRect();
      return row.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2));
    });
    expect(lastRowHit).toBe(true);
    await shot(page, "playlist-end");
    await page.evaluate(() => window.scrollTo(0, 0));
    // From here the page's clock, and with it the fake host's songs, moves only when the test
    // moves it: however slow the machine, no song ends and no next one loads behind the pause.
    await pauseClock(page);
    const loadsBefore = (await loads()).length;
    await pause.click();
    await expect
      .poll(async () => (await hostCalls(page, "pause")).length)
      .toBeGreaterThan(0);
    const play = third.getByRole("button", { name: "Play" });
    await expect
      .poll(async () => {
        await page.clock.runFor(1);
        return play.isVisible();
      })
      .toBe(true);
    expect((await loads()).length).toBe(loadsBefore);
    expect(errors).toEqual([]);
  });

  it.each([
    ["home", "/", "Hello Dana"],
    ["category", "/category/category-elevated", "Elevated Atmosphere"],
    ["playlist", "/playlist/playlist-morning", "Morning Calm"],
    ["favourites", "/favourites", "Favorites"],
    ["search", "/search", "Categories"],
    ["queue", "/queue", "Music Queue"],
    ["zones", "/zones", "New Zone"],
    ["settings", "/settings", "Advanced Speakers Mode"],
    ["downloaded", "/downloaded", "Downloaded"],
  ])("at 390 px the %s screen fits the window's width and ends above the player bar", async (name, path, text) => {
    const page = await withZonePlayers("Lobby");
    await page.setViewportSize({ width: 390, height: 844 });
    await goTo(page, path);
    await page.getByRole("main").getByText(text).first().waitFor();
    await page.waitForLoadState("networkidle");
    await shot(page, `narrow-${name}`);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    expect(overflow).toBeLessThanOrEqual(0);
    // Song names that have to be cut still show a readable part (at least 80 px).
    const names = await page
      .locator("ol[aria-label=Songs] > li span.font-semibold")
      .evaluateAll((els) => els.map((el) => ({ text: el.textContent, width: el.clientWidth, whole: el.scrollWidth <= el.clientWidth })));
    for (const name of names) expect(name.whole || name.width >= 80, `${name.text}: ${name.width} px`).toBe(true);
    const end = await contentEndAndBarTop(page);
    expect(end.contentEnd).toBeLessThanOrEqual(end.barTop + 0.5);
    expect(errors).toEqual([]);
  });

  it("search: 'calm' finds a card that opens its playlist, 'zzz' finds nothing", async () => {
    const page = await withZonePlayers("Lobby");
    await goTo(page, "/search");
    const box = page.getByRole("searchbox", { name: "Search" });
    await box.waitFor();
    expect(await box.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.getByRole("heading", { name: "Categories" }).waitFor();
    await shot(page, "search-empty");
    await box.fill("calm");
    const hits = page.getByTestId("search-hits").getByRole("link");
    await expect.poll(() => hits.count()).toBeGreaterThan(0);
    await page.waitForLoadState("networkidle");
    await shot(page, "search-calm");
    await box.fill("zzz");
    await page.getByText("No results found").waitFor();
    await shot(page, "search-none");
    await box.fill("calm");
    await hits.first().click();
    await page.getByRole("heading", { name: "Morning Calm", level: 1 }).waitFor();
    expect(errors).toEqual([]);
  });

  it("settings: usage, clearing updates it, the version, and a refused account deletion keeps the user signed in", async () => {
    const page = await withZonePlayers("Lobby");
    await page.evaluate(() => (window.__QV_FAKE_HOST__!.downloads.usageText = "12.00 MB"));
    await goTo(page, "/settings");
    await page.getByTestId("storage-usage").filter({ hasText: "12.00 MB" }).waitFor();
    await page.getByTestId("app-version").filter({ hasText: "1.15.3" }).waitFor();
    await shot(page, "settings");

    await page.evaluate(() => (window.__QV_FAKE_HOST__!.downloads.usageText = "0 bytes"));
    await page.getByRole("button", { name: "Clear storage" }).click();
    // The prompt's backdrop lies over the whole window, the player bar included.
    const underBar = await page.evaluate(() => {
      const bar = document.querySelector("[data-testid=player-bar]")!.getBoundingClientRect();
      return document.elementFromPoint(bar.left + bar.width / 2, bar.bottom - 4)?.getAttribute("data-testid");
    });
    expect(underBar).toBe("clear-backdrop");
    await shot(page, "settings-clear-prompt");
    await page.getByRole("button", { name: "Confirm" }).click();
    await page.getByTestId("storage-usage").filter({ hasText: "0 bytes" }).waitFor();
    expect(await hostCalls(page, "clear_storage")).toHaveLength(1);

    await control(service, "POST", "refuse", { method: "POST", path: "/v1/account/delete", status: 500 });
    try {
      await page.getByRole("button", { name: "Delete Account" }).click();
      await page.getByText("This will delete your account and all associated data.").waitFor();
      await page.getByRole("button", { name: "Confirm" }).click();
      await page.getByText("Could not delete your account. Please try again.").first().waitFor();
      await shot(page, "settings-delete-failed");
      expect(new URL(page.url()).pathname).toBe("/settings");
      expect(service.reports.some((r) => r.type === "account:deleted")).toBe(false);
    } finally {
      await control(service, "POST", "refuse", { method: "POST", path: "/v1/account/delete", status: null });
    }
    expect(errors).toEqual([]);
  });
});
