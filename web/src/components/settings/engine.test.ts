import { describe, expect, it } from "vitest";
import { engineDotClass, engineForm, engineStatusLabel } from "./engine";

describe("engine section", () => {
  it.each([
    [false, false, true, "download"],
    [false, true, true, "status"],
    [true, false, true, "progress"],
    [true, true, true, "progress"], // a repair of a present model shows its progress
    [false, false, false, "manual"], // no download address: where the files go
    [false, true, false, "status"],
    [true, false, false, "progress"], // a download found running shows it all the same
  ] as const)("downloading %s, model present %s, address %s: %s", (downloading, modelDownloaded, downloadConfigured, form) => {
    expect(engineForm({ downloading, modelDownloaded, downloadConfigured })).toBe(form);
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
