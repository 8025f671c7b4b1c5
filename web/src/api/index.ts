// The page's one door to the core. Components import this module as a namespace (`import * as api`)
// and never reach the bridge themselves.

import type {
  AudioDevice,
  DownloadProgress,
  EngineStatus,
  HotkeyResult,
  ModelStatus,
  Platform,
  SimpleResult,
  TranscribeResult,
  VocabularyEntry,
} from "./types";
import { invoke, listen, listenWindowMoved, startDragging, type UnlistenFn } from "./transport";

export type {
  AudioDevice,
  DownloadProgress,
  EngineStatus,
  HotkeyResult,
  ModelStatus,
  Platform,
  SimpleResult,
  TranscribeResult,
  VocabularyEntry,
} from "./types";

export interface HotkeyFallback {
  original: string;
  fallback: string;
}

export type WindowMode = "pill" | "settings" | "error";

export interface EulaStatus {
  accepted: boolean;
  currentHash: string;
  text: string;
  /** Why the acceptance could not be read: no keyring, a locked one, one that does not answer. */
  storageError?: string | null;
  /** An acceptance is stored behind the keyring's lock: accepted before, and the unlock prompt is up. */
  keyringLocked?: boolean;
}

/** The OpenRouter key the keyring has not taken yet: the core keeps it and tries again. */
export interface KeySaving {
  saving: boolean;
  /** Why the keyring refused the key, once it has. */
  error: string | null;
}

/** The core sends this record with snake_case keys. */
export interface UpdateInfo {
  available: boolean;
  current_version: string;
  latest_version: string;
  download_url: string;
}

export interface UpdateCheckResult {
  success: boolean;
  info?: UpdateInfo;
  error?: string;
}

/** The core's exact text for a sign-in that was cancelled or superseded; the panel shows nothing for it. */
export const OAUTH_CANCELLED = "OAuth flow cancelled";

/** Ends a subscription. Returned at once, even while the registration is still in flight. */
export type Unsubscribe = () => void;

/**
 * Turns a pending registration into an unsubscribe that works immediately: a component that mounts
 * and unmounts before the registration completes still gets it removed once it does.
 */
export function makeCleanup(pending: Promise<UnlistenFn>): Unsubscribe {
  let unlisten: UnlistenFn | undefined;
  let cancelled = false;
  pending.then(
    (fn) => {
      if (cancelled) fn();
      else unlisten = fn;
    },
    // A registration that failed has nothing to remove; its callback simply never runs.
    () => {},
  );
  return () => {
    cancelled = true;
    const fn = unlisten;
    unlisten = undefined;
    fn?.();
  };
}

// The core rejects with its error text as a plain string, so String() gives that very text; a
// page-side Error becomes "TypeError: ...".
async function caught(call: Promise<unknown>): Promise<SimpleResult> {
  try {
    await call;
    return { success: true };
  } catch (error) {
    return { success: false, error: String(error) };
  }
}

function normalised(result: { success: boolean; error?: string | null }): SimpleResult {
  return typeof result.error === "string"
    ? { success: result.success, error: result.error }
    : { success: result.success };
}

async function nothing(call: Promise<unknown>): Promise<void> {
  await call;
}

// ---- Commands -----------------------------------------------------------------------------------

// The recordings stopCapture gave out. A script engine frees a buffer at its next full collection,
// which an idle page may not reach for a long time, and a recording at the cap is 25 MB; so once one
// has gone back to the core, its memory is let go at once.
const recordings = new WeakSet<ArrayBufferLike>();

function release(buffer: ArrayBufferLike): void {
  // A buffer transferred to a length of nothing frees its bytes; engines without `transfer` detach
  // it through a transferring clone.
  const transfer = (buffer as { transfer?: (length: number) => ArrayBuffer }).transfer;
  if (transfer) transfer.call(buffer, 0);
  else structuredClone(buffer, { transfer: [buffer as ArrayBuffer] });
}

/**
 * Sends the samples' own bytes as the raw body, without copying, even when `pcm` windows a larger buffer.
 * Samples from stopCapture are handed back with it: once the answer is in, they are gone from the page.
 */
export async function transcribePcm(pcm: Float32Array): Promise<TranscribeResult> {
  const bytes = new Uint8Array(pcm.buffer, pcm.byteOffset, pcm.length * Float32Array.BYTES_PER_ELEMENT);
  try {
    return await invoke<TranscribeResult>("transcribe_pcm", bytes);
  } finally {
    if (recordings.delete(pcm.buffer)) release(pcm.buffer);
  }
}

export function loadModel(): Promise<void> {
  return nothing(invoke("load_model"));
}

export function startCapture(deviceId?: string): Promise<void> {
  return nothing(invoke("start_capture", { deviceId: deviceId ?? null }));
}

