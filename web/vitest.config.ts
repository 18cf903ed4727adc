import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// Unit tests: jsdom for the page, node for the SDK and the local service.
export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "sdk/**/*.test.ts", "dev-service/**/*.test.ts"],
    exclude: ["**/node_modules/**", "tests/browser/**"],
    globalSetup: ["dev-service/global-setup.ts"],
    testTimeout: 15_000,
    hookTimeout: 30_000,
  },
});
