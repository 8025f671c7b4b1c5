// The page's first questions to the core, asked as soon as its script runs: the answer to the EULA
// status decides the first view and the window's first mode, and the core takes a while to read it
// from the keyring. Asked from React's first effect, it would wait for the whole bundle to be run
// and rendered first.

import * as api from "../api";
import type { EulaStatus, Platform, WindowMode } from "../api";
import { windowModeFor } from "./windowMode";

export interface StartupReads {
  platform: Promise<Platform>;
  eulaStatus: Promise<EulaStatus>;
}

/** The pill's window, placed by the core for an accepted licence before the page's views ran. */
export interface EarlyPill {
  /** The EULA status: accepted, or stored behind the keyring's lock. */
  status: EulaStatus;
  /** The window's mode the core placed. */
  mode: WindowMode;
  /** The indicator setting: the idle pill is drawn only with it on (on, too, when it could not be read). */
  shown: boolean;
}

let early: StartupReads | undefined;
let settled: Promise<void> = Promise.resolve();
let earlyPill: EarlyPill | undefined;

function read(): StartupReads {
  return { platform: api.getPlatform(), eulaStatus: api.getEulaStatus() };
}

/** Whether the core's answer has the status's shape. */
export function isEulaStatus(status: unknown): status is EulaStatus {
  const candidate = status as Partial<EulaStatus> | null | undefined;
  return typeof candidate?.accepted === "boolean" && typeof candidate.text === "string";
}

/**
 * Sends the reads now; the page's start takes them up once it is rendered. An accepted status also
 * sends, the moment it arrives, the window's first mode and the indicator setting: the core places
 * the pill's window while the page is still to be run, and the window stays concealed until the
 * page has painted it.
 */
export function sendStartupReads(): void {
  const reads = read();
  early = reads;
  earlyPill = undefined;
  // Handled by whoever takes them; until then a failure is no unhandled rejection.
  reads.platform.catch(() => {});
  settled = reads.eulaStatus.then(
    async (status) => {
      // An acceptance behind the keyring's lock starts as the pill too: the unlock prompt is up
      // beside it, and nothing waits for it.
      if (!isEulaStatus(status) || !(status.accepted || status.keyringLocked)) return;
      const mode = windowModeFor("accepted", false, "idle");
      const [placing, showing] = await Promise.allSettled([api.setWindowMode(mode), api.getAlwaysShowOverlay()]);
      // A window the core could not place is left to the page's views, which ask for it again; a
      // page already started has asked for its own.
      if (placing.status === "rejected" || early !== reads) return;
      earlyPill = { status, mode, shown: showing.status === "rejected" || showing.value !== false };
    },
    () => {},
  );
}

/** Settles once the reads sent early, and for an accepted licence the pill's window, have been answered, whichever way. */
export function startupReadsSettled(): Promise<void> {
  return settled;
}

/** The reads sent early, the first time only; otherwise (a later mount) reads sent now. */
export function takeStartupReads(): StartupReads {
  const reads = early ?? read();
  early = undefined;
  earlyPill = undefined;
  return reads;
}

/** The pill's window placed by the early reads, once they have settled, until the page's start has taken them. */
export function earlyPillOf(): EarlyPill | undefined {
  return earlyPill;
}
