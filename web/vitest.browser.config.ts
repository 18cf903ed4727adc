import { defineConfig } from "vitest/config";

// Browser tests: node drives Debian's chromium against the built page.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
