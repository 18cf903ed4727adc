// The speaker selector and the zone screens in the built page, signed in to
// the local music service, with the fake host's simulated back end.
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { Client } from "../../sdk";
import { DEMO, startService, type DevService } from "../../dev-service/test-support";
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

async function shot(page: Page, name: string) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.effect?.getTiming().iterations === Infinity || a.playState === "finished"),
  );
  await page.screenshot({ path: join(OUTPUT_DIR, `app-${name}.png`) });
}

async function signedIn({ advancedMode = false } = {}) {
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  const config = { ENDPOINT: service.apiUrl, WEB_APP_URL: "http://web-app.invalid", IMAGE_URL: service.imageUrl };
  await page.addInitScript({ content: `window.__QUORVALUNE_CONFIG__ = ${JSON.stringify(config)};` });
  // Signed in ahead: the in-page host keeps nothing across the reload that follows a sign-in.
  const answer = await new Client(service.apiUrl).auth.signIn(DEMO.email, DEMO.password);
  const state: Record<string, unknown> = { auth: { userId: answer.id, accountId: answer.accountId ?? null, userType: answer.userType ?? null } };
  if (advancedMode) state["settings-store"] = { state: { advancedMode: true }, version: 0 };
  const tokens = { [answer.id]: { accessToken: answer.accessToken, refreshToken: answer.refreshToken } };
  await page.addInitScript({ content: await fakeHostInitScript({ speed: 20, files: { "state-store.json": state }, tokens }) });
  await page.goto(server.url + "zones/selection");
  await page.getByText("Choose the zone you'd like to play music in.").waitFor();
  return { page, errors };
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
