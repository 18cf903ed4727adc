import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The page is served from the executable's own URI scheme, so every asset URL
// is relative.
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: { outDir: "dist", emptyOutDir: true },
});
