// The page's own states, shared by the views and the modules that decide them.

/** The page's dictation state (not the core's engine state). */
export type AppState = "idle" | "starting" | "recording" | "processing" | "pasting" | "error";

/**
 * "accepted" is final for the run. "locked": an acceptance is stored behind the keyring's lock, so
 * the page starts as for an accepted licence while the unlock prompt is up; a press then says to
 * unlock the keyring, and the gate follows only if the keyring, once unlocked, holds no acceptance
 * of this text.
 */
export type EulaState = "checking" | "needed" | "locked" | "accepted";
