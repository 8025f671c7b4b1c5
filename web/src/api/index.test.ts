import { describe, expect, it, vi } from "vitest";
import * as api from ".";
import { type Answer, FakeCore } from "../test/fakeCore";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("makeCleanup", () => {
  it.each([
    ["before the registration resolves", true],
    ["after the registration resolved", false],
  ])("removes the registration exactly once when called %s", async (_, cleanupFirst) => {
    const registration = deferred<() => void>();
    const unlisten = vi.fn();
    const cleanup = api.makeCleanup(registration.promise);

    if (cleanupFirst) cleanup();
    registration.resolve(unlisten);
    await settle();
    if (!cleanupFirst) {
      expect(unlisten).not.toHaveBeenCalled();
      cleanup();
    }
    cleanup();

    expect(unlisten).toHaveBeenCalledOnce();
  });

  it("makes a failed registration a silent no-op", async () => {
    const registration = deferred<() => void>();
    const cleanup = api.makeCleanup(registration.promise);
    registration.reject(new Error("no bridge"));
    await settle();
    expect(() => cleanup()).not.toThrow();
  });
});

// These go through the real transport, with the core's side played by window.__QUOREL__.emit.
describe("subscriptions", () => {
  it("stops a subscription cleaned up in the same tick it was made", async () => {
    const cb = vi.fn();
    const stop = api.onShowSettings(cb);
    stop();
    await settle();
    window.__QUOREL__.emit("show-settings", "null");
    expect(cb).not.toHaveBeenCalled();
  });

  it("counts every delivery until cleaned up", async () => {
    const cb = vi.fn();
    const stop = api.onShowSettings(cb);
    await settle();
    window.__QUOREL__.emit("show-settings", "null");
    window.__QUOREL__.emit("show-settings", "null");
    stop();
    window.__QUOREL__.emit("show-settings", "null");
    expect(cb).toHaveBeenCalledTimes(2);
  });

  it("passes a window move on as x then y", async () => {
    const cb = vi.fn();
    const stop = api.onWindowMoved(cb);
    await settle();
    window.__QUOREL__.emit("quorel://window-moved", '{"y":-20,"x":1930}');
    stop();
    expect(cb).toHaveBeenCalledExactlyOnceWith(1930, -20);
  });
});

const INFO: api.UpdateInfo = {
  available: true,
  current_version: "2.4.0",
  latest_version: "2.5.0",
  download_url: "https://example.invalid/download",
};
const STATUS = { available: true, running: false, loading: true, loadError: null };

// wrapper call, command, argument object sent, core's answer, what the caller gets
type Row = [string, () => Promise<unknown>, string, unknown, Answer, unknown];

