import { describe, expect, it, vi } from "vitest";
import * as api from ".";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("makeCleanup", () => {
  it.each([
    ["before the registration resolves", true],
    ["after the registration resolved", false],
  ])("removes the registration exactly once when called %s", async (_, cleanupFirst) => {
    const registration = deferred<() => void>();
    const unlisten = vi.fn();
    const cleanup = api.makeCleanup(registration.promise);

    if (cleanupFirst) cleanup();
    registration.resolve(unlisten);
    await settle();
    if (!cleanupFirst) {
      expect(unlisten).not.toHaveBeenCalled();
      cleanup();
    }
    cleanup();

    expect(unlisten).toHaveBeenCalledOnce();
  });

  it("makes a failed registration a silent no-op", async () => {
    const registration = deferred<() => void>();
    const cleanup = api.makeCleanup(registration.promise);
    registration.reject(new Error("no bridge"));
    await settle();
    expect(() => cleanup()).not.toThrow();
  });
});

// These go through the real transport, with the core's side played by window.__QUOREL__.emit.
describe("subscriptions", () => {
  it("stops a subscription cleaned up in the same tick it was made", async () => {
    const cb = vi.fn();
    const stop = api.onShowSettings(cb);
    stop();
    await settle();
    window.__QUOREL__.emit("show-settings", "null");
    expect(cb).not.toHaveBeenCalled();
  });

  it("counts every delivery until cleaned up", async () => {
    const cb = vi.fn();
    const stop = api.onShowSettings(cb);
    await settle();
    window.__QUOREL__.emit("show-settings", "null");
    window.__QUOREL__.emit("show-settings", "null");
    stop();
    window.__QUOREL__.emit("show-settings", "null");
    expect(cb).toHaveBeenCalledTimes(2);
  });

  it("passes a window move on as x then y", async () => {
    const cb = vi.fn();
    const stop = api.onWindowMoved(cb);
    await settle();
    window.__QUOREL__.emit("quorel://window-moved", '{"y":-20,"x":1930}');
    stop();
    expect(cb).toHaveBeenCalledExactlyOnceWith(1930, -20);
  });
});
