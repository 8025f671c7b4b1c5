// Builds the page once for the browser tests, the same way the program's build does, unless
// QUOREL_WEB_DIST names a build to test instead.

import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { TestProject } from "vitest/node";

declare module "vitest" {
  export interface ProvidedContext {
    distDir: string;
  }
}

export default function setup(project: TestProject) {
  const given = process.env.QUOREL_WEB_DIST;
  if (given) {
    project.provide("distDir", resolve(given));
    return;
  }
  const web = resolve(import.meta.dirname, "..");
  const out = mkdtempSync(join(tmpdir(), "quorel-page-"));
  const vite = join(web, "node_modules", "vite", "bin", "vite.js");
  const build = spawnSync(process.execPath, [vite, "build", "--outDir", out, "--emptyOutDir", "--logLevel", "error"], {
    cwd: web,
    // The test runner's NODE_ENV ("test") would give the page React's development build, whose strict
    // mode runs every effect twice at mount: the program ships the production build.
    env: { ...process.env, NODE_ENV: "production" },
    encoding: "utf8",
    timeout: 120_000,
  });
  if (build.status !== 0) {
    rmSync(out, { recursive: true, force: true });
    throw new Error(`building the page failed (${build.error ?? `exit ${build.status}`}):\n${build.stdout}${build.stderr}`);
  }
  project.provide("distDir", out);
  return () => rmSync(out, { recursive: true, force: true });
}
