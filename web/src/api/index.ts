// The page's one door to the core. Components import this module as a namespace (`import * as api`)
// and never reach the bridge themselves.

import type { Platform } from "./types";
import { invoke, listen, listenWindowMoved, startDragging, type UnlistenFn } from "./transport";

/** Ends a subscription. Returned at once, even while the registration is still in flight. */
export type Unsubscribe = () => void;

/**
 * Turns a pending registration into an unsubscribe that works immediately: a component that mounts
 * and unmounts before the registration completes still gets it removed once it does.
 */
export function makeCleanup(pending: Promise<UnlistenFn>): Unsubscribe {
  let unlisten: UnlistenFn | undefined;
  let cancelled = false;
  pending.then(
    (fn) => {
      if (cancelled) fn();
      else unlisten = fn;
    },
    // A registration that failed has nothing to remove; its callback simply never runs.
    () => {},
  );
  return () => {
    cancelled = true;
    const fn = unlisten;
    unlisten = undefined;
    fn?.();
  };
}

// ---- Commands -----------------------------------------------------------------------------------

export async function quitApp(): Promise<void> {
  await invoke("quit_app");
}

export function getPlatform(): Promise<Platform> {
  return invoke<Platform>("get_platform");
}

export function getVersion(): Promise<string> {
  return invoke<string>("get_version");
}

// ---- Events -------------------------------------------------------------------------------------

export function onShowSettings(cb: () => void): Unsubscribe {
  return makeCleanup(listen("show-settings", () => cb()));
}

// ---- Window operations of the shell -------------------------------------------------------------

export async function startPillDrag(): Promise<void> {
  await startDragging();
}

/** The callback receives the window's new outer position in physical pixels. */
export function onWindowMoved(cb: (x: number, y: number) => void): Unsubscribe {
  return makeCleanup(listenWindowMoved(({ payload }) => cb(payload.x, payload.y)));
}
