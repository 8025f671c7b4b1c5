// A component mounted in happy-dom for a test, on a fake clock, against a fake core at the bridge.

import { act, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, vi } from "vitest";
import type { FakeCore } from "./fakeCore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Timers = NonNullable<Parameters<typeof vi.useFakeTimers>[0]>["toFake"];

/**
 * Lets the page's pending answers and renders run, then moves the clock on by `ms`. React renders
 * only when an act() ends, so the answers are flushed in an act of their own before time moves.
 */
export async function settle(ms = 0) {
  const flush = () =>
    act(async () => {
      for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(0);
    });
  await flush();
  if (ms) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
    await flush();
  }
}

/**
 * Each test of the calling file starts with these timers faked and nothing stored, and ends with
 * its component unmounted and the document empty, so that no test sees another's page.
 */
export function mountedPerTest(timers: Timers) {
  let root: Root | undefined;

  beforeEach(() => {
    vi.useFakeTimers({ toFake: timers });
    localStorage.clear();
  });

  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    document.body.replaceChildren();
    vi.useRealTimers();
  });

  /** Installs the core, renders `element` and lets its first calls settle for `ms`. */
  return async function mount(core: FakeCore, element: ReactElement, ms = 0) {
    core.install();
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    await act(async () => root!.render(element));
    await settle(ms);
    return core;
  };
}
