import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fakeHostInitScript } from "../../src/testing/page-script";
import { launchChromium, serveStatic, type StaticServer } from "./support";

describe("fake host injected into the built page", () => {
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

  it("answers commands, plays a simulated zone on an accelerated clock and records calls", async () => {
    const page = await browser.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.addInitScript({ content: await fakeHostInitScript({ speed: 50 }) });
    await page.goto(server.url);
    const result = await page.evaluate(async () => {
      const send = async (cmd: string, args: object = {}) =>
        JSON.parse(String(await window.webkit!.messageHandlers!.quorvalune!.postMessage(JSON.stringify({ cmd, args }))));
      const events: string[] = [];
      let ended: () => void = () => undefined;
      const songEnded = new Promise<void>((resolve) => (ended = resolve));
      window.__QUORVALUNE_EVENT__ = (name) => {
        events.push(name);
        if (name === "SONG_ENDED") ended();
      };
      const pair = { zoneId: "z", deviceId: "default-quorvalune-output-device" };
      const speakers = await send("get_speakers");
      await send("init_player", { params: { ...pair, channels: [], isAdvancedMode: false } });
      await send("load", {
        params: { ...pair, songId: "s", songSignedUrl: "https://x/s", songDuration: 3, positionMs: 0, autoplay: true },
      });
      // 3 s of audio at 50 times speed: about 60 ms.
      await songEnded;
      return { speakers: speakers.value.length, events, calls: window.__QV_FAKE_HOST__!.handled.filter((c) => c.args?.params?.zoneId === "z" || c.cmd === "get_speakers").map((c) => c.cmd) };
    });
    expect(result.speakers).toBe(2);
    expect(result.events).toEqual(["PLAY_REQUEST_ID_CHANGED", "LOADING", "PLAYING", "TIME_UPDATE", "SONG_ENDED"]);
    expect(result.calls).toEqual(["get_speakers", "init_player", "load"]);
    expect(errors).toEqual([]);
  });
});
