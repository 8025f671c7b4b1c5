import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

/**
 * Has index.html ask for the page's main script (`src/page.tsx`, which the small entry imports once it
 * has sent the first reads) beside the entry, rather than only once the entry has run.
 */
function preloadPage(): Plugin {
  return {
    name: "quorel-preload-page",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, context) {
        const page = Object.values(context.bundle ?? {}).find(
          (output) => output.type === "chunk" && output.facadeModuleId?.endsWith("/src/page.tsx"),
        );
        if (!page) throw new Error("the build has no chunk of src/page.tsx to preload");
        return [{ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: `/${page.fileName}` }, injectTo: "head" }];
      },
    },
  };
}

export default defineConfig({
  // The core serves the build at quorel://localhost/, so asset paths are absolute from the root.
  base: "/",
  plugins: [react(), tailwindcss(), preloadPage()],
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
