import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "./api";
import type { EngineStatus, Platform } from "./api";
import ErrorToast from "./components/ErrorToast";
import EulaGate from "./components/EulaGate";
import Settings from "./components/Settings";
import StatusPill from "./components/StatusPill";
import { useRecorder } from "./hooks/useRecorder";
import { CAPTURE_CAP_HINT_KEY, HOTKEY_HOLD_HINT_KEY, modelNotReadyText } from "./lib/errorMessages";
import { failureText } from "./lib/failureText";
import { readMicChoice } from "./lib/micChoice";
import { clickThroughFor, hidesBeforeSettings, windowModeFor } from "./lib/windowMode";

/** The page's dictation state (not the core's engine state). */
export type AppState = "idle" | "starting" | "recording" | "processing" | "pasting" | "error";

/** "accepted" is final for the run. */
export type EulaState = "checking" | "needed" | "accepted";

export const ERROR_TOAST_MS = 12_000;
/** Watchdog of each of "processing" and "pasting". */
export const PROCESSING_DEADLINE_MS = 240_000;
const PILL_SAVE_DEBOUNCE_MS = 400;
const IDLE_HIDE_MS = 50;
// WebKitGTK gives a hidden page no animation frames, and the window is hidden exactly when a mode
// must go out (after the acceptance, before the settings open): a timer stands in for the frame.
const FRAME_FALLBACK_MS = 50;
const EULA_RETRY_FIRST_MS = 1_000;
const EULA_RETRY_MAX_MS = 30_000;

export interface AppProps {
  processingDeadlineMs?: number;
}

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

