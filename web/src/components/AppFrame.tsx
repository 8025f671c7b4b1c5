import type { ReactNode } from "react";
import type { AppState } from "../types";
import StatusPill from "./StatusPill";

export interface AppFrameProps {
  /** The dictation's state, told once the page listens to the core while the pill and the shortcut are up. */
  dictation?: { appState: AppState; modelLoaded: boolean };
  /** The settings panel shown in the window of the view before it, which it may not fit. */
  settingsInPlace: boolean;
  children: ReactNode;
}

/** The element around the page's view, with the dictation's state on it; nothing draws from that state. */
export function AppFrame({ dictation, settingsInPlace, children }: AppFrameProps) {
  return (
    <div
      className={settingsInPlace ? "h-full min-h-60 w-full" : "h-full w-full"}
      data-app-state={dictation?.appState}
      data-model-loaded={dictation?.modelLoaded}
    >
      {children}
    </div>
  );
}

/**
 * The page at the start of an accepted licence with the indicator on, as `App` renders it first. The
 * build puts it into index.html and the page's entry shows it before React's script has run; React then
 * takes it over as it stands, so it must be the very markup `App` renders.
 */
export function EarlyPill() {
  return (
    <AppFrame settingsInPlace={false}>
      <StatusPill state="idle" onDragStart={() => {}} />
    </AppFrame>
  );
}
