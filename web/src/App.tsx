import { useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import * as api from "./api";
import type { EngineStatus } from "./api";
import { AppFrame } from "./components/AppFrame";
import ErrorToast from "./components/ErrorToast";
import { lazyView } from "./components/lazyView";
import StatusPill from "./components/StatusPill";
import { PROCESSING_DEADLINE_MS, useDictationCycle } from "./hooks/useDictationCycle";
import { useViewInPlace, useWindowMode } from "./hooks/useWindowMode";
import { NO_TRAY_HINT_KEY } from "./lib/errorMessages";
import { failureText } from "./lib/failureText";
import { earlyPillOf, isEulaStatus, takeStartupReads } from "./lib/startupReads";
import type { EulaState } from "./types";

// Shown on a first run and on demand: fetched apart from the pill's script.
const EulaGate = lazyView("The licence agreement", () => import("./components/EulaGate"));
const Settings = lazyView("The settings panel", () => import("./components/Settings"));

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

const EULA_RETRY_FIRST_MS = 1_000;
const EULA_RETRY_MAX_MS = 30_000;

export interface AppProps {
  processingDeadlineMs?: number;
}

type Timer = ReturnType<typeof setTimeout>;

/** The page: the licence gate, the dictation cycle's pill and toasts, and the settings panel, each in its window. */
export default function App({ processingDeadlineMs = PROCESSING_DEADLINE_MS }: AppProps) {
  // The pill's window the page's entry had placed (and maybe drawn) before React ran: the page starts
  // as that window is, with no mode of its own to send and nothing empty to paint over the pill.
  const [early] = useState(earlyPillOf);
  const { cycle, dispatch, engineStatusChanged } = useDictationCycle(processingDeadlineMs);
  const appState = cycle.phase;

  const [showSettings, renderShowSettings] = useState(false);
  const [alwaysShowOverlay, setAlwaysShowOverlay] = useState(early?.shown ?? true);
  const [eulaState, setEulaState] = useState<EulaState>(early ? eulaStateOf(early.status) : "checking");
  const [eulaText, setEulaText] = useState(early?.status.text ?? "");
  const [eulaStorageError, setEulaStorageError] = useState("");
  // Set by the first failed read of the EULA status; from then on the page drives its window so that
  // the failure toasts are shown in the toast's own window.
  const [statusReadFailed, setStatusReadFailed] = useState(false);
  // Read by the core's events, which may come before the render that shows the panel.
  const showSettingsRef = useRef(false);

  // Whether the pill and the shortcut are up: an accepted licence, or one behind the keyring's lock.
  const dictates = eulaState === "accepted" || eulaState === "locked";
  const win = useWindowMode({
    earlyMode: early?.mode,
    eulaState,
    showSettings,
    appState,
    drivesWindow: eulaState !== "checking" || statusReadFailed,
    dictates,
    alwaysShowOverlay,
  });
  const { hideBeforeSettings, platformKnown } = win;

  const setShowSettings = useCallback((next: boolean) => {
    showSettingsRef.current = next;
    renderShowSettings(next);
  }, []);

  const handleShowSettings = useCallback(async () => {
    if (!showSettingsRef.current && !(await hideBeforeSettings())) return;
    setShowSettings(!showSettingsRef.current);
  }, [hideBeforeSettings, setShowSettings]);

  const handleCloseSettings = useCallback(async () => {
    try {
      setAlwaysShowOverlay(await api.getAlwaysShowOverlay());
    } catch {
      return;
    }
    setShowSettings(false);
  }, [setShowSettings]);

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
        if (live) platformKnown(platform);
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
        dispatch({ type: "toast", text: failureText(failure, "Could not read the licence agreement status") });
        retry = setTimeout(() => void readStatus(api.getEulaStatus()), delay);
        delay = Math.min(delay * 2, EULA_RETRY_MAX_MS);
      }
    };
    void readStatus(first.eulaStatus);
    return () => {
      live = false;
      clearTimeout(retry);
    };
  }, [dispatch, platformKnown]);

  // While the keyring was locked at start, the core's answer that no acceptance was found means
  // the keyring was unlocked meanwhile and holds none of this text: the gate then takes over.
  const errorMsg = cycle.errorMsg;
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
      (text) => live && text && dispatch({ type: "notice", text }),
      () => {},
    );
    // The failure's text is not shown: a press then gets the model toast.
    api.loadModel().then(
      () => live && dispatch({ type: "modelLoaded", loaded: true }),
      () => live && dispatch({ type: "modelLoaded", loaded: false }),
    );
    const unsubscribes = [
      api.onEngineStatusChanged((status: EngineStatus) => engineStatusChanged(status)),
      api.onToggleRecording(() => {
        if (!showSettingsRef.current) dispatch({ type: "press" });
      }),
      api.onCancelRecording(() => dispatch({ type: "cancel" })),
      // Ends the recording even while Settings is open: everything so far is still pasted.
      api.onCaptureCapReached(() => dispatch({ type: "capReached" })),
      api.onHotkeyLongPress(() => {
        if (!showSettingsRef.current) dispatch({ type: "longPress" });
      }),
      api.onShowSettings(() => void handleShowSettings()),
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
  }, [early, dictates, dispatch, engineStatusChanged, handleShowSettings]);

  /** The terms were just accepted, on the first run: where no tray shows the icon, the user learns how to reach Settings. */
  const handleAccepted = useCallback(() => {
    setEulaState("accepted");
    api.getTrayIconShown().then(
      (shown) => shown === false && dispatch({ type: "notice", text: NO_TRAY_HINT_KEY }),
      () => {},
    );
  }, [dispatch]);

  // Fetched once the first view is placed, behind it rather than in front of it, so the panel
  // opens as quickly as when it was part of the page's script.
  useEffect(() => {
    if (win.placed) void Settings.ready();
  }, [win.placed]);

  // Set once the first render's effects, the subscriptions to the core's events among them, have run:
  // from then on the frame tells the dictation's state (the pill the page's entry drew tells none).
  const [listening, setListening] = useState(false);
  useEffect(() => setListening(true), []);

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
        state={cycle.queued ? "starting" : appState}
        alwaysShowOverlay={alwaysShowOverlay}
        onDragStart={win.startPillDrag}
        onNewLookPainted={renewPillPicture}
      />
    );
  const shown = useViewInPlace(win.inPlace, view);

  return (
    <AppFrame
      dictation={dictates && listening ? { appState, modelLoaded: cycle.modelLoaded } : undefined}
      settingsInPlace={win.inPlace && win.windowMode === "settings"}
    >
      {shown}
    </AppFrame>
  );
}
