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

let early: StartupReads | undefined;
let settled: Promise<void> = Promise.resolve();
let firstMode: { mode: WindowMode; placed: Promise<void> } | undefined;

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
 * sends the window's first mode the moment it arrives: the core places the pill's window while the
 * page's script is still being parsed, and the window stays concealed until the page has painted it.
 */
export function sendStartupReads(): void {
  early = read();
  // Handled by whoever takes them; until then a failure is no unhandled rejection.
  early.platform.catch(() => {});
  settled = early.eulaStatus.then(
    (status) => {
      if (!isEulaStatus(status) || !status.accepted) return;
      const mode = windowModeFor("accepted", false, "idle");
      const placed = api.setWindowMode(mode);
      placed.catch(() => {});
      firstMode = { mode, placed };
    },
    () => {},
  );
}

/** Settles once the EULA status sent early has been answered, whichever way. */
export function startupReadsSettled(): Promise<void> {
  return settled;
}

/** The reads sent early, the first time only; otherwise (a later mount) reads sent now. */
export function takeStartupReads(): StartupReads {
  const reads = early ?? read();
  early = undefined;
  return reads;
}

/** Settles once the first mode sent early, if one was, has been answered, whichever way. */
export async function firstModeAnswered(): Promise<void> {
  await settled;
  await firstMode?.placed.catch(() => {});
}

/** The first mode's request, if one went out early for `mode`: taken once, and dropped for any other mode. */
export function takeFirstMode(mode: WindowMode): Promise<void> | undefined {
  const placed = firstMode?.mode === mode ? firstMode.placed : undefined;
  firstMode = undefined;
  return placed;
}
