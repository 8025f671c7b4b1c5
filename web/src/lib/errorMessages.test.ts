import { describe, expect, it } from "vitest";
import {
  CAPTURE_CAP_HINT_KEY,
  classifyError,
  HOTKEY_HOLD_HINT_KEY,
  MODEL_NOT_READY,
  modelNotReadyText,
  NO_TRAY_HINT_KEY,
  QUICK_TAP_HINT_KEY,
} from "./errorMessages";

const FALLBACK = "Something went wrong";

describe("classifyError", () => {
  // Texts as the core and the page send them; the Linux core keeps the matched texts verbatim.
  it.each<[string | null | undefined, string]>([
    [HOTKEY_HOLD_HINT_KEY, "Tap, don't hold"],
    [CAPTURE_CAP_HINT_KEY, "Recording wrapped up early"],
    [QUICK_TAP_HINT_KEY, "Stopped right after it started"],
    [NO_TRAY_HINT_KEY, "No tray icon on this desktop"],
    [`${QUICK_TAP_HINT_KEY} `, FALLBACK],
    [` ${HOTKEY_HOLD_HINT_KEY}`, FALLBACK],
    [`${CAPTURE_CAP_HINT_KEY}!`, FALLBACK],
    [HOTKEY_HOLD_HINT_KEY.toUpperCase(), FALLBACK],
    ["Model not ready — open Settings to download", "Speech model not ready"],
    ["model not loaded", "Speech model not ready"],
    ["No audio captured", "No audio detected"],
    ["no default input device", "No microphone found"],
    ["default_input_config: no such source", "Microphone unavailable"],
    ["unsupported sample format: s24-32le", "Microphone unavailable"],
    ["build_input_stream: pa_stream_connect_record: Connection refused", "Microphone unavailable"],
    ["build_input_stream: timed out", "Microphone unavailable"],
    ["stream.play: Access denied", "Microphone unavailable"],
    ["the sound server did not answer", "Sound system not answering"],
    ["copy: could not take the CLIPBOARD selection", "Couldn't paste the transcript"],
    ["copy: no X display", "Couldn't paste the transcript"],
    ["paste keystroke: SendInput injected 2/4 events (blocked by UIPI or another hook?)", "Couldn't paste the transcript"],
    ["SENDINPUT refused", "Couldn't paste the transcript"],
    ["paste not taken: the focused window did not ask for the text, so it was left on the clipboard to paste by hand", "Couldn't paste the transcript"],
    ["Paste failed", "Couldn't paste the transcript"],
    ["clipboard: access denied", "Couldn't paste the transcript"],
    ["Access Denied", "Microphone permission needed"],
    ["not authorized to record", "Microphone permission needed"],
    ["No speech detected", "No speech detected"],
    ["empty transcript", "No speech detected"],
    ["transcription timed out", "That took too long"],
    ["EULA not accepted", "Couldn't confirm the license terms"],
    ["model still loading", "Speech model still loading"],
    ["model load failed: model not loaded", "Speech model failed to load"],
    ["model load failed: timed out", "Speech model failed to load"],
    ["Your keyring is locked: unlock it, then try again", "Keyring locked"],
    ["No keyring service is running: install gnome-keyring or KWallet, then restart Quorel", "No keyring"],
    ["The keyring did not answer in time: try again in a moment", "Keyring not answering"],
    ["store key: Your keyring is locked: unlock it, then try again", "Keyring unavailable"],
    ["settings file unreadable: kept as ~/.config/com.quorel.app/config.json.invalid", "Settings file unreadable"],
    ["settings file unreadable: no copy kept", "Settings file unreadable"],
    // Only at the start: the words elsewhere are no such notice.
    ["the settings file unreadable: permission denied", "Microphone permission needed"],
    ["Failed to start recording", FALLBACK],
    ["Transcription failed", FALLBACK],
    ["audio thread gone: channel closed", FALLBACK],
    ["decode task: worker panicked", FALLBACK],
    ["", FALLBACK],
    [null, FALLBACK],
    [undefined, FALLBACK],
  ])("%j gives %j", (raw, heading) => {
    expect(classifyError(raw).heading).toBe(heading);
  });

  it("promises no download where the core lacks a model, as a build may have none", () => {
    expect(classifyError("model not loaded").body).not.toMatch(/download/i);
    expect(classifyError("model not loaded").body).toMatch(/Settings/);
  });

  it("shows the keyring's texts whole, as they say what to do", () => {
    for (const text of [
      "Your keyring is locked: unlock it, then try again",
      "No keyring service is running: install gnome-keyring or KWallet, then restart Quorel",
      "The keyring did not answer in time: try again in a moment",
    ]) {
      expect(classifyError(text).body).toBe(text);
      expect(classifyError(text).body).not.toMatch(/platform storage/i);
    }
  });

  it("marks the hints as hints and everything else as errors", () => {
    expect(classifyError(HOTKEY_HOLD_HINT_KEY).severity).toBe("hint");
    expect(classifyError(CAPTURE_CAP_HINT_KEY).severity).toBe("hint");
    expect(classifyError(QUICK_TAP_HINT_KEY).severity).toBe("hint");
    expect(classifyError(NO_TRAY_HINT_KEY).severity).toBe("hint");
    expect(classifyError("no default input device").severity).toBe("error");
    expect(classifyError("").severity).toBe("error");
  });

  it("words a press before the model is ready by what keeps it from being ready", () => {
    expect(modelNotReadyText(null)).toBe(MODEL_NOT_READY);
    expect(modelNotReadyText({ loading: false, loadError: null })).toBe(MODEL_NOT_READY);
    expect(classifyError(modelNotReadyText({ loading: true, loadError: null })).heading).toBe("Speech model still loading");
    const failed = classifyError(modelNotReadyText({ loading: false, loadError: "create recognizer: bad tokens" }));
    expect(failed.heading).toBe("Speech model failed to load");
    expect(failed.body).toBe("Open Settings and press Repair model. create recognizer: bad tokens");
  });

  it("tells a paste nobody took apart: the transcript is on the clipboard, not only in the tray", () => {
    const notTaken = classifyError("paste not taken: the focused window did not ask for the text, so it was left on the clipboard to paste by hand");
    expect(notTaken.body).toMatch(/on the clipboard/);
    expect(classifyError("paste keystroke: SendInput injected 0/4 events").body).toMatch(/Copy Last Transcript/);
  });

  it("says where an unusable settings file was kept, path and all", () => {
    const kept = classifyError("settings file unreadable: kept as ~/.config/com.quorel.app/config.json.invalid");
    expect(kept.body).toBe("Quorel started with default settings. Your old file is kept as ~/.config/com.quorel.app/config.json.invalid");
    expect(classifyError("settings file unreadable: no copy kept").body).toMatch(/could not be kept; the log says why/);
  });

  it("answers the same shared record every time for the same text", () => {
    const first = classifyError("Paste failed");
    expect(classifyError("Paste failed")).toBe(first);
    expect(classifyError("x")).toBe(classifyError(undefined));
  });
});