/** The recording as 16 kHz mono samples over the bytes the core sent (no copy); empty when nothing was recorded. */
export async function stopCapture(): Promise<Float32Array> {
  const bytes = await invoke<ArrayBuffer>("stop_capture");
  recordings.add(bytes);
  return new Float32Array(bytes, 0, Math.floor(bytes.byteLength / Float32Array.BYTES_PER_ELEMENT));
}

export function cancelCapture(): Promise<void> {
  return nothing(invoke("cancel_capture"));
}

export function listAudioDevices(): Promise<AudioDevice[]> {
  return invoke<AudioDevice[]>("list_audio_devices");
}

export function getEngineStatus(): Promise<EngineStatus> {
  return invoke<EngineStatus>("engine_status");
}

export function getModelStatus(): Promise<ModelStatus> {
  return invoke<ModelStatus>("model_status");
}

export function downloadModel(): Promise<SimpleResult> {
  return invoke<SimpleResult>("download_model");
}

export function cancelDownload(): Promise<SimpleResult> {
  return invoke<SimpleResult>("cancel_model_download");
}

/** Opens the model folder (made when missing) in the file manager. */
export function showModelFolder(): Promise<void> {
  return nothing(invoke("show_model_folder"));
}

export function pasteText(text: string): Promise<SimpleResult> {
  return caught(invoke("paste_text", { text }));
}

export function updateHotkey(hotkey: string): Promise<HotkeyResult> {
  return invoke<HotkeyResult>("update_hotkey", { hotkey });
}

/** With no shortcut registered the core answers null; the page then shows the default, the backquote. */
export async function getHotkey(): Promise<string> {
  return (await invoke<string | null>("get_current_hotkey")) ?? "`";
}

export function getHotkeyWarning(): Promise<string | null> {
  return invoke<string | null>("get_hotkey_warning");
}

export function getHotkeyFallback(): Promise<HotkeyFallback | null> {
  return invoke<HotkeyFallback | null>("get_hotkey_fallback");
}

export function clearHotkeyFallback(): Promise<void> {
  return nothing(invoke("clear_hotkey_fallback"));
}

export function hideWindow(): Promise<void> {
  return nothing(invoke("hide_window"));
}

export function setWindowMode(mode: WindowMode): Promise<void> {
  return nothing(invoke("set_window_mode", { mode }));
}

/**
 * The page has painted its window's mode in a viewport of `width` by `height`: a window that a mode
 * change concealed shows again, once that is its own size.
 */
export function revealWindow(width: number, height: number): Promise<void> {
  return nothing(invoke("reveal_window", { width, height }));
}

/** The page has changed its view in place and painted it: the window's picture is made anew from it. */
export function renewWindow(): Promise<void> {
  return nothing(invoke("renew_window"));
}

export function setIgnoreMouse(ignore: boolean): Promise<void> {
  return nothing(invoke("set_click_through", { enable: ignore }));
}

/** `x` and `y` are the window's outer position in physical pixels. */
export function savePillPosition(x: number, y: number): Promise<void> {
  return nothing(invoke("save_pill_position", { x, y }));
}

export function getEulaStatus(): Promise<EulaStatus> {
  return invoke<EulaStatus>("get_eula_status");
}

export function acceptEula(): Promise<void> {
  return nothing(invoke("accept_eula"));
}

/** The answer may never come: the program can end before it is sent. */
export function quitApp(): Promise<void> {
  return nothing(invoke("quit_app"));
}

export function getAutoStart(): Promise<boolean> {
  return invoke<boolean>("get_auto_start");
}

export async function setAutoStart(enabled: boolean): Promise<SimpleResult> {
  return normalised(await invoke<SimpleResult>("set_auto_start", { enabled }));
}

export function getAlwaysShowOverlay(): Promise<boolean> {
  return invoke<boolean>("get_always_show_overlay");
}

export async function setAlwaysShowOverlay(enabled: boolean): Promise<SimpleResult> {
  return normalised(await invoke<SimpleResult>("set_always_show_overlay", { enabled }));
}

export function getPlatform(): Promise<Platform> {
  return invoke<Platform>("get_platform");
}

export function getVersion(): Promise<string> {
  return invoke<string>("get_version");
}

export function openUrl(url: string): Promise<void> {
  return nothing(invoke("open_url", { url }));
}

export async function checkForUpdates(manual = true): Promise<UpdateCheckResult> {
  try {
    const info = await invoke<UpdateInfo | null>("check_for_updates", { manual });
    return info === null ? { success: true } : { success: true, info };
  } catch (error) {
    return { success: false, error: String(error) };
  }
}

/** What this start has to tell the user about its settings file, once; null when nothing. */
export function takeStartupNotice(): Promise<string | null> {
  return invoke<string | null>("take_startup_notice");
}

