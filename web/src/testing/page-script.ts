// Node side of browser tests: the fake host as a script to run in the page
// before the page's own (playwright's page.addInitScript({content})).
//
//   await page.addInitScript({ content: await fakeHostInitScript({ speed: 20 }) });
//   await page.goto(url);
//   await page.evaluate(() => window.__QV_FAKE_HOST__!.emit("os-media-controls-play", "Play"));
//   const calls = await page.evaluate(() => window.__QV_FAKE_HOST__!.calls);
import { fileURLToPath } from "node:url";
import type { FakeHostOptions } from "./fake-host";

const ENTRY = fileURLToPath(new URL("./in-page.ts", import.meta.url));
let bundle: Promise<string> | undefined;

/** The fake host built once per test run as one self-contained script. */
export function fakeHostBundle(): Promise<string> {
  bundle ??= (async () => {
    const { build } = await import("vite");
    const result = await build({
      configFile: false,
      logLevel: "warn",
      build: {
        write: false,
        minify: false,
        lib: { entry: ENTRY, formats: ["iife"], name: "QuorvaluneFakeHost", fileName: () => "fake-host.js" },
      },
    });
    const outputs = (Array.isArray(result) ? result : [result]) as { output: { type: string; code?: string }[] }[];
    const chunk = outputs.flatMap((r) => r.output).find((o) => o.type === "chunk");
    if (!chunk?.code) throw new Error("the fake host bundle has no code");
    return chunk.code;
  })();
  return bundle;
}

/** The init script: the options (plain JSON: no timers), then the bundle. */
export async function fakeHostInitScript(options: Omit<FakeHostOptions, "timers"> = {}): Promise<string> {
  return `window.__QV_FAKE_HOST_OPTIONS__ = ${JSON.stringify(options)};\n${await fakeHostBundle()}`;
}
