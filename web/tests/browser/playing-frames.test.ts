// What a playing zone costs the page: on the queue page, with a song
// playing, the bar moves while React commits nothing and the page neither
// lays out nor paints again (the fill moves by one animation of a transform).
// A bar drawn again on a timer fails here.
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { Client } from "../../sdk";
import { control, DEMO, startService, type DevService } from "../../dev-service/test-support";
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
  await context?.close();
  context = undefined;
});

// Counts React's commits: React reports each one to a developer-tools hook
// that is in place before it loads, in production builds too.
const COMMIT_COUNTER = `
window.__qvCommits = 0;
window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
  supportsFiber: true, isDisabled: false, renderers: new Map(),
  inject() { return 1; }, checkDCE() {}, onScheduleFiberRoot() {},
  onCommitFiberRoot() { window.__qvCommits += 1; }, onCommitFiberUnmount() {}, onPostCommitFiberRoot() {},
};`;

/** A fresh zone playing song-011 (45 s) from its start on this device, shown on the queue page. */
async function playingOnQueuePage(): Promise<Page> {
  const client = new Client(service.apiUrl);
  const answer = await client.auth.signIn(DEMO.email, DEMO.password);
  const zone = await client.accounts.createZone(DEMO.accountId, { name: `Frames ${Date.now()}` });
  context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  const config = { ENDPOINT: service.apiUrl, WEB_APP_URL: "http://web-app.invalid", IMAGE_URL: service.imageUrl };
  await page.addInitScript({ content: `window.__QUORVALUNE_CONFIG__ = ${JSON.stringify(config)};${COMMIT_COUNTER}` });
  const state = { auth: { userId: answer.id, accountId: answer.accountId ?? null, userType: answer.userType ?? null } };
  const tokens = { [answer.id]: { accessToken: answer.accessToken, refreshToken: answer.refreshToken } };
  await page.addInitScript({ content: await fakeHostInitScript({ speed: 1, files: { "state-store.json": state }, keyring: tokens }) });
  await page.goto(server.url + "zones/selection");
  await page.getByRole("button", { name: zone.name }).click();
  await page.getByRole("heading", { name: "Home" }).waitFor();
  await expect.poll(async () => (await control(service, "GET", `zones/${zone.id}`)).connectedDeviceIds.length).toBeGreaterThan(0);
  await control(service, "POST", `zones/${zone.id}/send`, { type: "device:activate" });
  const zoneState = {
    version: 0, volume: 0.8, playStatus: 2, playingQueueIndex: 0, positionMs: 0, positionMeasuredAt: 0, repeat: 2, shuffle: 1,
    context: { type: 1, id: "playlist-tones" },
  };
  await expect
    .poll(async () => {
      await control(service, "POST", `zones/${zone.id}/send`, {
        type: "queue:init",
        zoneState,
        queueState: { version: Date.now(), queue: ["song-011", "song-012"].map((id) => ({ id, type: 1 })) },
      });
      return page.getByTestId("song-block").count();
    }, { timeout: 15_000, interval: 1_000 })
    .toBe(1);
  await page.getByRole("link", { name: "Music Queue" }).click();
  await page.getByTestId("queue-row").first().waitFor();
  await page.locator("[data-testid=player-controls] button[aria-label=Pause]").waitFor();
  // Everything else that moves has come to rest (slide-ins, fades).
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.id === "song-progress" || a.playState !== "running" || a.effect?.getTiming().iterations === Infinity),
  );
  return page;
}

const fillWidth = (page: Page) => page.getByTestId("progress-fill").evaluate((el) => el.getBoundingClientRect().width);

describe("a playing zone on the queue page", () => {
  it("moves the bar with no React commit, layout or paint while nothing else changes", async () => {
    const page = await playingOnQueuePage();
    const cdp = await context!.newCDPSession(page);
    await cdp.send("Performance.enable");
    const metrics = async () => {
      const { metrics } = await cdp.send("Performance.getMetrics");
      return Object.fromEntries(metrics.map((m: { name: string; value: number }) => [m.name, m.value]));
    };
    // The count starts on a drawn frame: what was pending before (the last
    // frame of what came to rest) is painted first.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await browser.startTracing(page, { categories: ["devtools.timeline"] });
    const before = await metrics();
    const commits = await page.evaluate(() => (window as any).__qvCommits as number);
    const width = await fillWidth(page);
    const started = await page.evaluate(() => performance.now());

    // The window of the count: until the bar has moved on by a few steps and two seconds have passed.
    await page.waitForFunction(
      ({ width, started }) =>
        document.querySelector("[data-testid=progress-fill]")!.getBoundingClientRect().width > width + 20 &&
        performance.now() - started > 2_000,
      { width, started },
      { timeout: 20_000 },
    );
    const after = await metrics();
    const committed = (await page.evaluate(() => (window as any).__qvCommits as number)) - commits;
    const trace = JSON.parse((await browser.stopTracing()).toString("utf8"));
    const events: { name: string; ts: number }[] = trace.traceEvents ?? trace;
    const paints = events.filter((e) => e.name === "Paint").length;
    const elapsedMs = (await page.evaluate(() => performance.now())) - started;
    await page.screenshot({ path: join(OUTPUT_DIR, "playing-frames-queue.png") });
    console.log(
      `queue page, playing, ${(elapsedMs / 1000).toFixed(1)} s: ${committed} React commits, ${after.LayoutCount - before.LayoutCount} layouts, ` +
        `${after.RecalcStyleCount - before.RecalcStyleCount} style recalculations, ${paints} paints`,
    );

    expect(committed).toBe(0);
    expect(after.LayoutCount - before.LayoutCount).toBe(0);
    expect(paints).toBe(0);
    // Still playing one song, which the one animation carries on.
    expect(await page.locator("[data-testid=player-controls] button[aria-label=Pause]").count()).toBe(1);
    expect(await page.evaluate(() => document.getAnimations().filter((a) => a.id === "song-progress").length)).toBe(1);
  });
});