/** Whether this start was asked to open the settings, once. */
export function takeSettingsRequest(): Promise<boolean> {
  return invoke<boolean>("take_settings_request");
}

/** Whether a tray host shows the program's icon now. */
export function getTrayIconShown(): Promise<boolean> {
  return invoke<boolean>("tray_icon_shown");
}

/** Whether this build has an address to check for updates at. */
export function getUpdateCheckConfigured(): Promise<boolean> {
  return invoke<boolean>("update_check_configured");
}

export function getPendingUpdate(): Promise<UpdateInfo | null> {
  return invoke<UpdateInfo | null>("get_pending_update");
}

export function clearPendingUpdate(): Promise<void> {
  return nothing(invoke("clear_pending_update"));
}

export function getAutoUpdate(): Promise<boolean> {
  return invoke<boolean>("get_auto_update_enabled");
}

export function setAutoUpdate(enabled: boolean): Promise<SimpleResult> {
  return caught(invoke("set_auto_update_enabled", { enabled }));
}

export function getEnhancerEnabled(): Promise<boolean> {
  return invoke<boolean>("is_enhancer_enabled");
}

export function setEnhancerEnabled(enabled: boolean): Promise<SimpleResult> {
  return caught(invoke("set_enhancer_enabled", { enabled }));
}

export function getEnhancerModel(): Promise<string | null> {
  return invoke<string | null>("get_enhancer_model");
}

export function setEnhancerModel(model: string | null): Promise<SimpleResult> {
  return caught(invoke("set_enhancer_model", { model }));
}

export function getEnhancerDefaultModel(): Promise<string> {
  return invoke<string>("enhancer_default_model");
}

/** Whether a key is stored: true, or null. The key itself never leaves the core. */
export async function getOpenRouterApiKey(): Promise<true | null> {
  return (await invoke<boolean>("enhancer_has_api_key")) ? true : null;
}

export function getKeySaving(): Promise<KeySaving> {
  return invoke<KeySaving>("enhancer_api_key_saving");
}

export function getVocabulary(): Promise<VocabularyEntry[]> {
  return invoke<VocabularyEntry[]>("get_vocabulary");
}

export function setVocabulary(entries: VocabularyEntry[]): Promise<SimpleResult> {
  return caught(invoke("set_vocabulary", { entries }));
}

export function cancelOpenRouterOAuth(): Promise<void> {
  return nothing(invoke("cancel_openrouter_oauth"));
}

export function startOpenRouterOAuth(): Promise<SimpleResult> {
  return caught(invoke("initiate_openrouter_oauth"));
}

export function disconnectOpenRouter(): Promise<SimpleResult> {
  return caught(invoke("enhancer_clear_api_key"));
}

// ---- Events -------------------------------------------------------------------------------------

function subscribe<T>(event: string, cb: (payload: T) => void): Unsubscribe {
  return makeCleanup(listen<T>(event, ({ payload }) => cb(payload)));
}

/** "hotkey-pressed"; the shortcut text it carries is of no use to the page. */
export function onToggleRecording(cb: () => void): Unsubscribe {
  return subscribe("hotkey-pressed", () => cb());
}

export function onShowSettings(cb: () => void): Unsubscribe {
  return subscribe("show-settings", () => cb());
}

export function onCancelRecording(cb: () => void): Unsubscribe {
  return subscribe("cancel-recording", () => cb());
}

export function onDownloadProgress(cb: (progress: DownloadProgress) => void): Unsubscribe {
  return subscribe("download-progress", cb);
}

export function onEngineStatusChanged(cb: (status: EngineStatus) => void): Unsubscribe {
  return subscribe("engine-status-changed", cb);
}

/** The callback receives how long the shortcut was held, in milliseconds. */
export function onHotkeyLongPress(cb: (heldMs: number) => void): Unsubscribe {
  return subscribe("hotkey-long-press", cb);
}

export function onCaptureCapReached(cb: () => void): Unsubscribe {
  return subscribe("capture-cap-reached", () => cb());
}

export function onHotkeyFallback(cb: (fallback: HotkeyFallback) => void): Unsubscribe {
  return subscribe("hotkey-fallback", cb);
}

export function onUpdateAvailable(cb: (info: UpdateInfo) => void): Unsubscribe {
  return subscribe("update-available", cb);
}

// ---- Window operations of the shell -------------------------------------------------------------

export async function startPillDrag(): Promise<void> {
  await startDragging();
}

/** The callback receives the window's new outer position in physical pixels. */
export function onWindowMoved(cb: (x: number, y: number) => void): Unsubscribe {
  return makeCleanup(listenWindowMoved(({ payload }) => cb(payload.x, payload.y)));
}