describe("command wrappers", () => {
  const rows: Row[] = [
    ["loadModel", () => api.loadModel(), "load_model", {}, { ok: null }, undefined],
    ["startCapture without a device", () => api.startCapture(), "start_capture", { deviceId: null }, { ok: null }, undefined],
    ["startCapture with the empty text", () => api.startCapture(""), "start_capture", { deviceId: "" }, { ok: null }, undefined],
    ["startCapture with a device", () => api.startCapture("pulse:ci_mic"), "start_capture", { deviceId: "pulse:ci_mic" }, { ok: null }, undefined],
    ["cancelCapture", () => api.cancelCapture(), "cancel_capture", {}, { ok: null }, undefined],
    ["listAudioDevices", () => api.listAudioDevices(), "list_audio_devices", {}, { ok: [{ id: "pulse:a", label: "A", isDefault: true }] }, [{ id: "pulse:a", label: "A", isDefault: true }]],
    ["getEngineStatus", () => api.getEngineStatus(), "engine_status", {}, { ok: STATUS }, STATUS],
    ["getModelStatus", () => api.getModelStatus(), "model_status", {}, { ok: { downloaded: false, available: true, downloading: false } }, { downloaded: false, available: true, downloading: false }],
    ["downloadModel", () => api.downloadModel(), "download_model", {}, { ok: { success: false, error: "download cancelled" } }, { success: false, error: "download cancelled" }],
    ["cancelDownload", () => api.cancelDownload(), "cancel_model_download", {}, { ok: { success: true, error: null } }, { success: true, error: null }],
    ["pasteText", () => api.pasteText("hi "), "paste_text", { text: "hi " }, { ok: null }, { success: true }],
    ["pasteText refused", () => api.pasteText("hi "), "paste_text", { text: "hi " }, { err: "EULA not accepted" }, { success: false, error: "EULA not accepted" }],
    ["pasteText through a broken bridge", () => api.pasteText("x"), "paste_text", { text: "x" }, { broken: new TypeError("Load failed") }, { success: false, error: "TypeError: Load failed" }],
    ["updateHotkey", () => api.updateHotkey("Ctrl+Shift+Space"), "update_hotkey", { hotkey: "Ctrl+Shift+Space" }, { ok: { success: true, hotkey: "Ctrl+Shift+Space", error: null } }, { success: true, hotkey: "Ctrl+Shift+Space", error: null }],
    ["getHotkey", () => api.getHotkey(), "get_current_hotkey", {}, { ok: "F8" }, "F8"],
    ["getHotkey with none registered", () => api.getHotkey(), "get_current_hotkey", {}, { ok: null }, "`"],
    ["getHotkeyWarning", () => api.getHotkeyWarning(), "get_hotkey_warning", {}, { ok: null }, null],
    ["getHotkeyFallback", () => api.getHotkeyFallback(), "get_hotkey_fallback", {}, { ok: { original: "F13", fallback: "`" } }, { original: "F13", fallback: "`" }],
    ["clearHotkeyFallback", () => api.clearHotkeyFallback(), "clear_hotkey_fallback", {}, { ok: null }, undefined],
    ["hideWindow", () => api.hideWindow(), "hide_window", {}, { ok: null }, undefined],
    ["setWindowMode", () => api.setWindowMode("error"), "set_window_mode", { mode: "error" }, { ok: null }, undefined],
    ["revealWindow", () => api.revealWindow(340, 96), "reveal_window", { width: 340, height: 96 }, { ok: null }, undefined],
    ["renewWindow", () => api.renewWindow(), "renew_window", {}, { ok: null }, undefined],
    ["setIgnoreMouse", () => api.setIgnoreMouse(true), "set_click_through", { enable: true }, { ok: null }, undefined],
    ["savePillPosition", () => api.savePillPosition(-1200, 30), "save_pill_position", { x: -1200, y: 30 }, { ok: null }, undefined],
    ["getEulaStatus", () => api.getEulaStatus(), "get_eula_status", {}, { ok: { accepted: false, currentHash: "ab", text: "T" } }, { accepted: false, currentHash: "ab", text: "T" }],
    ["acceptEula", () => api.acceptEula(), "accept_eula", {}, { ok: null }, undefined],
    ["quitApp", () => api.quitApp(), "quit_app", {}, { ok: null }, undefined],
    ["getAutoStart", () => api.getAutoStart(), "get_auto_start", {}, { ok: false }, false],
    ["setAutoStart", () => api.setAutoStart(true), "set_auto_start", { enabled: true }, { ok: { success: true, error: null } }, { success: true }],
    ["setAutoStart failing", () => api.setAutoStart(false), "set_auto_start", { enabled: false }, { ok: { success: false, error: "autostart: read-only" } }, { success: false, error: "autostart: read-only" }],
    ["getAlwaysShowOverlay", () => api.getAlwaysShowOverlay(), "get_always_show_overlay", {}, { ok: true }, true],
    ["setAlwaysShowOverlay", () => api.setAlwaysShowOverlay(false), "set_always_show_overlay", { enabled: false }, { ok: { success: true, error: null } }, { success: true }],
    ["getPlatform", () => api.getPlatform(), "get_platform", {}, { ok: "linux" }, "linux"],
    ["getVersion", () => api.getVersion(), "get_version", {}, { ok: "2.4.0" }, "2.4.0"],
    ["openUrl", () => api.openUrl("https://openrouter.ai"), "open_url", { url: "https://openrouter.ai" }, { ok: null }, undefined],
    ["checkForUpdates with nothing new", () => api.checkForUpdates(), "check_for_updates", { manual: true }, { ok: null }, { success: true }],
    ["checkForUpdates automatic", () => api.checkForUpdates(false), "check_for_updates", { manual: false }, { ok: INFO }, { success: true, info: INFO }],
    ["checkForUpdates failing", () => api.checkForUpdates(), "check_for_updates", { manual: true }, { err: "update check: HTTP 503" }, { success: false, error: "update check: HTTP 503" }],
    ["getPendingUpdate", () => api.getPendingUpdate(), "get_pending_update", {}, { ok: INFO }, INFO],
    ["getUpdateCheckConfigured", () => api.getUpdateCheckConfigured(), "update_check_configured", {}, { ok: false }, false],
    ["takeStartupNotice", () => api.takeStartupNotice(), "take_startup_notice", {}, { ok: "settings file unreadable: no copy kept" }, "settings file unreadable: no copy kept"],
    ["takeSettingsRequest", () => api.takeSettingsRequest(), "take_settings_request", {}, { ok: true }, true],
    ["getTrayIconShown", () => api.getTrayIconShown(), "tray_icon_shown", {}, { ok: false }, false],
    ["clearPendingUpdate", () => api.clearPendingUpdate(), "clear_pending_update", {}, { ok: null }, undefined],
    ["getAutoUpdate", () => api.getAutoUpdate(), "get_auto_update_enabled", {}, { ok: true }, true],
    ["setAutoUpdate", () => api.setAutoUpdate(false), "set_auto_update_enabled", { enabled: false }, { ok: null }, { success: true }],
    ["getEnhancerEnabled", () => api.getEnhancerEnabled(), "is_enhancer_enabled", {}, { ok: false }, false],
    ["setEnhancerEnabled failing", () => api.setEnhancerEnabled(true), "set_enhancer_enabled", { enabled: true }, { err: "write config.json: disk full" }, { success: false, error: "write config.json: disk full" }],
    ["getEnhancerModel", () => api.getEnhancerModel(), "get_enhancer_model", {}, { ok: null }, null],
    ["setEnhancerModel to none", () => api.setEnhancerModel(null), "set_enhancer_model", { model: null }, { ok: null }, { success: true }],
    ["getEnhancerDefaultModel", () => api.getEnhancerDefaultModel(), "enhancer_default_model", {}, { ok: "vendor/model" }, "vendor/model"],
    ["getOpenRouterApiKey with a key", () => api.getOpenRouterApiKey(), "enhancer_has_api_key", {}, { ok: true }, true],
    ["getOpenRouterApiKey without", () => api.getOpenRouterApiKey(), "enhancer_has_api_key", {}, { ok: false }, null],
    ["getVocabulary", () => api.getVocabulary(), "get_vocabulary", {}, { ok: [{ heard: ["kwor el"], write: "Quorel" }] }, [{ heard: ["kwor el"], write: "Quorel" }]],
    ["setVocabulary", () => api.setVocabulary([{ heard: ["a"], write: "b" }]), "set_vocabulary", { entries: [{ heard: ["a"], write: "b" }] }, { ok: null }, { success: true }],
    ["cancelOpenRouterOAuth", () => api.cancelOpenRouterOAuth(), "cancel_openrouter_oauth", {}, { ok: null }, undefined],
    ["startOpenRouterOAuth cancelled", () => api.startOpenRouterOAuth(), "initiate_openrouter_oauth", {}, { err: api.OAUTH_CANCELLED }, { success: false, error: "OAuth flow cancelled" }],
    ["disconnectOpenRouter", () => api.disconnectOpenRouter(), "enhancer_clear_api_key", {}, { ok: null }, { success: true }],
  ];

  it.each(rows)("%s", async (_, call, command, args, answer, expected) => {
    const core = new FakeCore().answer(command, answer).install();
    const result = await call();
    expect(core.calls).toEqual([{ command, args }]);
    // toStrictEqual: an absent key must stay absent, not become undefined or null.
    expect(result).toStrictEqual(expected);
  });

  it.each([
    ["transcribePcm", () => api.transcribePcm(new Float32Array(1)), "transcribe_pcm"],
    ["acceptEula", () => api.acceptEula(), "accept_eula"],
    ["getEulaStatus", () => api.getEulaStatus(), "get_eula_status"],
  ])("%s rejects with the core's text itself, not an Error around it", async (_, call, command) => {
    new FakeCore().answer(command, { err: "store key: the keyring is locked" }).install();
    const rejection = await call().catch((e: unknown) => e);
    expect(rejection).toBe("store key: the keyring is locked");
  });
});

