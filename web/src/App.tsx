import { type ReactNode, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import * as api from "./api";
import type { EngineStatus, Platform } from "./api";
import ErrorToast from "./components/ErrorToast";
import { lazyView } from "./components/lazyView";
import StatusPill from "./components/StatusPill";
import { useRecorder } from "./hooks/useRecorder";
import { CAPTURE_CAP_HINT_KEY, HOTKEY_HOLD_HINT_KEY, modelNotReadyText, NO_TRAY_HINT_KEY, QUICK_TAP_HINT_KEY } from "./lib/errorMessages";
import { failureText } from "./lib/failureText";
import { afterPaint } from "./lib/frames";
import { readMicChoice } from "./lib/micChoice";
import { earlyPillOf, isEulaStatus, takeStartupReads } from "./lib/startupReads";
import { clickThroughFor, hidesBeforeSettings, windowModeFor } from "./lib/windowMode";

// Shown on a first run and on demand: fetched apart from the pill's script.
const EulaGate = lazyView("The licence agreement", () => import("./components/EulaGate"));
const Settings = lazyView("The settings panel", () => import("./components/Settings"));

/** The page's dictation state (not the core's engine state). */
export type AppState = "idle" | "starting" | "recording" | "processing" | "pasting" | "error";

/**
 * "accepted" is final for the run. "locked": an acceptance is stored behind the keyring's lock, so
 * the page starts as for an accepted licence while the unlock prompt is up; a press then says to
 * unlock the keyring, and the gate follows only if the keyring, once unlocked, holds no acceptance
 * of this text.
 */
export type EulaState = "checking" | "needed" | "locked" | "accepted";

// The web view lays each frame over the picture it holds, so a translucent pill would keep a tint of
// the look before it: its window's picture is made anew from each new look.
function renewPillPicture(): void {
  api.renewWindow().catch(() => {});
}

/** The state a status read puts the page in. */
function eulaStateOf(status: api.EulaStatus): EulaState {
  if (status.accepted) return "accepted";
  return status.keyringLocked ? "locked" : "needed";
}

export const ERROR_TOAST_MS = 12_000;
/** Watchdog of each of "processing" and "pasting". */
export const PROCESSING_DEADLINE_MS = 240_000;
const PILL_SAVE_DEBOUNCE_MS = 400;
const IDLE_HIDE_MS = 50;
// WebKitGTK gives a hidden page no animation frames, and the window is hidden exactly when a mode
// must go out (after the acceptance, before the settings open): a timer stands in for the frame.
const FRAME_FALLBACK_MS = 50;
// A stop this soon after the start that brought nothing back was a double tap, not a silent microphone.
const QUICK_STOP_MS = 600;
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

export default function App({ processingDeadlineMs = PROCESSING_DEADLINE_MS }: AppProps) {
  const recorder = useRecorder();
  // The pill's window the page's entry had placed (and maybe drawn) before React ran: the page starts
  // as that window is, with no mode of its own to send and nothing empty to paint over the pill.
  const [early] = useState(earlyPillOf);

  const [appState, renderAppState] = useState<AppState>("idle");
  // A press that came while the last recording was still being transcribed or pasted: the next
  // recording starts once that paste has been answered.
  const [pressQueued, renderPressQueued] = useState(false);
  const [showSettings, renderShowSettings] = useState(false);
  const [errorMsg, setErrorMsg] = useState("");
  const [alwaysShowOverlay, setAlwaysShowOverlay] = useState(early?.shown ?? true);
  const [modelLoaded, renderModelLoaded] = useState(false);
  const [eulaState, setEulaState] = useState<EulaState>(early ? eulaStateOf(early.status) : "checking");
  const [eulaText, setEulaText] = useState(early?.status.text ?? "");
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
  const pressQueuedRef = useRef(false);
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
  // When the press that started the current recording came.
  const startedAtRef = useRef(0);
  const platformRef = useRef<Platform | null>(null);
  const windowModeRef = useRef<api.WindowMode>("pill");
  // The mode the core has confirmed for the shown window; null while a request is under way, after a
  // failed one, and once the page has hidden the window itself.
  const confirmedModeRef = useRef<api.WindowMode | null>(early?.mode ?? null);
  const modeRequestRef = useRef(0);
  const modeSentRef = useRef(early !== undefined);
  const pillDragInProgressRef = useRef(false);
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
  const pillSaveTimerRef = useRef<Timer | undefined>(undefined);

  const setAppState = useCallback((next: AppState) => {
    appStateRef.current = next;
    renderAppState(next);
  }, []);

  const setPressQueued = useCallback((next: boolean) => {
    pressQueuedRef.current = next;
    renderPressQueued(next);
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
      // A failure of the cycle before must be seen before anything is recorded after it: the press
      // that dismisses the toast starts the next recording.
      setPressQueued(false);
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
    [clearErrorTimer, setAppState, setPressQueued],
  );

  const startPath = useCallback(async () => {
    if (!modelLoadedRef.current) {
      showErrorAndReset(await modelNotReady(engineStatusRef.current));
      return;
    }
    const gen = cycleGenRef.current;
    const start = ++startSeqRef.current;
    startedAtRef.current = Date.now();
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
    const quick = Date.now() - startedAtRef.current < QUICK_STOP_MS;
    // Nothing came back: after a double tap that is no fault of the microphone, and the toast says so.
    const nothingRecorded = (text: string) => showErrorAndReset(quick ? QUICK_TAP_HINT_KEY : text);
    setAppState("processing");
    try {
      const samples = await recorder.stopRecording();
      if (abandoned()) return;
      if (!samples || samples.length === 0) {
        nothingRecorded("No audio captured");
        return;
      }
      // The very array stop_capture gave: the samples go back to the core without a copy.
      const result = await api.transcribePcm(samples);
      if (abandoned()) return;
      if (!result.success || !result.text) {
        nothingRecorded(result.message || result.error || "No speech detected");
        return;
      }
      setAppState("pasting");
      const pasted = await api.pasteText(result.text);
      if (abandoned()) return;
      if (!pasted.success) {
        showErrorAndReset(pasted.error || "Paste failed");
        return;
      }
      if (pressQueuedRef.current) {
        // The next recording was asked for while this one was pasted: it starts now, before any hint.
        // The cap hint belonged to this recording alone; the hold hint waits for the next paste.
        setPressQueued(false);
        pendingCapHintRef.current = false;
        await startPath();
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
  }, [recorder, setAppState, setPressQueued, showErrorAndReset, startPath]);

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
    // While the last recording is transcribed and pasted, a press asks for the next one, and a
    // second press takes that back, as it would stop a recording begun at once: every press keeps
    // the toggle's count, so the press meant to stop a recording never starts one.
    else setPressQueued(!pressQueuedRef.current);
  }, [clearErrorTimer, setAppState, setPressQueued, startPath, stopPath]);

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

  // Start-up: the platform, and the EULA status, read until it answers; the first reads are the ones
  // the page's entry sent before React started. Nothing is subscribed and nothing is asked of the
  // window before that answer.
  useEffect(() => {
    let live = true;
    let retry: Timer | undefined;
    let delay = EULA_RETRY_FIRST_MS;
    const first = takeStartupReads();
    first.platform.then(
      (platform) => {
        if (live) platformRef.current = platform;
      },
      () => {},
    );
    const readStatus = async (reading: Promise<api.EulaStatus>) => {
      try {
        const status = await reading;
        if (!live) return;
        if (!isEulaStatus(status)) {
          throw new Error(`unexpected EULA status from the core: ${JSON.stringify(status)}`);
        }
        // The gate is drawn in the render that places its window, never after the window is shown.
        if (eulaStateOf(status) === "needed") await EulaGate.ready();
        if (!live) return;
        // Rendered at once, not in a later task: this answer decides the window's first mode.
        flushSync(() => {
          setEulaText(status.text);
          setEulaStorageError(status.storageError ?? "");
          setEulaState(eulaStateOf(status));
        });
      } catch (failure) {
        if (!live) return;
        setStatusReadFailed(true);
        showErrorAndReset(failureText(failure, "Could not read the licence agreement status"));
        retry = setTimeout(() => void readStatus(api.getEulaStatus()), delay);
        delay = Math.min(delay * 2, EULA_RETRY_MAX_MS);
      }
    };
    void readStatus(first.eulaStatus);
    return () => {
      live = false;
      clearTimeout(retry);
    };
  }, [showErrorAndReset]);

  // Whether the pill and the shortcut are up: an accepted licence, or one behind the keyring's lock.
  const dictates = eulaState === "accepted" || eulaState === "locked";

  // While the keyring was locked at start, the core's answer that no acceptance was found means
  // the keyring was unlocked meanwhile and holds none of this text: the gate then takes over.
  useEffect(() => {
    if (eulaState !== "locked" || !/EULA not accepted/.test(errorMsg)) return;
    let live = true;
    api.getEulaStatus().then(
      (status) => {
        if (!live || !isEulaStatus(status) || status.keyringLocked || status.storageError) return;
        setEulaText(status.text);
        setEulaStorageError("");
        setEulaState(eulaStateOf(status));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [eulaState, errorMsg]);

  // After acceptance, once for the run: the indicator setting, the model, and the core's events.
  useEffect(() => {
    if (!dictates) return;
    let live = true;
    // The page's entry read it already with the pill's window.
    if (!early) {
      api.getAlwaysShowOverlay().then(
        (show) => {
          if (live) setAlwaysShowOverlay(show);
        },
        () => {},
      );
    }
    // A start that had to set an unusable settings file aside says so, once.
    api.takeStartupNotice().then(
      (text) => live && text && appStateRef.current === "idle" && showErrorAndReset(text),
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
        if (showSettingsRef.current) return;
        pendingLongPressHintRef.current = true;
        // Held while speaking, as a new user first tries: letting go ends the recording, so the
        // release is answered at once, and the hint follows the paste.
        const state = appStateRef.current;
        if (state === "starting" || state === "recording") void handleToggleRecording();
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
    // Started to open the settings: asked only now, when "show-settings" is heard.
    api.takeSettingsRequest().then(
      (requested) => live && requested === true && void handleShowSettings(),
      () => {},
    );
    return () => {
      live = false;
      unsubscribes.forEach((unsubscribe) => unsubscribe());
    };
  }, [early, dictates, handleShowSettings, handleToggleRecording, recorder, setAppState, setModelLoaded, showErrorAndReset]);

  /** The terms were just accepted, on the first run: where no tray shows the icon, the user learns how to reach Settings. */
  const handleAccepted = useCallback(() => {
    setEulaState("accepted");
    api.getTrayIconShown().then(
      (shown) => shown === false && appStateRef.current === "idle" && showErrorAndReset(NO_TRAY_HINT_KEY),
      () => {},
    );
  }, [showErrorAndReset]);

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

  // Fetched once the first view is placed, behind it rather than in front of it, so the panel
  // opens as quickly as when it was part of the page's script.
  useEffect(() => {
    if (placements > 0) void Settings.ready();
  }, [placements]);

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

  // A view is shown once the core has placed its window: until then the page goes on showing the
  // view last shown in place (the first render is, in the start-up pill's window), so the window the
  // core has not concealed yet still shows that view, never an empty frame (black without a
  // compositor). Placed, the view shows in whatever size the window has: the core keeps the window
  // concealed until a frame of that size is painted, and a window that could not get its size (a
  // small screen, a large text scale, a tiling window manager) still shows the view, not nothing.
  const inPlace = placedMode === windowMode;
  const view =
    eulaState === "checking" ? (
      appState === "error" && <ErrorToast errorMsg={errorMsg} />
    ) : eulaState === "needed" ? (
      <EulaGate text={eulaText} storageError={eulaStorageError} onAccept={handleAccepted} />
    ) : showSettings ? (
      <Settings onClose={handleCloseSettings} />
    ) : appState === "error" ? (
      <ErrorToast errorMsg={errorMsg} />
    ) : (
      // A press that asked for the next recording turns the pill red at once.
      <StatusPill
        state={pressQueued ? "starting" : appState}
        alwaysShowOverlay={alwaysShowOverlay}
        onDragStart={handlePillDragStart}
        onNewLookPainted={renewPillPicture}
      />
    );
  const placedViewRef = useRef<{ view: ReactNode } | null>(null);
  useLayoutEffect(() => {
    if (inPlace) placedViewRef.current = { view };
  });
  const held = inPlace ? null : placedViewRef.current;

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

  return (
    <div
      className={inPlace && windowMode === "settings" ? "h-full min-h-60 w-full" : "h-full w-full"}
      data-app-state={dictates ? appState : undefined}
      data-model-loaded={dictates ? modelLoaded : undefined}
    >
      {held ? held.view : view}
    </div>
  );
}
