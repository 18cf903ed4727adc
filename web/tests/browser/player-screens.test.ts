// The speaker selector and the zone screens in the built page, signed in to
// the local music service, with the fake host's simulated back end.
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { Client } from "../../sdk";
import { connectZone, control, DEMO, STAFF, startService, type DevService } from "../../dev-service/test-support";
import { fakeHostInitScript } from "../../src/testing/page-script";
import { launchChromium, OUTPUT_DIR, serveStatic, type StaticServer } from "./support";

let server: StaticServer;
let browser: Browser;
let service: DevService;
let context: BrowserContext | undefined;

beforeAll(async () => {
  [server, browser, service] = await Promise.all([serveStatic(), launchChromium(), startService()]);
  await mkdir(OUTPUT_DIR, { recursive: true });
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
  await service?.close();
});
afterEach(async () => {
  await context?.pages()[0]?.screenshot({ path: join(OUTPUT_DIR, "app-last.png") }).catch(() => undefined);
  await context?.close();
  context = undefined;
});

async function shot(page: Page, name: string) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.id === "song-progress" || a.effect?.getTiming().iterations === Infinity || a.playState === "finished"),
  );
  await page.screenshot({ path: join(OUTPUT_DIR, `app-${name}.png`) });
}

async function signedIn({ advancedMode = false, speed = 20, who = DEMO } = {}) {
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  const config = { ENDPOINT: service.apiUrl, WEB_APP_URL: "http://web-app.invalid", IMAGE_URL: service.imageUrl };
  await page.addInitScript({ content: `window.__QUORVALUNE_CONFIG__ = ${JSON.stringify(config)};` });
  // Signed in ahead: the in-page host keeps nothing across the reload that follows a sign-in.
  const answer = await new Client(service.apiUrl).auth.signIn(who.email, who.password);
  const state: Record<string, unknown> = { auth: { userId: answer.id, accountId: answer.accountId ?? null, userType: answer.userType ?? null } };
  if (advancedMode) state["settings-store"] = { state: { advancedMode: true }, version: 0 };
  const tokens = { [answer.id]: { accessToken: answer.accessToken, refreshToken: answer.refreshToken } };
  await page.addInitScript({ content: await fakeHostInitScript({ speed, files: { "state-store.json": state }, keyring: tokens }) });
  await page.goto(server.url + "zones/selection");
  await page.getByText("Choose the zone you'd like to play music in.").waitFor();
  return { page, errors };
}

/** A zone of its own for one test: the local service keeps each zone's devices across tests. */
async function freshZone(name: string): Promise<{ id: string; name: string }> {
  const client = new Client(service.apiUrl);
  await client.auth.signIn(DEMO.email, DEMO.password);
  return client.accounts.createZone(DEMO.accountId, { name });
}

const hostCalls = (page: Page) => page.evaluate(() => window.__QV_FAKE_HOST__!.calls.map((c) => c.cmd));