export default function App({ processingDeadlineMs = PROCESSING_DEADLINE_MS }: AppProps) {
  const recorder = useRecorder();

  const [appState, renderAppState] = useState<AppState>("idle");
  const [showSettings, renderShowSettings] = useState(false);
  const [errorMsg, setErrorMsg] = useState("");
  const [alwaysShowOverlay, setAlwaysShowOverlay] = useState(true);
  const [modelLoaded, renderModelLoaded] = useState(false);
  const [eulaState, setEulaState] = useState<EulaState>("checking");
  const [eulaText, setEulaText] = useState("");
  const [eulaStorageError, setEulaStorageError] = useState("");
  // Set by the first failed read of the EULA status; from then on the page drives its window so that
  // the failure toasts are shown in the toast's own window.
  const [statusReadFailed, setStatusReadFailed] = useState(false);
  // Counts the page's own hides before the settings open; each asks for the mode to be sent again.
  const [settingsHides, setSettingsHides] = useState(0);

  // The handlers read these copies. They are written together with the state, not after the render
  // that shows it: two triggers that arrive before that render (a press and the capture cap) must
  // not both act on a state the first one has already left.
  const appStateRef = useRef<AppState>("idle");
  const modelLoadedRef = useRef(false);
  // The engine's last reported state: why the model is not ready (still loading, or its load error).
  const engineStatusRef = useRef<EngineStatus | null>(null);
  const showSettingsRef = useRef(false);
  const errorTimerRef = useRef<Timer | undefined>(undefined);
  const pendingLongPressHintRef = useRef(false);
  const pendingCapHintRef = useRef(false);
  // Bumped by every toast: a stop path that finds it changed has been abandoned.
  const cycleGenRef = useRef(0);
  // Bumped by every start path, so that a start superseded by a cancel and a new start stays quiet.
  const startSeqRef = useRef(0);
  const platformRef = useRef<Platform | null>(null);
  const windowModeRef = useRef<api.WindowMode>("pill");
  // The mode the core has confirmed for the shown window; null while a request is under way, after a
  // failed one, and once the page has hidden the window itself.
  const confirmedModeRef = useRef<api.WindowMode | null>(null);
  const modeRequestRef = useRef(0);
  const modeSentRef = useRef(false);
  const pillDragInProgressRef = useRef(false);
  const pillSaveTimerRef = useRef<Timer | undefined>(undefined);

  const setAppState = useCallback((next: AppState) => {
    appStateRef.current = next;
    renderAppState(next);
  }, []);

  const setModelLoaded = useCallback((next: boolean) => {
    modelLoadedRef.current = next;
    renderModelLoaded(next);
  }, []);

  const setShowSettings = useCallback((next: boolean) => {
    showSettingsRef.current = next;
    renderShowSettings(next);
  }, []);

  const clearErrorTimer = useCallback(() => {
    if (errorTimerRef.current !== undefined) clearTimeout(errorTimerRef.current);
    errorTimerRef.current = undefined;
  }, []);

  /** The one way a toast is shown. */
  const showErrorAndReset = useCallback(
    (message: string) => {
      // A real toast drops a queued cap hint; a queued hold hint survives until the next paste.
      if (message !== CAPTURE_CAP_HINT_KEY) pendingCapHintRef.current = false;
      cycleGenRef.current += 1;
      setErrorMsg(message);
      setAppState("error");
      clearErrorTimer();
      errorTimerRef.current = setTimeout(() => {
        errorTimerRef.current = undefined;
        setAppState("idle");
        setErrorMsg("");
      }, ERROR_TOAST_MS);
    },
    [clearErrorTimer, setAppState],
  );

  const startPath = useCallback(async () => {
    if (!modelLoadedRef.current) {
      showErrorAndReset(modelNotReadyText(engineStatusRef.current));
      return;
    }
    const gen = cycleGenRef.current;
    const start = ++startSeqRef.current;
    setAppState("starting");
    try {
      await recorder.startRecording(readMicChoice() || undefined);
    } catch (failure) {
      showErrorAndReset(failureText(failure, "Failed to start recording"));
      return;
    }
    // A press while starting has already begun the stop path, and a cancel has gone back to idle:
    // "recording" now would hide "processing" and leave it without its watchdog.
    if (appStateRef.current === "starting" && cycleGenRef.current === gen && startSeqRef.current === start) {
      setAppState("recording");
    }
  }, [recorder, setAppState, showErrorAndReset]);

  const stopPath = useCallback(async () => {
    const gen = cycleGenRef.current;
    const abandoned = () => cycleGenRef.current !== gen;
    setAppState("processing");
    try {
      const samples = await recorder.stopRecording();
      if (abandoned()) return;
      if (!samples || samples.length === 0) {
        showErrorAndReset("No audio captured");
        return;
      }
      // The very array stop_capture gave: the samples go back to the core without a copy.
      const result = await api.transcribePcm(samples);
      if (abandoned()) return;
      if (!result.success || !result.text) {
        showErrorAndReset(result.message || result.error || "No speech detected");
        return;
      }
      setAppState("pasting");
      const pasted = await api.pasteText(result.text);
      if (abandoned()) return;
      if (!pasted.success) {
        showErrorAndReset(pasted.error || "Paste failed");
        return;
      }
      // Both state writes land in one render, so a hint replaces the pill without an idle frame.
      setAppState("idle");
      if (pendingCapHintRef.current) {
        pendingCapHintRef.current = false;
        pendingLongPressHintRef.current = false;
        showErrorAndReset(CAPTURE_CAP_HINT_KEY);
      } else if (pendingLongPressHintRef.current) {
        pendingLongPressHintRef.current = false;
        showErrorAndReset(HOTKEY_HOLD_HINT_KEY);
      }
    } catch (failure) {
      if (abandoned()) return;
      showErrorAndReset(failureText(failure, "Transcription failed"));
    }
  }, [recorder, setAppState, showErrorAndReset]);

  /** The shortcut's toggle, also the stop path of the capture cap. */
  const handleToggleRecording = useCallback(async () => {
    let state = appStateRef.current;
    if (state === "error") {
      // The press that dismisses a toast also starts the next recording.
      clearErrorTimer();
      setErrorMsg("");
      setAppState("idle");
      state = "idle";
    }
    if (state === "idle") await startPath();
    else if (state === "starting" || state === "recording") await stopPath();
  }, [clearErrorTimer, setAppState, startPath, stopPath]);

  const handleShowSettings = useCallback(async () => {
    if (!showSettingsRef.current && hidesBeforeSettings(platformRef.current)) {
      // Hidden, the window is in no mode the page can count on: the next request must go out.
      confirmedModeRef.current = null;
      modeRequestRef.current += 1;
      try {
        await api.hideWindow();
      } catch {
        return;
      }
      setSettingsHides((count) => count + 1);
    }
    setShowSettings(!showSettingsRef.current);
  }, [setShowSettings]);

  const handleCloseSettings = useCallback(async () => {
    try {
      setAlwaysShowOverlay(await api.getAlwaysShowOverlay());
    } catch {
      return;
    }
    setShowSettings(false);
  }, [setShowSettings]);

  const handlePillDragStart = useCallback(() => {
    pillDragInProgressRef.current = true;
    api.startPillDrag().catch(() => {});
  }, []);

  // Start-up: the platform, and the EULA status, read until it answers. Nothing is subscribed and
  // nothing is asked of the window before that answer.
  useEffect(() => {
    let live = true;
    let retry: Timer | undefined;
    let delay = EULA_RETRY_FIRST_MS;
    api.getPlatform().then(
      (platform) => {
        if (live) platformRef.current = platform;
      },
      () => {},
    );
    const readStatus = async () => {
      try {
        const status = await api.getEulaStatus();
        if (!live) return;
        if (typeof status?.accepted !== "boolean" || typeof status.text !== "string") {
          throw new Error(`unexpected EULA status from the core: ${JSON.stringify(status)}`);
        }
        setEulaText(status.text);
        setEulaStorageError(status.storageError ?? "");
        setEulaState(status.accepted ? "accepted" : "needed");
      } catch (failure) {
        if (!live) return;
        setStatusReadFailed(true);
        showErrorAndReset(failureText(failure, "Could not read the licence agreement status"));
        retry = setTimeout(readStatus, delay);
        delay = Math.min(delay * 2, EULA_RETRY_MAX_MS);
      }
    };
    void readStatus();
    return () => {
      live = false;
      clearTimeout(retry);
    };
  }, [showErrorAndReset]);

  // After acceptance, once for the run: the indicator setting, the model, and the core's events.
  useEffect(() => {
    if (eulaState !== "accepted") return;
    let live = true;
    api.getAlwaysShowOverlay().then(
      (show) => {
        if (live) setAlwaysShowOverlay(show);
      },
      () => {},
    );
    // The failure's text is not shown: a press then gets the model toast.
    api.loadModel().then(
      () => live && setModelLoaded(true),
      () => live && setModelLoaded(false),
    );
    const unsubscribes = [
      api.onEngineStatusChanged((status: EngineStatus) => {
        engineStatusRef.current = status;
        setModelLoaded(status.running);
      }),
      api.onToggleRecording(() => {
        if (!showSettingsRef.current) void handleToggleRecording();
      }),
      api.onCancelRecording(() => {
        const state = appStateRef.current;
        if (state !== "starting" && state !== "recording") return;
        recorder.cancelRecording().catch(() => {});
        pendingCapHintRef.current = false;
        pendingLongPressHintRef.current = false;
        setAppState("idle");
      }),
      api.onCaptureCapReached(() => {
        // Ends the recording even while Settings is open: everything so far is still pasted.
        const state = appStateRef.current;
        if (state !== "starting" && state !== "recording") return;
        pendingCapHintRef.current = true;
        void handleToggleRecording();
      }),
      api.onHotkeyLongPress(() => {
        if (!showSettingsRef.current) pendingLongPressHintRef.current = true;
      }),
      api.onShowSettings(() => void handleShowSettings()),
      // Only where a drag of the pill came to rest is saved; the core's own moves are not.
      api.onWindowMoved((x, y) => {
        if (!pillDragInProgressRef.current || windowModeRef.current !== "pill") return;
        clearTimeout(pillSaveTimerRef.current);
        pillSaveTimerRef.current = setTimeout(() => {
          pillSaveTimerRef.current = undefined;
          pillDragInProgressRef.current = false;
          api.savePillPosition(Math.round(x), Math.round(y)).catch(() => {});
        }, PILL_SAVE_DEBOUNCE_MS);
      }),
    ];
    return () => {
      live = false;
      unsubscribes.forEach((unsubscribe) => unsubscribe());
    };
  }, [eulaState, handleShowSettings, handleToggleRecording, recorder, setAppState, setModelLoaded]);

  // Watchdog: "processing" and "pasting" each get the full deadline. Its toast abandons the stop
  // path, so a transcript arriving later is never pasted.
  useEffect(() => {
    if (appState !== "processing" && appState !== "pasting") return;
    const timer = setTimeout(() => showErrorAndReset("transcription timed out"), processingDeadlineMs);
    return () => clearTimeout(timer);
  }, [appState, processingDeadlineMs, showErrorAndReset]);

  useEffect(
    () => () => {
      clearTimeout(errorTimerRef.current);
      clearTimeout(pillSaveTimerRef.current);
    },
    [],
  );

  const windowMode = windowModeFor(eulaState, showSettings, appState);
  const drivesWindow = eulaState !== "checking" || statusReadFailed;

  useEffect(() => {
    windowModeRef.current = windowMode;
  }, [windowMode]);

  // A mode switch hides and shows the window, which can take the focus from the paste target: only
  // a real change goes out, in the next frame, and only the latest one. A whole dictation sends none.
  // A mode is skipped only once the core has confirmed it: a request still under way or a hide
  // since may have left the window in another state.
  useEffect(() => {
    if (!drivesWindow) return;
    return nextFrame(() => {
      if (confirmedModeRef.current === windowMode) return;
      const first = !modeSentRef.current;
      modeSentRef.current = true;
      const request = ++modeRequestRef.current;
      confirmedModeRef.current = null;
      api.setWindowMode(windowMode).then(
        () => {
          if (modeRequestRef.current === request) confirmedModeRef.current = windowMode;
          // A user-timing mark: start-up to the placed window can be measured, and waited for, from outside.
          if (first) performance.mark("quorel:first-window-mode");
        },
        () => {},
      );
    });
  }, [drivesWindow, windowMode, settingsHides]);

  // Sent at every change, also when the value stays the same.
  useEffect(() => {
    if (!drivesWindow) return;
    api.setIgnoreMouse(clickThroughFor(windowMode, appState)).catch(() => {});
  }, [drivesWindow, eulaState, windowMode, appState]);

  // With the indicator off, the window goes away shortly after every return to idle.
  useEffect(() => {
    if (eulaState !== "accepted" || appState !== "idle" || showSettings || alwaysShowOverlay) return;
    const timer = setTimeout(() => {
      api.hideWindow().catch(() => {});
    }, IDLE_HIDE_MS);
    return () => clearTimeout(timer);
  }, [eulaState, appState, showSettings, alwaysShowOverlay]);

  if (eulaState === "checking") {
    return <div className="h-full w-full">{appState === "error" && <ErrorToast errorMsg={errorMsg} />}</div>;
  }
  if (eulaState === "needed") {
    return <EulaGate text={eulaText} storageError={eulaStorageError} onAccept={() => setEulaState("accepted")} />;
  }
  return (
    <div className="h-full w-full" data-app-state={appState} data-model-loaded={modelLoaded}>
      {showSettings ? (
        <Settings onClose={handleCloseSettings} />
      ) : appState === "error" ? (
        <ErrorToast errorMsg={errorMsg} />
      ) : (
        <StatusPill state={appState} alwaysShowOverlay={alwaysShowOverlay} onDragStart={handlePillDragStart} />
      )}
    </div>
  );
}
