import { describe, expect, it } from "vitest";
import { engineDotClass, engineForm, engineStatusLabel } from "./engine";

describe("engine section", () => {
  it.each([
    [false, false, "download"],
    [false, true, "status"],
    [true, false, "progress"],
    [true, true, "progress"], // a repair of a present model shows its progress
  ] as const)("downloading %s, model present %s: %s", (downloading, modelDownloaded, form) => {
    expect(engineForm({ downloading, modelDownloaded })).toBe(form);
  });

  it.each([
    [true, false, "Running", "bg-green-400"],
    [true, true, "Running", "bg-green-400"],
    [false, true, "Starting...", "bg-yellow-400"],
    [false, false, "Stopped", "bg-zinc-500"],
  ])("running %s, loading %s: %s", (running, loading, label, dot) => {
    expect(engineStatusLabel(running, loading)).toBe(label);
    expect(engineDotClass(running, loading)).toBe(dot);
  });
});
