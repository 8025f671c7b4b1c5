// What the page asks of its window, decided from the dictation and EULA state.

import type { Platform, WindowMode } from "../api";
import type { AppState, EulaState } from "../types";

/** The gate and the settings panel use the large window; a toast the wide one; everything else the pill. */
export function windowModeFor(eulaState: EulaState, showSettings: boolean, appState: AppState): WindowMode {
  if (eulaState === "needed" || showSettings) return "settings";
  if (appState === "error") return "error";
  return "pill";
}

/**
 * A toast lets every click through to what lies beneath it. During the paste the pill does too, so a
 * pointer resting on it intercepts nothing while the keystroke goes out; otherwise the pill takes
 * the mouse so that it can be dragged.
 */
export function clickThroughFor(windowMode: WindowMode, appState: AppState): boolean {
  if (windowMode === "error") return true;
  if (windowMode === "settings") return false;
  return appState === "pasting";
}

/**
 * Whether the window is hidden before the settings panel opens, so that the panel is never drawn
 * at the pill's size before the core resizes the window. Windows and Linux show that frame, so
 * they hide first, and so does a page that does not know its platform yet (null).
 */
export function hidesBeforeSettings(platform: Platform | null): boolean {
  return platform === null || platform === "win32" || platform === "linux";
}
