// The dictation cycle as data: a press starts a recording, the next one stops it, and the samples are
// transcribed and pasted. `step` decides the next state and the work to do; the page runs that work
// and reports its outcome back as an event.

import type { TranscribeResult } from "../api/types";
import type { AppState } from "../types";
import { CAPTURE_CAP_HINT_KEY, HOTKEY_HOLD_HINT_KEY, QUICK_TAP_HINT_KEY } from "./errorMessages";

// A stop this soon after the start that brought nothing back was a double tap, not a silent microphone.
export const QUICK_STOP_MS = 600;

export interface CycleState {
  phase: AppState;
  /** The toast's text while `phase` is "error". */
  errorMsg: string;
  /**
   * A press that came while the last recording was still being transcribed or pasted: the next
   * recording starts once that paste has been answered.
   */
  queued: boolean;
  modelLoaded: boolean;
  /** Bumped by every toast: an outcome of the stop path from an earlier generation has been abandoned. */
  gen: number;
  /** Bumped by every start, so that a start superseded by a cancel and a new start stays quiet. */
  start: number;
  /** When the press that started the current recording came. */
  startedAt: number;
  /** Whether the stop came so soon after the start that an empty result was a double tap. */
  quickStop: boolean;
  /** The capture cap ended this recording: its hint follows the paste. */
  capHint: boolean;
  /** The shortcut was held: its hint follows the next paste. */
  holdHint: boolean;
}

export const INITIAL_CYCLE: CycleState = {
  phase: "idle",
  errorMsg: "",
  queued: false,
  modelLoaded: false,
  gen: 0,
  start: 0,
  startedAt: 0,
  quickStop: false,
  capHint: false,
  holdHint: false,
};

export type CycleEvent =
  /** The shortcut's toggle. */
  | { type: "press" }
  /** The shortcut is being held. */
  | { type: "longPress" }
  /** The core ended the capture at its length cap. */
  | { type: "capReached" }
  | { type: "cancel" }
  | { type: "modelLoaded"; loaded: boolean }
  | { type: "started"; gen: number; start: number }
  | { type: "captured"; gen: number; samples: Float32Array }
  | { type: "transcribed"; gen: number; result: TranscribeResult }
  | { type: "pasted"; gen: number; ok: boolean; error?: string | null }
  /** The stop path failed: the text says how. */
  | { type: "failed"; gen: number; text: string }
  /** A failure to show now, whatever the cycle is doing. */
  | { type: "toast"; text: string }
  /** A text to show only if the cycle is idle (a notice, a hint). */
  | { type: "notice"; text: string }
  | { type: "toastExpired" }
  /** The watchdog of "processing" and "pasting". */
  | { type: "deadline" };

export type CycleEffect =
  /** No model runs: find out why, and toast it. */
  | { type: "checkModel" }
  | { type: "startCapture"; gen: number; start: number }
  | { type: "stopCapture"; gen: number }
  | { type: "cancelCapture" }
  | { type: "transcribe"; gen: number; samples: Float32Array }
  | { type: "paste"; gen: number; text: string }
  /** (Re)starts the toast's timer, which ends in "toastExpired". */
  | { type: "armToastTimer" }
  | { type: "clearToastTimer" };

export interface Step {
  state: CycleState;
  effects: CycleEffect[];
}

/** The one way a toast is shown. */
function toast(state: CycleState, text: string): Step {
  return {
    state: {
      ...state,
      phase: "error",
      errorMsg: text,
      // A failure of the cycle before must be seen before anything is recorded after it: the press
      // that dismisses the toast starts the next recording.
      queued: false,
      gen: state.gen + 1,
      // A real toast drops a queued cap hint; a queued hold hint survives until the next paste.
      capHint: text === CAPTURE_CAP_HINT_KEY && state.capHint,
    },
    effects: [{ type: "armToastTimer" }],
  };
}

function begin(state: CycleState, now: number): Step {
  if (!state.modelLoaded) return { state, effects: [{ type: "checkModel" }] };
  const start = state.start + 1;
  return {
    state: { ...state, phase: "starting", start, startedAt: now },
    effects: [{ type: "startCapture", gen: state.gen, start }],
  };
}