describe("signed in", () => {
  it("zone selection goes home; the zones page creates, refuses a short name, renames and deletes; the popover switches", async () => {
    const { page, errors } = await signedIn();
    await page.getByText("Welcome Dana!").or(page.getByText(/^Welcome .*!$/)).first().waitFor();
    await shot(page, "zone-selection");
    await page.getByRole("button", { name: "Spa" }).click();
    await page.getByRole("heading", { name: "Home" }).waitFor();

    await page.getByRole("link", { name: "Zones" }).click();
    await page.getByTestId("zone-item").first().waitFor();
    await page.getByRole("button", { name: /New Zone/ }).click();
    await page.getByLabel("Zone name").fill("Reception Hall");
    await page.getByLabel("Zone name").press("Enter");
    await page.getByTestId("zone-item").filter({ hasText: "Reception Hall" }).waitFor();
    await page.getByRole("button", { name: /New Zone/ }).click();
    await page.getByLabel("Zone name").fill("abc");
    await page.getByLabel("Zone name").press("Enter");
    await page.getByText("Name must be at least 4 characters long").waitFor();
    await page.getByRole("button", { name: "Cancel" }).click();

    const hall = page.getByTestId("zone-item").filter({ hasText: "Reception Hall" });
    await hall.getByRole("button", { name: "Rename zone" }).click();
    await page.getByLabel("Zone name").fill("Reception Hall East");
    await page.getByLabel("Zone name").press("Enter");
    const renamed = page.getByTestId("zone-item").filter({ hasText: "Reception Hall East" });
    await renamed.waitFor();
    await renamed.getByRole("button", { name: "Zone actions" }).click();
    await page.getByRole("menuitem", { name: "Delete Zone" }).click();
    await renamed.waitFor({ state: "detached" });
    await shot(page, "zones-page");

    await page.getByTestId("zone-selector-trigger").click();
    await page.getByTestId("zone-selector-row").filter({ hasText: "Bar" }).click();
    await page.locator("li[data-variant]").getByText("Zone changed to Bar").waitFor();
    expect(await page.getByTestId("zone-selector-trigger").textContent()).toContain("Bar");
    await shot(page, "zone-changed");
    expect(errors).toEqual([]);
  });

  it("advanced mode: Play here on channel 3 sets up the zone player before enabling the channel; a refused call gives one error toast", async () => {
    const { page, errors } = await signedIn({ advancedMode: true });
    await page.getByRole("button", { name: "Lobby" }).click();
    await page.getByRole("heading", { name: "Home" }).waitFor();
    const trigger = page.getByTestId("device-selector-trigger");
    await trigger.getByText("(This device)").waitFor();
    await trigger.click();
    await page.getByRole("button", { name: "Speakers" }).click();
    await page.getByTestId("speaker-row").first().waitFor();
    await shot(page, "speakers");
    await page.getByTestId("speaker-row").filter({ hasNotText: "Default Speaker" }).first().getByRole("button", { name: "Channels" }).click();
    const third = page.getByTestId("channel-item").nth(2);
    await third.getByText("Play here").click();
    await third.getByText("Disconnect").waitFor();
    await third.getByText("Lobby").waitFor();
    const calls = await hostCalls(page);
    const init = calls.lastIndexOf("init_player");
    const enable = calls.lastIndexOf("enable_channel");
    expect(init).toBeGreaterThanOrEqual(0);
    expect(enable).toBeGreaterThan(init);
    await shot(page, "channels");

    await page.evaluate(() => window.__QV_FAKE_HOST__!.fail("enable_channel", "the driver refused the channel"));
    await page.getByTestId("channel-item").nth(3).getByText("Play here").click();
    await page.locator("li[data-variant=error]").first().waitFor();
    expect(await page.locator("li[data-variant=error]").count()).toBe(1);
    await shot(page, "channel-refused");
    expect(errors).toEqual([]);
  });
});

