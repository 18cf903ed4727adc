import { readFileSync } from "node:fs";
import { DEFAULT_SEED_PATH, ensureSeedMedia } from "./server.js";

/** Generates the local service's songs once, before test files start services in parallel. */
export default async function setup(): Promise<void> {
  await ensureSeedMedia(JSON.parse(readFileSync(DEFAULT_SEED_PATH, "utf8")));
}
