import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { createElement } from "react";
import { renderToString } from "react-dom/server";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { EarlyPill } from "./src/components/AppFrame.tsx";

/**
 * Puts the idle pill, rendered from the page's own components, into index.html as a template: the
 * page's entry shows it while React's script is still to be fetched and run, and React takes it over.
 */
function prerenderPill(): Plugin {
  return {
    name: "quorel-prerender-pill",
    transformIndexHtml() {
      const pill = renderToString(createElement(EarlyPill));
      return [{ tag: "template", attrs: { id: "quorel-pill" }, children: pill, injectTo: "body" }];
    },
  };
}

export default defineConfig({
  // The core serves the build at quorel://localhost/, so asset paths are absolute from the root.
  base: "/",
  plugins: [react(), tailwindcss(), prerenderPill()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: true,
    // The icon is its own asset file, never a data: URL inside the script.
    assetsInlineLimit: 0,
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: "unit",
          environment: "happy-dom",
          include: ["src/**/*.test.{ts,tsx}"],
          restoreMocks: true,
          unstubGlobals: true,
        },
      },
      {
        // The built page in Debian's Chromium.
        test: {
          name: "browser",
          environment: "node",
          include: ["e2e/**/*.test.ts"],
          globalSetup: ["e2e/globalSetup.ts"],
          testTimeout: 30_000,
          hookTimeout: 180_000,
        },
      },
    ],
  },
});