describe("samples", () => {
  it("sends exactly the bytes a Float32Array views, starting at its offset", async () => {
    const buffer = new ArrayBuffer(24);
    new Float32Array(buffer).set([9, 1.5, -2, 0.25, 9, 9]);
    const view = new Float32Array(buffer, 4, 3);
    const core = new FakeCore()
      .answer("transcribe_pcm", { ok: { success: true, text: "x ", message: null, error: null } })
      .install();

    await api.transcribePcm(view);

    const [body] = core.sent("transcribe_pcm") as Uint8Array[];
    expect(body.buffer).toBe(buffer); // no copy on the page
    expect([body.byteOffset, body.byteLength]).toEqual([4, 12]);
  });

  it.each([
    ["answered", { ok: { success: true, text: "x ", message: null, error: null } }],
    ["refused", { err: "model not loaded" }],
  ])("lets a recording go once transcribe_pcm has %s, and only stop_capture's own", async (_, answer) => {
    const core = new FakeCore()
      .answer("stop_capture", { raw: new Float32Array([0.5, -1, 0.125]) })
      .answer("transcribe_pcm", answer)
      .install();
    const recording = await api.stopCapture();
    const own = new Float32Array([0.25]);

    await api.transcribePcm(recording).catch(() => undefined);
    await api.transcribePcm(own).catch(() => undefined);

    const [sent] = core.sent("transcribe_pcm") as Uint8Array[];
    expect(sent.buffer).toBe(recording.buffer); // the samples themselves went
    expect(recording.buffer.byteLength).toBe(0); // and are gone from the page
    expect(Array.from(own)).toEqual([0.25]); // an array the page made itself is left alone
  });

  it.each([
    ["a recording", new Float32Array([0.5, -1, 0.125]), [0.5, -1, 0.125]],
    ["nothing recorded", new Float32Array(0), []],
  ])("gives %s from stop_capture as floats over the answer's bytes", async (_, raw, samples) => {
    new FakeCore().answer("stop_capture", { raw }).install();
    const result = await api.stopCapture();
    expect(result).toBeInstanceOf(Float32Array);
    expect(Array.from(result)).toEqual(samples);
    expect(result.byteOffset).toBe(0);
  });
});

