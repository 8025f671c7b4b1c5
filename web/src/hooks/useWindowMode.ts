// The page's window: the mode it asks the core for, the view it shows while the core places the
// window, and when it reveals it, lets clicks through, hides it, and saves where the pill was dragged.

import { type ReactNode, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import * as api from "../api";
import type { Platform } from "../api";
import { afterPaint } from "../lib/frames";
import { clickThroughFor, hidesBeforeSettings, windowModeFor } from "../lib/windowMode";
import type { AppState, EulaState } from "../types";

const PILL_SAVE_DEBOUNCE_MS = 400;
const IDLE_HIDE_MS = 50;
// WebKitGTK gives a hidden page no animation frames, and the window is hidden exactly when a mode
// must go out (after the acceptance, before the settings open): a timer stands in for the frame.
const FRAME_FALLBACK_MS = 50;

type Timer = ReturnType<typeof setTimeout>;

/** Runs `callback` in the next animation frame, or after FRAME_FALLBACK_MS if no frame comes; answers a cancel. */
function nextFrame(callback: () => void): () => void {
  let pending = true;
  const run = () => {
    if (!pending) return;
    cancel();
    callback();
  };
  const frame = requestAnimationFrame(run);
  const timer = setTimeout(run, FRAME_FALLBACK_MS);
  function cancel() {
    pending = false;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  }
  return cancel;
}

export interface WindowInputs {
  /** The mode the page's entry had the core place before React ran, if it did. */
  earlyMode: api.WindowMode | undefined;
  eulaState: EulaState;
  showSettings: boolean;
  appState: AppState;
  /** Whether the page sends modes at all: once the EULA status is known, or its read has failed. */
  drivesWindow: boolean;
  /** Whether the pill and the shortcut are up. */
  dictates: boolean;
  alwaysShowOverlay: boolean;
}

export interface PageWindow {
  windowMode: api.WindowMode;
  /** Whether the core has placed the window for `windowMode`: only then is its view shown. */
  inPlace: boolean;
  /** Whether any mode has been placed yet. */
  placed: boolean;
  /**
   * Hides the window before the settings open where the platform would show the panel at the
   * pill's size first; false if the hide failed and the panel must not open.
   */
  hideBeforeSettings: () => Promise<boolean>;
  /** A drag of the pill begins: where it comes to rest is saved. */
  startPillDrag: () => void;
  /** The platform, once the core has said it. */
  platformKnown: (platform: Platform) => void;
}

export function useWindowMode({
  earlyMode,
  eulaState,
  showSettings,
  appState,
  drivesWindow,
  dictates,
  alwaysShowOverlay,
}: WindowInputs): PageWindow {
  const [early] = useState(() => earlyMode);
  const platformRef = useRef<Platform | null>(null);
  const windowModeRef = useRef<api.WindowMode>("pill");
  // The mode the core has confirmed for the shown window; null while a request is under way, after a
  // failed one, and once the page has hidden the window itself.
  const confirmedModeRef = useRef<api.WindowMode | null>(early ?? null);
  const modeRequestRef = useRef(0);
  const modeSentRef = useRef(early !== undefined);
  const pillDragInProgressRef = useRef(false);
  const pillSaveTimerRef = useRef<Timer | undefined>(undefined);
  // Counts the page's own hides before the settings open; each asks for the mode to be sent again.
  const [settingsHides, setSettingsHides] = useState(0);
  // The mode the core last placed the window in (at start, the pill; none while a switch is under
  // way), and the page's size: a view is shown only in its own window, never squeezed into the one
  // before it.
  const [placedMode, setPlacedMode] = useState<api.WindowMode | null>("pill");
  // Counts the core's answers to mode switches: each placement leaves the window concealed until
  // the page has painted it.
  const [placements, setPlacements] = useState(early ? 1 : 0);
  const [viewport, setViewport] = useState(() => ({ width: window.innerWidth, height: window.innerHeight }));
  // Counts the times the window was shown again after being hidden.
  const [shownAgain, setShownAgain] = useState(0);

  const windowMode = windowModeFor(eulaState, showSettings, appState);

  useEffect(() => {
    windowModeRef.current = windowMode;
  }, [windowMode]);

  // A mode switch hides and shows the window, which can take the focus from the paste target: only
  // a real change goes out, in the next frame, and only the latest one. A whole dictation sends none.
  // A mode is skipped only once the core has confirmed it: a request still under way or a hide
  // since may have left the window in another state. The first mode has no earlier one to give way
  // to, and the window waits for it: it goes out with the render that decided it (for the pill of an
  // accepted licence, the page's entry sent it with the licence status, before React ran).
  useEffect(() => {
    if (!drivesWindow) return;
    const send = () => {
      if (confirmedModeRef.current === windowMode) return;
      const first = !modeSentRef.current;
      modeSentRef.current = true;
      const request = ++modeRequestRef.current;
      confirmedModeRef.current = null;
      // The core conceals the window and changes it: until it answers no view is in place there.
      setPlacedMode(null);
      api.setWindowMode(windowMode).then(
        () => {
          if (modeRequestRef.current !== request) return;
          confirmedModeRef.current = windowMode;
          setPlacedMode(windowMode);
          setPlacements((count) => count + 1);
          // A user-timing mark: start-up to the placed window can be measured, and waited for, from outside.
          if (first) performance.mark("quorel:first-window-mode");
        },
        // The window stays as it is: the view shows in it all the same.
        () => {
          if (modeRequestRef.current !== request) return;
          setPlacedMode(windowMode);
          setPlacements((count) => count + 1);
        },
      );
    };
    if (!modeSentRef.current) return send();
    return nextFrame(send);
  }, [drivesWindow, windowMode, settingsHides]);

  // The core answers a mode switch once the window has its new size, but the page may learn of that
  // size a moment later.
  useEffect(() => {
    const follow = () => setViewport({ width: window.innerWidth, height: window.innerHeight });
    window.addEventListener("resize", follow);
    const shown = () => {
      if (document.visibilityState === "visible") setShownAgain((count) => count + 1);
    };
    document.addEventListener("visibilitychange", shown);
    return () => {
      window.removeEventListener("resize", follow);
      document.removeEventListener("visibilitychange", shown);
    };
  }, []);

  // Sent at every change, also when the value stays the same.
  useEffect(() => {
    if (!drivesWindow) return;
    api.setIgnoreMouse(clickThroughFor(windowMode, appState)).catch(() => {});
  }, [drivesWindow, eulaState, windowMode, appState]);

  // With the indicator off, the window goes away shortly after every return to idle.
  useEffect(() => {
    if (!dictates || appState !== "idle" || showSettings || alwaysShowOverlay) return;
    const timer = setTimeout(() => {
      api.hideWindow().catch(() => {});
    }, IDLE_HIDE_MS);
    return () => clearTimeout(timer);
  }, [dictates, appState, showSettings, alwaysShowOverlay]);

  // Only where a drag of the pill came to rest is saved; the core's own moves are not.
  useEffect(() => {
    if (!dictates) return;
    return api.onWindowMoved((x, y) => {
      if (!pillDragInProgressRef.current || windowModeRef.current !== "pill") return;
      clearTimeout(pillSaveTimerRef.current);
      pillSaveTimerRef.current = setTimeout(() => {
        pillSaveTimerRef.current = undefined;
        pillDragInProgressRef.current = false;
        api.savePillPosition(Math.round(x), Math.round(y)).catch(() => {});
      }, PILL_SAVE_DEBOUNCE_MS);
    });
  }, [dictates]);

  useEffect(() => () => clearTimeout(pillSaveTimerRef.current), []);

  const inPlace = placedMode === windowMode;

  // Once the view in place has been painted, at the window's size, the core may show the window it
  // concealed for the switch: the first picture anyone sees of a mode is then that mode, never the
  // last picture of the one before, nor, without a compositor, black. Sent again for every new size
  // and every return from hiding, so whichever frame matches the window's size reveals it.
  useEffect(() => {
    if (!inPlace || placements === 0) return;
    return afterPaint(() => {
      api.revealWindow(window.innerWidth, window.innerHeight).catch(() => {});
    });
  }, [inPlace, placements, viewport, shownAgain]);

  const hideBeforeSettings = useCallback(async () => {
    if (!hidesBeforeSettings(platformRef.current)) return true;
    // Hidden, the window is in no mode the page can count on: the next request must go out.
    confirmedModeRef.current = null;
    modeRequestRef.current += 1;
    try {
      await api.hideWindow();
    } catch {
      return false;
    }
    setSettingsHides((count) => count + 1);
    return true;
  }, []);

  const startPillDrag = useCallback(() => {
    pillDragInProgressRef.current = true;
    api.startPillDrag().catch(() => {});
  }, []);

  const platformKnown = useCallback((platform: Platform) => {
    platformRef.current = platform;
  }, []);

  return { windowMode, inPlace, placed: placements > 0, hideBeforeSettings, startPillDrag, platformKnown };
}

/**
 * A view is shown once the core has placed its window: until then the page goes on showing the
 * view last shown in place (the first render is, in the start-up pill's window), so the window the
 * core has not concealed yet still shows that view, never an empty frame (black without a
 * compositor). Placed, the view shows in whatever size the window has: the core keeps the window
 * concealed until a frame of that size is painted, and a window that could not get its size (a
 * small screen, a large text scale, a tiling window manager) still shows the view, not nothing.
 */
export function useViewInPlace(inPlace: boolean, view: ReactNode): ReactNode {
  const placedViewRef = useRef<{ view: ReactNode } | null>(null);
  useLayoutEffect(() => {
    if (inPlace) placedViewRef.current = { view };
  });
  const held = inPlace ? null : placedViewRef.current;
  return held ? held.view : view;
}
