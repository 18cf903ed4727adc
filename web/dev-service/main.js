#!/usr/bin/env node
// @ts-check
// Starts the local music service and prints its address and the demo sign-in.
//   npm run dev-service -- [--port N] [--host H] [--media-dir DIR] [--address-file FILE] [--allow-origin O] [--quiet]
//   node dev-service/main.js --prepare-media   generates the songs that are missing, then ends
import { writeFile } from "node:fs/promises";
import { parseArgs } from "node:util";
import { DEFAULT_MEDIA_DIR, DEFAULT_SEED_PATH, createDevService, ensureSeedMedia } from "./server.js";
import { readFileSync } from "node:fs";

const { values } = parseArgs({
  options: {
    port: { type: "string", default: process.env.QV_DEV_SERVICE_PORT ?? "0" },
    host: { type: "string", default: "127.0.0.1" },
    "media-dir": { type: "string", default: process.env.QV_DEV_MEDIA_DIR ?? DEFAULT_MEDIA_DIR },
    "address-file": { type: "string" },
    "allow-origin": { type: "string", multiple: true, default: [] },
    quiet: { type: "boolean", default: false },
    "prepare-media": { type: "boolean", default: false },
  },
});

const seed = JSON.parse(readFileSync(DEFAULT_SEED_PATH, "utf8"));
if (values["prepare-media"]) {
  await ensureSeedMedia(seed, values["media-dir"], { log: (line) => console.log(line) });
  process.exit(0);
}
const service = await createDevService({
  host: values.host,
  port: Number(values.port),
  mediaDir: values["media-dir"],
  seed,
  allowedOrigins: values["allow-origin"],
  log: values.quiet ? () => {} : (line) => console.log(line),
});

const demo = seed.users[0];
console.log(`Quorvalune local music service
  web root:        ${service.url}
  web API:         ${service.apiUrl}
  image host:      ${service.imageUrl}
  zone sync:       ${service.url}/connectedzone (Socket.IO, websocket)
  demo sign-in:    ${demo.email} / ${demo.password}`);
if (values["address-file"]) {
  await writeFile(values["address-file"], `${JSON.stringify({ url: service.url, apiUrl: service.apiUrl, imageUrl: service.imageUrl })}\n`);
}

const stop = async () => {
  await service.close();
  process.exit(0);
};
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