describe("event subscriptions", () => {
  const fallback = { original: "F13", fallback: "`" };
  it.each<[string, (cb: (...args: unknown[]) => void) => api.Unsubscribe, string, unknown, unknown[]]>([
    ["onToggleRecording", api.onToggleRecording, "hotkey-pressed", "Ctrl+Shift+Space", []],
    ["onShowSettings", api.onShowSettings, "show-settings", null, []],
    ["onCancelRecording", api.onCancelRecording, "cancel-recording", null, []],
    ["onDownloadProgress", api.onDownloadProgress, "download-progress", { type: "installing", percentage: 100 }, [{ type: "installing", percentage: 100 }]],
    ["onEngineStatusChanged", api.onEngineStatusChanged, "engine-status-changed", STATUS, [STATUS]],
    ["onHotkeyLongPress", api.onHotkeyLongPress, "hotkey-long-press", 3001, [3001]],
    ["onCaptureCapReached", api.onCaptureCapReached, "capture-cap-reached", null, []],
    ["onHotkeyFallback", api.onHotkeyFallback, "hotkey-fallback", fallback, [fallback]],
    ["onUpdateAvailable", api.onUpdateAvailable, "update-available", INFO, [INFO]],
  ])("%s hears %s and passes on what it needs", async (_, subscribe, event, payload, received) => {
    const cb = vi.fn();
    const stop = subscribe(cb);
    await settle();
    window.__QUOREL__.emit(event, JSON.stringify(payload));
    window.__QUOREL__.emit(event === "show-settings" ? "hotkey-pressed" : "show-settings", "null");
    stop();
    window.__QUOREL__.emit(event, JSON.stringify(payload));
    expect(cb.mock.calls).toEqual([received]);
  });
});
