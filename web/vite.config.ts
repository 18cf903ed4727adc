import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The page is served from the root of the executable's own URI scheme. Asset
// URLs are absolute so that a reload on a nested route (/zones/selection)
// still finds them.
export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss()],
  build: { outDir: "dist", emptyOutDir: true },
});
