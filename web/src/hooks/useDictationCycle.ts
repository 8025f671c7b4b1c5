// Runs the dictation cycle's steps against the core: the capture, the transcription, the paste, and
// the toast's and the watchdog's timers.

import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "../api";
import type { EngineStatus } from "../api";
import { modelNotReadyText } from "../lib/errorMessages";
import { type CycleEffect, type CycleEvent, type CycleState, INITIAL_CYCLE, step } from "../lib/dictationCycle";
import { failureText } from "../lib/failureText";
import { readMicChoice } from "../lib/micChoice";
import { useRecorder } from "./useRecorder";

export const ERROR_TOAST_MS = 12_000;
/** Watchdog of each of "processing" and "pasting". */
export const PROCESSING_DEADLINE_MS = 240_000;

/**
 * The toast text for a press while no model runs. With nothing under way or failed, the folder is
 * looked at: a model placed there while Quorel runs is loaded now, and missing files are named.
 */
async function modelNotReady(engine: EngineStatus | null): Promise<string> {
  if (engine?.loading || engine?.loadError) return modelNotReadyText(engine);
  let files: api.ModelStatus | null;
  try {
    files = await api.getModelStatus();
  } catch {
    files = null;
  }
  // A read that failed or answered another shape tells nothing about the folder.
  if (!Array.isArray(files?.missing)) return modelNotReadyText(engine);
  // Its course reaches the page through "engine-status-changed"; a refusal leaves the model as it is.
  if (files.missing.length === 0) api.loadModel().catch(() => {});
  return modelNotReadyText(engine, files);
}

export interface DictationCycle {
  cycle: CycleState;
  /** Hands an event to the cycle; what it reads is the state after every event before it. */
  dispatch: (event: CycleEvent) => void;
  /** The engine's last reported state: why the model is not ready (still loading, or its load error). */
  engineStatusChanged: (status: EngineStatus) => void;
}

export function useDictationCycle(processingDeadlineMs: number): DictationCycle {
  const recorder = useRecorder();
  const [cycle, render] = useState<CycleState>(INITIAL_CYCLE);
  // The handlers read this copy. It is written with each step, not after the render that shows it:
  // two triggers that arrive before that render (a press and the capture cap) must not both act on
  // a state the first one has already left.
  const stateRef = useRef<CycleState>(INITIAL_CYCLE);
  const engineStatusRef = useRef<EngineStatus | null>(null);
  const toastTimerRef = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const dispatch = useCallback((event: CycleEvent) => {
    const next = step(stateRef.current, event, Date.now());
    stateRef.current = next.state;
    render(next.state);
    for (const effect of next.effects) run(effect);
  }, []);

  // Reads only what stays the same for the life of the component: the recorder, the refs, `dispatch`.
  function run(effect: CycleEffect): void {
    const stopFailed = (gen: number) => (failure: unknown) =>
      dispatch({ type: "failed", gen, text: failureText(failure, "Transcription failed") });
    switch (effect.type) {
      case "checkModel":
        void modelNotReady(engineStatusRef.current).then((text) => dispatch({ type: "toast", text }));
        return;
      case "startCapture":
        recorder.startRecording(readMicChoice() || undefined).then(
          () => dispatch({ type: "started", gen: effect.gen, start: effect.start }),
          (failure: unknown) => dispatch({ type: "toast", text: failureText(failure, "Failed to start recording") }),
        );
        return;
      case "stopCapture":
        recorder.stopRecording().then(
          (samples) => dispatch({ type: "captured", gen: effect.gen, samples: samples ?? new Float32Array() }),
          stopFailed(effect.gen),
        );
        return;
      case "cancelCapture":
        recorder.cancelRecording().catch(() => {});
        return;
      case "transcribe":
        // The very array stop_capture gave: the samples go back to the core without a copy.
        api.transcribePcm(effect.samples).then(
          (result) => dispatch({ type: "transcribed", gen: effect.gen, result }),
          stopFailed(effect.gen),
        );
        return;
      case "paste":
        api.pasteText(effect.text).then(
          (pasted) => dispatch({ type: "pasted", gen: effect.gen, ok: pasted.success, error: pasted.error }),
          stopFailed(effect.gen),
        );
        return;
      case "armToastTimer":
        clearTimeout(toastTimerRef.current);
        toastTimerRef.current = setTimeout(() => {
          toastTimerRef.current = undefined;
          dispatch({ type: "toastExpired" });
        }, ERROR_TOAST_MS);
        return;
      case "clearToastTimer":
        clearTimeout(toastTimerRef.current);
        toastTimerRef.current = undefined;
        return;
    }
  }

  // Watchdog: "processing" and "pasting" each get the full deadline. Its toast abandons the stop
  // path, so a transcript arriving later is never pasted.
  const phase = cycle.phase;
  useEffect(() => {
    if (phase !== "processing" && phase !== "pasting") return;
    const timer = setTimeout(() => dispatch({ type: "deadline" }), processingDeadlineMs);
    return () => clearTimeout(timer);
  }, [phase, processingDeadlineMs, dispatch]);

  useEffect(() => () => clearTimeout(toastTimerRef.current), []);

  const engineStatusChanged = useCallback(
    (status: EngineStatus) => {
      engineStatusRef.current = status;
      dispatch({ type: "modelLoaded", loaded: status.running });
    },
    [dispatch],
  );

  return { cycle, dispatch, engineStatusChanged };
}