describe("playing zone", () => {
  const SONGS = ["song-001", "song-002", "song-003", "song-004", "song-005"];

  async function playing(zone: { id: string; name: string }) {
    const ZONE = zone.id;
    const opened = await signedIn({ speed: 1 });
    const { page } = opened;
    await page.getByRole("button", { name: zone.name }).click();
    await page.getByRole("heading", { name: "Home" }).waitFor();
    await page.waitForFunction(() => document.querySelector("[data-testid=player-bar]") !== null);
    // This device takes the zone over, then the zone starts a five-song queue.
    await expect.poll(async () => (await control(service, "GET", `zones/${ZONE}`)).connectedDeviceIds.length).toBeGreaterThan(0);
    await control(service, "POST", `zones/${ZONE}/send`, { type: "device:activate" });
    const zoneState = {
      version: 0, volume: 0.8, playStatus: 2, playingQueueIndex: 0, positionMs: 0, positionMeasuredAt: 0, repeat: 2, shuffle: 1,
      context: { type: 1, id: "playlist-morning" },
    };
    await expect
      .poll(async () => {
        await control(service, "POST", `zones/${ZONE}/send`, {
          type: "queue:init",
          zoneState,
          queueState: { version: Date.now(), queue: SONGS.map((id) => ({ id, type: 1 })) },
        });
        return page.getByTestId("song-block").count();
      }, { timeout: 15_000, interval: 1_000 })
      .toBe(1);
    return opened;
  }

  it("shows the song, advances, seeks by drag, skips, mutes; at 639, 640, 767 and 768 px", async () => {
    const { page, errors } = await playing(await freshZone("Front Window"));
    const block = page.getByTestId("song-block");
    const name = (await block.locator("p").first().textContent())!;
    expect(name.length).toBeGreaterThan(0);
    await expect.poll(() => block.locator("img").evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0 && img.alt)).toBe(name);
    const fill = page.getByTestId("progress-fill");
    const first = await fill.evaluate((el) => el.getBoundingClientRect().width);
    await page.waitForFunction((w) => document.querySelector("[data-testid=progress-fill]")!.getBoundingClientRect().width > w, first);

    for (const width of [639, 640, 767, 768]) {
      await page.setViewportSize({ width, height: 700 });
      await page.getByTestId("player-controls").waitFor();
      expect(await block.isVisible()).toBe(width >= 768);
      await shot(page, `player-bar-${width}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });

    const seeksBefore = await page.evaluate(() => window.__QV_FAKE_HOST__!.calls.filter((c) => c.cmd === "seek").length);
    const bar = (await page.getByTestId("progress-bar").boundingBox())!;
    await page.mouse.move(bar.x + bar.width * 0.2, bar.y + bar.height / 2);
    await page.mouse.down();
    await page.mouse.move(bar.x + bar.width * 0.5, bar.y - 300, { steps: 4 });
    await page.mouse.up();
    await expect.poll(() => page.evaluate(() => window.__QV_FAKE_HOST__!.calls.filter((c) => c.cmd === "seek"))).toHaveLength(seeksBefore + 1);
    const seek = await page.evaluate(() => window.__QV_FAKE_HOST__!.calls.filter((c) => c.cmd === "seek").at(-1)!.args.params);
    expect(Number.isInteger(seek.positionMs)).toBe(true);

    const loads = () => page.evaluate(() => window.__QV_FAKE_HOST__!.calls.filter((c) => c.cmd === "load").map((c) => c.args.params.songId));
    await page.getByTitle("Next Song").click();
    await expect.poll(async () => (await loads()).at(-1)).toBe("song-002");
    await page.getByTitle("Previous Song").click();
    await expect.poll(async () => (await loads()).at(-1)).toBe("song-001");

    const volumes = () => page.evaluate(() => window.__QV_FAKE_HOST__!.calls.filter((c) => c.cmd === "set_volume").map((c) => c.args.params.volume));
    await page.getByTitle("Mute").click();
    await expect.poll(async () => (await volumes()).at(-1)).toBe(0);
    await page.getByTitle("Unmute").click();
    await expect.poll(async () => (await volumes()).at(-1)).toBe(1);
    await shot(page, "player-bar-1280");
    expect(errors).toEqual([]);
  });

  it("dragging row 3 to the top sends the zone one queue update about a second later; /queue removes and plays", async () => {
    const zone = await freshZone("Back Garden");
    const { page } = await playing(zone);
    // The page's clock, still flowing, that the test can also run ahead.
    await page.clock.install();
    const staff = new Client(service.apiUrl);
    await staff.auth.signIn(DEMO.email, DEMO.password);
    const watcher = connectZone(service, { zoneId: zone.id, deviceId: "watcher", accessToken: staff.http.getTokenPair().accessToken ?? "" });
    // Each new queue version the zone's other devices hear of, whatever message carries it.
    const before = (await control(service, "GET", `zones/${zone.id}`)).queueState.version;
    const versions = new Map<number, { at: number; queue: string[] }>();
    watcher.onAny((_event: string, message: any) => {
      const state = message?.queueState;
      if (state && state.version !== before && !versions.has(state.version)) {
        versions.set(state.version, { at: Date.now(), queue: state.queue.map((q: any) => q.id) });
      }
    });
    await page.getByRole("button", { name: "Music Queue" }).click();
    const rows = page.getByTestId("queue-popover-row");
    await rows.nth(4).waitFor();
    const handle = (await rows.nth(2).getByTestId("queue-drag-handle").boundingBox())!;
    const top = (await rows.nth(0).boundingBox())!;
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(handle.x + handle.width / 2, top.y + 2, { steps: 12 });
    await page.mouse.up();
    const dropped = Date.now();
    await expect.poll(() => rows.first().textContent()).toContain("1");
    await expect.poll(() => versions.size, { timeout: 5_000 }).toBe(1);
    const [update] = [...versions.values()];
    expect(update.at - dropped).toBeGreaterThan(800);
    expect(update.queue).toEqual(["song-003", "song-001", "song-002", "song-004", "song-005"]);
    // No second update follows the debounced one: the page's clock runs past
    // any later debounce now, and the next version the zone hears is the removal below.
    await page.clock.runFor(1_500);
    await shot(page, "queue-popover");
    await page.keyboard.press("Escape");

    await page.getByRole("link", { name: "Music Queue" }).click();
    const pageRows = page.getByTestId("queue-row");
    await pageRows.nth(4).waitFor();
    await pageRows.nth(4).hover();
    await shot(page, "queue-page");
    await pageRows.nth(4).getByRole("button", { name: "Remove from queue" }).click();
    await expect.poll(() => pageRows.count()).toBe(4);
    await expect
      .poll(async () => (await control(service, "GET", `zones/${zone.id}`)).queueState.queue.map((q: any) => q.id))
      .toEqual(["song-003", "song-001", "song-002", "song-004"]);
    await expect.poll(() => [...versions.values()].at(-1)?.queue.length).toBe(4);
    expect([...versions.values()].map((v) => v.queue)).toEqual([
      ["song-003", "song-001", "song-002", "song-004", "song-005"],
      ["song-003", "song-001", "song-002", "song-004"],
    ]);
    const loadCount = () => page.evaluate(() => window.__QV_FAKE_HOST__!.calls.filter((c) => c.cmd === "load").length);
    const loadsBefore = await loadCount();
    await pageRows.nth(3).click({ position: { x: 300, y: 20 } });
    await expect.poll(loadCount).toBe(loadsBefore + 1);
    expect(await page.evaluate(() => window.__QV_FAKE_HOST__!.calls.filter((c) => c.cmd === "load").at(-1)!.args.params.songId)).toBe("song-004");
    watcher.disconnect();
  });

  it("a failed token refresh on /zones/selection while the zone plays stops the zone players and disconnects the zone", async () => {
    const zone = await freshZone("Corner Shop");
    const { page } = await playing(zone);
    await expect.poll(() => hostCalls(page)).toContain("load");
    await expect.poll(async () => (await control(service, "GET", `zones/${zone.id}`)).connectedDeviceIds.length).toBeGreaterThan(0);
    // The sign-out ends in a fresh page (and a fresh in-page host): each call
    // the signed-out page makes from here on is reported to the test as it is made.
    const calls: string[] = [];
    await page.exposeFunction("__qvHostCall", (cmd: string) => calls.push(cmd));
    await page.evaluate(() => {
      const host = window.__QV_FAKE_HOST__!;
      const push = host.calls.push.bind(host.calls);
      host.calls.push = (...entries) => {
        for (const entry of entries) void (window as unknown as { __qvHostCall(cmd: string): void }).__qvHostCall(entry.cmd);
        return push(...entries);
      };
    });
    await control(service, "POST", "refuse", { method: "POST", path: "/v1/auth/refresh", status: 401 });
    await control(service, "POST", "expire-access-tokens", {});
    try {
      // The zone selection, reached inside the page: the back end plays on.
      await page.evaluate(() => {
        history.pushState({}, "", "/zones/selection");
        dispatchEvent(new PopStateEvent("popstate"));
      });
      await page.getByRole("button", { name: "Login" }).waitFor({ timeout: 90_000 });
    } finally {
      await control(service, "POST", "refuse", { method: "POST", path: "/v1/auth/refresh", status: 0 });
    }
    expect(calls).toContain("clear_zone_players");
    expect(calls.filter((cmd) => cmd === "plugin:auth-tokens|delete")).toHaveLength(1);
    await expect.poll(async () => (await control(service, "GET", `zones/${zone.id}`)).connectedDeviceIds.length).toBe(0);
    await shot(page, "signed-out-from-zone-selection");
    // A zone to start, a sign-out and a fresh page: more than one test's time on a busy machine.
  }, 180_000);

  it("queue and playlist columns hold from 600 to 1280 px: each heading over its column, the artists readable", async () => {
    const { page, errors } = await playing(await freshZone("Long Counter"));
    const WIDTHS = [600, 767, 768, 800, 1000, 1150, 1280];
    // Left edge and width of each cell of the column header and of the first row.
    const measure = (headerCss: string, rowCss: string) =>
      page.evaluate(
        ([h, r]) => {
          const cells = (el: Element | null) =>
            [...(el?.children ?? [])].map((c) => {
              const box = c.getBoundingClientRect();
              return { left: Math.round(box.left), right: Math.round(box.right), width: Math.round(box.width), shown: box.width > 0 && getComputedStyle(c).display !== "none" };
            });
          return { header: cells(document.querySelector(h)), row: cells(document.querySelector(r)) };
        },
        [headerCss, rowCss] as const,
      );

    await page.getByRole("link", { name: "Music Queue" }).click();
    await page.getByTestId("queue-row").nth(4).waitFor();
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 800 });
      const { header, row } = await measure("[data-testid=queue-header]", "[data-testid=queue-row]");
      // #, picture, title, artist, duration, remove.
      expect(Math.abs(header[2].left - row[2].left), `title at ${width}`).toBeLessThanOrEqual(1);
      expect(row[2].width, `title at ${width}`).toBeGreaterThanOrEqual(110);
      if (width >= 768) {
        expect(row[3].shown && header[3].shown, `artist shown at ${width}`).toBe(true);
        expect(row[3].width, `artist width at ${width}`).toBeGreaterThanOrEqual(80);
        expect(Math.abs(header[3].left - row[3].left), `artist heading at ${width}`).toBeLessThanOrEqual(1);
        expect(header[4].left, `duration after the artist heading at ${width}`).toBeGreaterThanOrEqual(header[3].right);
      } else {
        expect(row[3].shown || header[3].shown, `artist hidden at ${width}`).toBe(false);
      }
      await shot(page, `queue-page-${width}`);
    }

    await page.setViewportSize({ width: 1280, height: 800 });
    await page.evaluate(() => {
      history.pushState({}, "", "/playlist/playlist-morning");
      dispatchEvent(new PopStateEvent("popstate"));
    });
    await page.locator("ol[aria-label=Songs] > li").nth(2).waitFor();
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 800 });
      const { header, row } = await measure("[data-testid=song-list-header]", "ol[aria-label=Songs] > li");
      // #, title, artist, own controls, duration, menu.
      for (const cell of [0, 1, 4, 5]) {
        expect(Math.abs(header[cell].left - row[cell].left), `cell ${cell} at ${width}`).toBeLessThanOrEqual(1);
      }
      expect(row[1].width, `title at ${width}`).toBeGreaterThanOrEqual(120);
      if (width >= 640) {
        expect(Math.abs(header[2].left - row[2].left), `artist heading at ${width}`).toBeLessThanOrEqual(1);
        expect(row[2].width, `artist width at ${width}`).toBeGreaterThanOrEqual(80);
      }
      await shot(page, `playlist-${width}`);
    }

    // The other screens this change touched, at the three widths staff use.
    await page.getByRole("button", { name: "Play" }).first().focus();
    for (const width of [600, 800, 1280]) {
      await page.setViewportSize({ width, height: 800 });
      await shot(page, `playlist-row-focused-${width}`);
    }
    await page.evaluate(() => {
      history.pushState({}, "", "/settings");
      dispatchEvent(new PopStateEvent("popstate"));
    });
    await page.getByRole("switch", { name: "Advanced Speakers Mode" }).waitFor();
    for (const width of [600, 800, 1280]) {
      await page.setViewportSize({ width, height: 800 });
      await shot(page, `settings-${width}`);
    }
    // The switch's text is its label: a click on it asks as the switch does.
    await page.locator("label", { hasText: "Advanced Speakers Mode" }).click();
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByTestId("progress-bar").focus();
    for (const width of [600, 800, 1280]) {
      await page.setViewportSize({ width, height: 800 });
      await page.getByRole("button", { name: "Music Queue" }).click();
      await page.getByTestId("queue-popover-row").first().waitFor();
      await shot(page, `queue-popover-${width}`);
      await page.keyboard.press("Escape");
    }
    expect(errors).toEqual([]);
  });

  it("two devices go by their users' names: the prompt, the Listening on bar and the device list name them; Listen on this device takes over", async () => {
    const zone = await freshZone("Quiet Room");
    // Dana's page plays the zone; Sam's page joins it. The fake host says Windows: a PC.
    const first = await playing(zone);
    const firstContext = context!;
    context = undefined;
    const { page } = await signedIn({ speed: 1, who: STAFF });
    await page.getByRole("button", { name: zone.name }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText(`${zone.name} is streaming from`).waitFor();
    await expect.poll(() => dialog.getByRole("heading").textContent(), { timeout: 10_000 }).toBe("Dana's PC");
    expect(await page.getByTestId("device-selector-trigger").textContent()).toBe("Listening onDana's PC");
    expect(await page.getByTestId("player-status").getAttribute("data-remote")).toBe("true");
    await shot(page, "inactive-device-prompt");
    await dialog.getByRole("button", { name: "Listen on this device" }).click();
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => page.getByTestId("player-status").getAttribute("data-remote"), { timeout: 10_000 }).toBe("false");
    await shot(page, "took-over");

    // Dana's page now hears the zone from Sam's PC, and lists both devices by name.
    const other = first.page;
    const otherDialog = other.getByRole("dialog");
    await expect.poll(() => otherDialog.getByRole("heading").textContent(), { timeout: 10_000 }).toBe("Sam's PC");
    await otherDialog.getByRole("button", { name: "Continue" }).click();
    await otherDialog.waitFor({ state: "detached" });
    const trigger = other.getByTestId("device-selector-trigger");
    expect(await trigger.textContent()).toBe("Listening onSam's PC");
    await trigger.click();
    const rows = other.getByTestId("device-row");
    await expect.poll(() => rows.allTextContents()).toEqual([
      expect.stringContaining("Dana's PC (This device)"),
      expect.stringContaining("Sam's PC"),
    ]);
    await shot(other, "device-list-names");
    await firstContext.close();
  });
});