function toggle(state: CycleState, now: number): Step {
  switch (state.phase) {
    case "error": {
      // The press that dismisses a toast also starts the next recording.
      const next = begin({ ...state, phase: "idle", errorMsg: "" }, now);
      return { state: next.state, effects: [{ type: "clearToastTimer" }, ...next.effects] };
    }
    case "idle":
      return begin(state, now);
    case "starting":
    case "recording":
      return {
        state: { ...state, phase: "processing", quickStop: now - state.startedAt < QUICK_STOP_MS },
        effects: [{ type: "stopCapture", gen: state.gen }],
      };
    default:
      // While the last recording is transcribed and pasted, a press asks for the next one, and a
      // second press takes that back, as it would stop a recording begun at once: every press keeps
      // the toggle's count, so the press meant to stop a recording never starts one.
      return { state: { ...state, queued: !state.queued }, effects: [] };
  }
}

const capturing = (state: CycleState) => state.phase === "starting" || state.phase === "recording";

/** Nothing came back: after a double tap that is no fault of the microphone, and the toast says so. */
const nothingRecorded = (state: CycleState, text: string) => toast(state, state.quickStop ? QUICK_TAP_HINT_KEY : text);

function afterPaste(state: CycleState, now: number): Step {
  if (state.queued) {
    // The next recording was asked for while this one was pasted: it starts now, before any hint.
    // The cap hint belonged to this recording alone; the hold hint waits for the next paste.
    return begin({ ...state, queued: false, capHint: false }, now);
  }
  const idle: CycleState = { ...state, phase: "idle" };
  if (state.capHint) return toast({ ...idle, capHint: false, holdHint: false }, CAPTURE_CAP_HINT_KEY);
  if (state.holdHint) return toast({ ...idle, holdHint: false }, HOTKEY_HOLD_HINT_KEY);
  return { state: idle, effects: [] };
}

/** The cycle's next state after `event`, which came at `now`, and the work that follows from it. */
export function step(state: CycleState, event: CycleEvent, now: number): Step {
  const same: Step = { state, effects: [] };
  // Outcomes of a stop path that a toast has since abandoned: a transcript arriving after the
  // watchdog is never pasted.
  if ("gen" in event && event.gen !== state.gen) return same;
  switch (event.type) {
    case "press":
      return toggle(state, now);
    case "longPress":
      // Held while speaking, as a new user first tries: letting go ends the recording, so the
      // release is answered at once, and the hint follows the paste.
      state = { ...state, holdHint: true };
      return capturing(state) ? toggle(state, now) : { state, effects: [] };
    case "capReached":
      if (!capturing(state)) return same;
      return toggle({ ...state, capHint: true }, now);
    case "cancel":
      if (!capturing(state)) return same;
      return { state: { ...state, phase: "idle", capHint: false, holdHint: false }, effects: [{ type: "cancelCapture" }] };
    case "modelLoaded":
      return { state: { ...state, modelLoaded: event.loaded }, effects: [] };
    case "started":
      // A press while starting has already begun the stop path, and a cancel has gone back to idle:
      // "recording" now would hide "processing" and leave it without its watchdog.
      if (state.phase !== "starting" || event.start !== state.start) return same;
      return { state: { ...state, phase: "recording" }, effects: [] };
    case "captured":
      if (event.samples.length === 0) return nothingRecorded(state, "No audio captured");
      return { state, effects: [{ type: "transcribe", gen: state.gen, samples: event.samples }] };
    case "transcribed": {
      const { success, text, message, error } = event.result;
      if (!success || !text) return nothingRecorded(state, message || error || "No speech detected");
      return { state: { ...state, phase: "pasting" }, effects: [{ type: "paste", gen: state.gen, text }] };
    }
    case "pasted":
      return event.ok ? afterPaste(state, now) : toast(state, event.error || "Paste failed");
    case "failed":
    case "toast":
      return toast(state, event.text);
    case "notice":
      return state.phase === "idle" ? toast(state, event.text) : same;
    case "toastExpired":
      if (state.phase !== "error") return same;
      return { state: { ...state, phase: "idle", errorMsg: "" }, effects: [] };
    case "deadline":
      return state.phase === "processing" || state.phase === "pasting" ? toast(state, "transcription timed out") : same;
  }
}
