import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser } from "playwright-core";

export const WEB_ROOT = resolve(fileURLToPath(new URL("../..", import.meta.url)));
export const DIST_DIR = join(WEB_ROOT, "dist");
export const OUTPUT_DIR = join(WEB_ROOT, "test-output");

// Debian's chromium; never a downloaded browser.
export const CHROMIUM_PATH = process.env.QV_CHROMIUM ?? "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
  ".woff2": "font/woff2",
  ".ico": "image/x-icon",
};

export interface StaticServer {
  url: string;
  close(): Promise<void>;
}

/**
 * Serves the built page from `root` on 127.0.0.1 at a free port. A path
 * without a file extension that names no file gets index.html, as the
 * program's own scheme answers a route of the page.
 */
export async function serveStatic(root: string = DIST_DIR): Promise<StaticServer> {
  if (!existsSync(join(root, "index.html"))) {
    throw new Error(`${root}/index.html is missing: run \`npm run build\` first`);
  }
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    if (file !== root && !file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    const route = extname(file) === "" ? join(root, "index.html") : undefined;
    for (const candidate of route ? [file, route] : [file]) {
      try {
        const body = await readFile(candidate);
        res.writeHead(200, { "content-type": CONTENT_TYPES[extname(candidate)] ?? "application/octet-stream" });
        res.end(body);
        return;
      } catch {
        // next candidate
      }
    }
    res.writeHead(404).end();
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM_PATH, args: CHROMIUM_ARGS, headless: true });
}
