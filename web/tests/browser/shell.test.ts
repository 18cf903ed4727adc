// The page shell in chromium against the built page, a stand-in host and the
// local music service.
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { control, DEMO, startService, type DevService } from "../../dev-service/test-support";
import { connectFakeHost } from "../../src/testing/browser-context";
import { FakeHost, LINUX_OS } from "../../src/testing/fake-host";
import { launchChromium, OUTPUT_DIR, serveStatic, type StaticServer } from "./support";

const SIGN_IN_ERROR = "We couldn't log you into your account, please check the details you\u2019ve provided and try again.";
const STATE = "state-store.json";

describe("page shell", () => {
  let server: StaticServer;
  let browser: Browser;
  let service: DevService;
  let context: BrowserContext | undefined;
  let errors: string[] = [];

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
    await control(service, "POST", "health", { ok: true });
    await control(service, "POST", "oauth", { errorMessage: null });
  });

  const linuxHost = () => new FakeHost({ os: LINUX_OS });
  const serviceConfig = () => ({ ENDPOINT: service.apiUrl, WEB_APP_URL: "http://web-app.invalid", IMAGE_URL: service.imageUrl });

  async function open(viewport = { width: 1280, height: 800 }, host = linuxHost(), config: Record<string, unknown> = serviceConfig()) {
    const fake = host;
    context = await browser.newContext({ viewport });
    await connectFakeHost(fake, context, config);
    const page = await context.newPage();
    errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    return { page, host: fake };
  }

  /** Runs the page's clock to its next health check and waits for that check's answer. */
  async function nextHealthCheck(page: Page) {
    const answered = page.waitForResponse((response) => response.url().endsWith("/v1/health-check"));
    await page.clock.runFor(10_000);
    await answered;
  }

  /**
   * Lets the page finish what the answers it was sent have started: one turn
   * of its event loop after everything sent to it so far has arrived.
   */
  const settled = (page: Page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));

  const shot = (page: Page, name: string) => page.screenshot({ path: join(OUTPUT_DIR, `${name}.png`) });

  async function signIn(page: Page, email = DEMO.email, password = DEMO.password) {
    await page.getByLabel("Email address").fill(email);
    await page.getByLabel("Password", { exact: true }).fill(password);
    await page.getByRole("button", { name: "Login" }).click();
  }

  async function signedInAtHome(viewport?: { width: number; height: number }) {
    const opened = await open(viewport);
    await opened.page.goto(server.url);
    await signIn(opened.page);
    await opened.page.getByText("Choose the zone you'd like to play music in.").waitFor();
    await opened.page.getByRole("button", { name: "Lobby" }).click();
    await opened.page.getByRole("heading", { name: "Home" }).waitFor();
    return opened;
  }

  it("sends a signed-out user to sign-in and checks the form before sending", async () => {
    const { page, host } = await open();
    const scripts: string[] = [];
    page.on("request", (request) => {
      if (request.resourceType() === "script") scripts.push(new URL(request.url()).pathname);
    });
    await page.goto(server.url + "queue");
    await page.getByRole("button", { name: "Login" }).waitFor();
    expect(new URL(page.url()).pathname).toBe("/sign-in");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("name"))).toBe("email");
    await shot(page, "sign-in-1280");

    await page.getByRole("button", { name: "Login" }).click();
    await page.getByText("Username or email is required").waitFor();
    await page.getByText("Password is required").waitFor();
    await shot(page, "sign-in-required");
    expect(host.file(STATE).has("auth")).toBe(false);
    expect(errors).toEqual([]);
    // Without their settings, the crash-reporting and analytics clients are never loaded.
    expect(scripts).toEqual([expect.stringMatching(/^\/assets\/index-[\w-]+\.js$/)]);
  });

  it("a signed-out start on / goes to sign-in without asking the web API anything or logging an error", async () => {
    const { page } = await open();
    const apiRequests: string[] = [];
    const consoleErrors: string[] = [];
    page.on("request", (request) => {
      if (request.url().startsWith(service.apiUrl) && !request.url().endsWith("/v1/health-check")) apiRequests.push(request.url());
    });
    page.on("console", (message) => {
      if (message.type() === "error") consoleErrors.push(message.text());
    });
    await page.goto(server.url);
    await page.getByRole("button", { name: "Login" }).waitFor();
    expect(new URL(page.url()).pathname).toBe("/sign-in");
    expect(apiRequests).toEqual([]);
    expect(consoleErrors).toEqual([]);
    expect(errors).toEqual([]);
  });

  it("without a system keyring, signs in for this run and says the sign-in will not be remembered; at 600, 800 and 1280 px", async () => {
    const { page, host } = await open({ width: 1280, height: 800 });
    host.keyringAvailable = false;
    await page.goto(server.url);
    await signIn(page);
    await page.getByText("Choose the zone you'd like to play music in.").waitFor();
    await page.getByText("will not be remembered because the system keyring is not available").first().waitFor();
    for (const width of [600, 800, 1280]) {
      await page.setViewportSize({ width, height: 800 });
      await shot(page, `not-remembered-${width}`);
    }
    expect(errors).toEqual([]);
  });

  it("a page without its service address tells staff what is wrong; at 600, 800 and 1280 px", async () => {
    const { page } = await open({ width: 1280, height: 800 }, linuxHost(), { ...serviceConfig(), ENDPOINT: "" });
    await page.goto(server.url);
    await page.getByText("Quorvalune cannot start because it has not been given the address of its music service.").waitFor();
    for (const width of [600, 800, 1280]) {
      await page.setViewportSize({ width, height: 800 });
      await shot(page, `start-failure-${width}`);
    }
  });

  it.each([
    ["a wrong password", DEMO.email],
    ["markup in the e-mail field", '<img src=x onerror="window.__owned=1">'],
  ])("shows the alert for %s, keeps the form filled and stores nothing", async (_case, email) => {
    const { page, host } = await open();
    await page.goto(server.url + "sign-in");
    await signIn(page, email, "not-the-password");
    await page.getByRole("alert").filter({ hasText: SIGN_IN_ERROR }).waitFor();
    expect(await page.getByLabel("Email address").inputValue()).toBe(email);
    expect(await page.evaluate(() => (window as any).__owned)).toBeUndefined();
    expect(await page.getByLabel("Password", { exact: true }).inputValue()).toBe("not-the-password");
    expect(host.file(STATE).has("auth")).toBe(false);
    expect(host.keyring.size).toBe(0);
    await shot(page, "sign-in-wrong-password");
  });

  it("signs in with a password, keeps the tokens out of the store file and stays signed in after a reload", async () => {
    const { page, host } = await open();
    await page.goto(server.url);
    await signIn(page);
    await page.getByText("Choose the zone you'd like to play music in.").waitFor();
    expect(new URL(page.url()).pathname).toBe("/zones/selection");
    for (const zone of ["Lobby", "Spa", "Bar"]) await page.getByRole("button", { name: zone }).waitFor();
    await shot(page, "zone-selection");

    const auth = host.file(STATE).get("auth") as Record<string, unknown>;
    expect(auth).toEqual({ userId: DEMO.userId, accountId: DEMO.accountId, userType: expect.anything() });
    expect(JSON.stringify([...host.file(STATE)])).not.toContain(host.keyring.get(DEMO.userId)!.accessToken);

    await page.reload();
    await page.getByText("Choose the zone you'd like to play music in.").waitFor();
    await page.goto(server.url + "sign-in");
    await page.getByRole("heading", { name: "Home" }).waitFor();
    expect(new URL(page.url()).pathname).toBe("/");
  });

  it("moves tokens left in clear in the store file by an earlier version into the protected storage", async () => {
    const host = linuxHost();
    const answer = await (
      await fetch(`${service.apiUrl}/v1/auth/sign-in`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ usernameOrEmail: DEMO.email, password: DEMO.password }),
      })
    ).json();
    host.file(STATE).set("auth", {
      userId: answer.id,
      accountId: answer.accountId,
      userType: answer.userType,
      accessToken: answer.accessToken,
      refreshToken: answer.refreshToken,
    });
    const { page } = await open(undefined, host, { ENDPOINT: service.apiUrl });
    await page.goto(server.url);
    await page.getByRole("heading", { name: "Home" }).waitFor();
    expect(host.file(STATE).get("auth")).toEqual({ userId: answer.id, accountId: answer.accountId, userType: answer.userType });
    expect(host.keyring.get(answer.id)).toEqual({ accessToken: answer.accessToken, refreshToken: answer.refreshToken });
  });

  it("opens the provider's sign-in in the system browser and signs in from the returned link", async () => {
    const { page, host } = await open();
    await page.goto(server.url + "sign-in");
    await page.getByRole("button", { name: "Sign in with Google" }).click();
    await expect.poll(() => host.callsOf("plugin:opener|open_url").length).toBe(1);
    expect(host.callsOf("plugin:opener|open_url")[0].url).toBe(
      `${service.apiUrl}/v1/auth/oauth2/google?type=signin&target=linux&rudder_fbc=&rudder_anonymous_id=`,
    );
    expect(new URL(page.url()).pathname).toBe("/sign-in");

    // A forged code: nothing is stored and no error shows.
    await expect.poll(() => host.listening("deep-link://new-url")).toBe(true);
    const refused = page.waitForResponse((response) => response.url().includes("app_code=forged"));
    host.emit("deep-link://new-url", ["quorvalune://oauth?app_code=forged"]);
    expect((await refused).ok()).toBe(false);
    await settled(page);
    expect(host.file(STATE).has("auth")).toBe(false);
    expect(await page.getByRole("alert").count()).toBe(0);

    const { appCode } = await control(service, "POST", "app-code", {});
    host.emit("deep-link://new-url", [`quorvalune://oauth?app_code=${appCode}`]);
    await page.getByRole("heading", { name: "Home" }).waitFor();
    expect(host.file(STATE).get("auth")).toMatchObject({ userId: DEMO.userId });
  });

  it("shows a provider's error as text, never as markup", async () => {
    const { page, host } = await open();
    await page.goto(server.url + "sign-in");
    await expect.poll(() => host.listening("deep-link://new-url")).toBe(true);
    const message = '<img src=x onerror="window.__owned=1">Access denied';
    host.emit("deep-link://new-url", [`quorvalune://oauth?errorMessage=${encodeURIComponent(message)}`]);
    await page.getByRole("alert").filter({ hasText: "Access denied" }).waitFor();
    expect(await page.getByRole("alert").textContent()).toBe(message);
    expect(await page.evaluate(() => (window as any).__owned)).toBeUndefined();
    await shot(page, "sign-in-provider-error");
  });

  it("draws the frame expanded and collapsed at 1280x800 and the not-found page inside it", async () => {
    const { page } = await signedInAtHome();
    await page.getByRole("button", { name: "Account", exact: true }).waitFor();
    await shot(page, "frame-1280-expanded");
    expect(await page.getByRole("link", { name: "Home" }).getAttribute("aria-current")).toBe("page");

    await page.getByRole("button", { name: "Account", exact: true }).click();
    await page.getByRole("menuitem", { name: "Settings" }).waitFor();
    await shot(page, "frame-1280-account-menu");
    await page.getByRole("menuitem", { name: "Settings" }).click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    // Only its trigger closes the account menu.
    expect(await page.getByRole("menuitem", { name: "Log out" }).isVisible()).toBe(true);
    await page.getByRole("button", { name: "Account", exact: true }).click();

    await page.getByRole("button", { name: "Collapse sidebar" }).click();
    await page.getByRole("button", { name: "Expand sidebar" }).waitFor();
    expect(await page.getByText("Home", { exact: true }).count()).toBe(0);
    expect(await page.getByAltText("Quorvalune logo").getAttribute("src")).toBe("/assets/m-quorvalune.png");
    await shot(page, "frame-1280-collapsed");

    await page.goto(server.url + "no/such/page");
    await page.getByText("404 | Not Found").waitFor();
    await page.getByTestId("frame").waitFor();
    await shot(page, "not-found");
    await page.getByRole("link", { name: "Go back to home" }).click();
    await page.getByRole("heading", { name: "Home" }).waitFor();
    expect(errors).toEqual([]);
  });

  it("draws the mobile frame at 390x844 with its menu closed and open", async () => {
    const { page } = await signedInAtHome({ width: 390, height: 844 });
    expect(await page.getByRole("button", { name: "Back" }).count()).toBe(0);
    await shot(page, "frame-390");
    await page.getByRole("button", { name: "Open menu" }).click();
    await page.getByRole("button", { name: "Log out" }).waitFor();
    await shot(page, "frame-390-menu");
    await page.getByRole("link", { name: "Zones" }).click();
    await page.getByRole("heading", { name: "Zones" }).waitFor();
    expect(await page.getByRole("button", { name: "Log out" }).count()).toBe(0);
    await page.getByRole("button", { name: "Back" }).waitFor();
  });

  it("signs out: the store file and the protected tokens are emptied and the zone players cleared", async () => {
    const { page, host } = await signedInAtHome();
    expect(host.file(STATE).size).toBeGreaterThan(0);
    const callsBefore = host.calls.length;
    await page.getByRole("button", { name: "Account", exact: true }).click();
    await page.getByRole("menuitem", { name: "Log out" }).click();
    await page.getByRole("button", { name: "Login" }).waitFor();
    expect(new URL(page.url()).pathname).toBe("/sign-in");
    // The zone players are cleared before the store file is emptied.
    const signOut = host.calls.slice(callsBefore).map((call) => call.cmd);
    expect(signOut.indexOf("plugin:store|clear")).toBeGreaterThan(0);
    expect(signOut.slice(0, signOut.indexOf("plugin:store|clear"))).toContain("clear_zone_players");
    expect(host.keyring.size).toBe(0);
    expect(host.callsOf("plugin:store|clear").length).toBeGreaterThan(0);
    // The fresh page records its version again and nothing else.
    expect([...host.file(STATE).keys()].filter((key) => key !== "app-version-store")).toEqual([]);
  });

  it("signs out when the tokens can no longer be refreshed", async () => {
    const { page, host } = await signedInAtHome();
    await control(service, "POST", "expire-access-tokens", { userId: DEMO.userId });
    host.keyring.set(DEMO.userId, { ...host.keyring.get(DEMO.userId)!, refreshToken: "refresh-token-nobody-issued" });
    await page.reload();
    await page.getByRole("button", { name: "Login" }).waitFor();
    expect(new URL(page.url()).pathname).toBe("/sign-in");
    expect(host.file(STATE).has("auth")).toBe(false);
    expect(host.keyring.size).toBe(0);
  });

  it("switches to the downloaded playlists with the offline bar after three failed health checks", async () => {
    const { page } = await signedInAtHome();
    await page.clock.install();
    const first = page.waitForResponse((response) => response.url().endsWith("/v1/health-check"));
    await page.reload();
    await first;
    await page.getByRole("heading", { name: "Home" }).waitFor();
    await control(service, "POST", "health", { ok: false });
    // The first check of this start passed; three more fail.
    for (let round = 0; round < 2; round++) {
      await nextHealthCheck(page);
      expect(await page.getByTestId("desktop-offline-banner").count()).toBe(0);
    }
    await nextHealthCheck(page);
    await page.getByTestId("desktop-offline-banner").waitFor();
    await page.getByRole("heading", { name: "Downloaded" }).waitFor();
    expect(new URL(page.url()).pathname).toBe("/downloaded");
    // Of the navigation entries only "Downloaded" still responds.
    const nav = page.getByRole("navigation", { name: "Main" });
    for (const label of ["Home", "Search", "Favorites", "Music Queue", "Zones"]) {
      expect(await nav.locator('[aria-disabled="true"]', { hasText: label }).count()).toBe(1);
    }
    expect(await nav.getByRole("link", { name: "Downloaded" }).count()).toBe(1);
    await shot(page, "offline-downloaded");

    await control(service, "POST", "health", { ok: true });
    await nextHealthCheck(page);
    await page.getByTestId("desktop-offline-banner").waitFor({ state: "detached" });
    expect(new URL(page.url()).pathname).toBe("/downloaded");
  });

  it("shows sign-in, not a redirect loop, when signed out and offline", async () => {
    const { page } = await open();
    await page.clock.install();
    await control(service, "POST", "health", { ok: false });
    const first = page.waitForResponse((response) => response.url().endsWith("/v1/health-check"));
    await page.goto(server.url);
    await first;
    for (let round = 0; round < 2; round++) await nextHealthCheck(page);
    await page.getByTestId("desktop-offline-banner").waitFor();
    expect(new URL(page.url()).pathname).toBe("/sign-in");
    await page.getByRole("button", { name: "Login" }).waitFor();
    await shot(page, "sign-in-offline");
  });

  it.each([
    ["a newer version", { version: "1.16.0" }, true],
    ["no update", null, false],
    ["a failing check", "fail", false],
  ] as const)("update check with %s", async (_name, update, installs) => {
    const host = linuxHost();
    if (update === "fail") host.fail("plugin:updater|check", "Could not fetch a valid release JSON from the remote");
    else host.update = update;
    const { page } = await open(undefined, host, { ENDPOINT: service.apiUrl });
    await page.goto(server.url);
    await page.getByRole("button", { name: "Login" }).waitFor();
    await expect.poll(() => host.callsOf("plugin:updater|check").length).toBe(1);
    if (installs) {
      await expect.poll(() => host.callsOf("plugin:process|restart").length).toBe(1);
      expect(host.callsOf("plugin:updater|download_and_install").length).toBe(1);
    } else {
      await settled(page);
      expect(host.callsOf("plugin:updater|download_and_install").length).toBe(0);
      expect(host.callsOf("plugin:process|restart").length).toBe(0);
    }
    expect(await page.getByRole("button", { name: "Login" }).isVisible()).toBe(true);
  });
});
