import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium, OUTPUT_DIR, serveStatic, type StaticServer } from "./support";

describe("built page in chromium", () => {
  let server: StaticServer;
  let browser: Browser;

  beforeAll(async () => {
    server = await serveStatic();
    browser = await launchChromium();
  });

  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  it("opens on the sign-in screen outside the host, without page errors, and saves a screenshot", async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    page.on("console", (m) => {
      // Without a host the store file cannot be opened and the endpoint is unset; both are reported.
      if (m.type() === "error" && !/Could not open state-store.json|health|Failed to fetch|Could not read the application version|Could not listen|Failed to load resource/.test(m.text())) errors.push(m.text());
    });

    // A page built without settings gets its endpoint from the host; here an unreachable one.
    await page.addInitScript(() => {
      (window as any).__QUORVALUNE_CONFIG__ = { ENDPOINT: "http://127.0.0.1:9/api" };
    });
    await page.goto(server.url);
    await page.getByRole("button", { name: "Login" }).waitFor();
    expect(new URL(page.url()).pathname).toBe("/sign-in");
    expect(await page.title()).toBe("Quorvalune");

    await mkdir(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: join(OUTPUT_DIR, "home.png"), fullPage: true });
    expect(errors).toEqual([]);
  });
});
