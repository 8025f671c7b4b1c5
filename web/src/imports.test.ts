// App only wires the page's modules together: nothing imports it back but the entry that mounts it
// and its own test, so that the modules it wires never form a circle through it.

import { expect, it } from "vitest";

const sources = import.meta.glob<string>(["./**/*.{ts,tsx}"], { query: "?raw", import: "default", eager: true });
const MAY_IMPORT_APP = new Set(["./page.tsx", "./App.test.tsx"]);

/** The module a relative import of `from` names, as a path from here without its extension. */
function target(from: string, specifier: string): string {
  const parts = from.split("/").slice(0, -1);
  for (const part of specifier.split("/")) {
    if (part === "..") parts.pop();
    else if (part !== ".") parts.push(part);
  }
  return parts.join("/").replace(/\.tsx?$/, "");
}

function importsOf(source: string): string[] {
  return [...source.matchAll(/(?:\bfrom|\bimport)\s*\(?\s*["'](\.{1,2}\/[^"']*)["']/g)].map((match) => match[1]);
}

it("has no module but the page's entry import App", () => {
  const importers = Object.entries(sources)
    .filter(([file, source]) => !MAY_IMPORT_APP.has(file) && importsOf(source).some((spec) => target(file, spec) === "./App"))
    .map(([file]) => file);
  expect(importers).toEqual([]);
});

it("finds the imports of App in every form", () => {
  const forms = ['import App from "./App";', "import type { AppState } from '../App';", 'export { x } from "../../App.tsx";', 'const v = import("./App");'];
  const files = ["./main.tsx", "./lib/x.ts", "./components/settings/x.tsx", "./y.ts"];
  forms.forEach((form, i) => expect(importsOf(form).map((spec) => target(files[i], spec))).toEqual(["./App"]));
  expect(importsOf('import { a } from "./Application";').map((spec) => target("./x.ts", spec))).toEqual(["./Application"]);
});
