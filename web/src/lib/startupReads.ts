// The page's first questions to the core, asked as soon as its script runs: the answer to the EULA
// status decides the first view and the window's first mode, and the core takes a while to read it
// from the keyring. Asked from React's first effect, it would wait for the whole bundle to be run
// and rendered first.

import * as api from "../api";
import type { EulaStatus, Platform } from "../api";

export interface StartupReads {
  platform: Promise<Platform>;
  eulaStatus: Promise<EulaStatus>;
}

let early: StartupReads | undefined;

function read(): StartupReads {
  return { platform: api.getPlatform(), eulaStatus: api.getEulaStatus() };
}

/** Sends the reads now; the page's start takes them up once it is rendered. */
export function sendStartupReads(): void {
  early = read();
  // Handled by whoever takes them; until then a failure is no unhandled rejection.
  early.platform.catch(() => {});
  early.eulaStatus.catch(() => {});
}

/** The reads sent early, the first time only; otherwise (a later mount) reads sent now. */
export function takeStartupReads(): StartupReads {
  const reads = early ?? read();
  early = undefined;
  return reads;
}
