// App against a fake core at the bridge: the real api and transport, fake timers and frames.

import { act } from "react";
import { hydrateRoot, type Root } from "react-dom/client";
import { renderToString } from "react-dom/server";
import { beforeAll, describe, expect, it, vi } from "vitest";
import App from "./App";
import { EarlyPill } from "./components/AppFrame";
import { ERROR_TOAST_MS, PROCESSING_DEADLINE_MS } from "./hooks/useDictationCycle";
import { sendStartupReads, startupReadsSettled } from "./lib/startupReads";
import { type Answer, FakeCore } from "./test/fakeCore";
import { mountedPerTest, settle } from "./test/mount";

const FRAME = 16;
/** Long enough between the start and the stop for a recording not to count as a double tap. */
const SPOKEN = 1_000;
const SAMPLES = new Float32Array([0.25, -0.5, 0.125]);

// The gate and the panel are fetched when first shown; fetched here beforehand, each import of them
// is answered at once and not after the test runner's transform, which the fake clock cannot wait for.
beforeAll(async () => {
  await Promise.all([import("./components/EulaGate"), import("./components/Settings")]);
});

const mountApp = mountedPerTest([
  "setTimeout",
  "clearTimeout",
  "setInterval",
  "clearInterval",
  "requestAnimationFrame",
  "cancelAnimationFrame",
  "Date",
]);

function coreWith(answers: Record<string, Answer> = {}) {
  return new FakeCore({
    get_platform: { ok: "linux" },
    get_eula_status: { ok: { accepted: true, currentHash: "ab12", text: "The agreement." } },
    get_always_show_overlay: { ok: true },
    stop_capture: { raw: SAMPLES },
    transcribe_pcm: { ok: { success: true, text: "hello world ", message: null, error: null } },
    ...answers,
  });
}

const mount = (core: FakeCore) => mountApp(core, <App />, FRAME);

async function emit(core: FakeCore, event: string, payload: unknown = null) {
  act(() => core.emit(event, payload));
  await settle();
}

const press = (core: FakeCore) => emit(core, "hotkey-pressed", "`");
const appState = () => document.querySelector("[data-app-state]")?.getAttribute("data-app-state");
/** The toast's heading, once the page shows it: a frame after the switch, in the window the core placed. */
async function toastHeading() {
  await settle(FRAME);
  return document.querySelector("[data-testid=toast-heading]")?.textContent;
}
const toastSeverity = () => document.querySelector("[data-testid=toast]")?.getAttribute("data-severity");
const clickThrough = (core: FakeCore) => core.sent("set_click_through").map((a) => (a as { enable: boolean }).enable);
const modes = (core: FakeCore) => core.sent("set_window_mode").map((a) => (a as { mode: string }).mode);
const button = (text: string) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement | undefined;

/** A whole successful dictation from idle. */
async function dictate(core: FakeCore) {
  await press(core);
  expect(appState()).toBe("recording");
  await press(core);
}

describe("dictation cycle", () => {
  it("records, transcribes the very bytes recorded, pastes, and never switches the window mode", async () => {
    localStorage.setItem("selectedMicId", "pulse:ci_mic");
    const core = await mount(coreWith());
    const start = core.hold("start_capture");

    await press(core);
    expect(appState()).toBe("starting");
    expect(core.sent("start_capture")).toEqual([{ deviceId: "pulse:ci_mic" }]);
    await start.release({ ok: null });
    await settle();
    expect(appState()).toBe("recording");

    const paste = core.hold("paste_text");
    await press(core);
    expect(appState()).toBe("pasting");
    const [body] = core.sentBytes("transcribe_pcm");
    expect(Array.from(body)).toEqual(Array.from(new Uint8Array(SAMPLES.buffer)));
    expect(core.sent("paste_text")).toEqual([{ text: "hello world " }]);
    await paste.release({ ok: null });
    await settle(FRAME);

    expect(appState()).toBe("idle");
    expect(modes(core)).toEqual(["pill"]);
    // idle (at acceptance), starting, recording, processing, pasting, idle
    expect(clickThrough(core)).toEqual([false, false, false, false, true, false]);
  });

  it("has the pill's picture made anew once each new look has faded in, not for the look it opens with", async () => {
    const core = await mount(coreWith());
    await settle(1000);
    expect(core.sent("renew_window")).toEqual([]);
    core.hold("start_capture");
    await press(core);
    expect(appState()).toBe("starting");
    await settle(200);
    expect(core.sent("renew_window")).toEqual([]); // still fading in
    await settle(100);
    expect(core.sent("renew_window")).toHaveLength(1);
  });

  it("sends no device when the saved choice is empty", async () => {
    localStorage.setItem("selectedMicId", "");
    const core = await mount(coreWith());
    await press(core);
    expect(core.sent("start_capture")).toEqual([{ deviceId: null }]);
  });

  it.each<[string, Record<string, Answer>, string, boolean]>([
    ["no microphone at all", { start_capture: { err: "no default input device" } }, "No microphone found", false],
    ["a microphone that cannot open", { start_capture: { err: "stream.play: device busy" } }, "Microphone unavailable", false],
    ["a stream that times out", { start_capture: { err: "build_input_stream: timed out" } }, "Microphone unavailable", false],
    ["a start without a text", { start_capture: { broken: new TypeError("") } }, "Something went wrong", false],
    ["an empty recording", { stop_capture: { raw: new ArrayBuffer(0) } }, "No audio detected", false],
    ["no speech", { transcribe_pcm: { ok: { success: false, text: null, message: "No speech detected", error: null } } }, "No speech detected", false],
    ["an empty transcript", { transcribe_pcm: { ok: { success: true, text: "", message: null, error: null } } }, "No speech detected", false],
    ["a failure without texts", { transcribe_pcm: { ok: { success: false, text: null, message: null, error: null } } }, "No speech detected", false],
    ["no model in the core", { transcribe_pcm: { err: "model not loaded" } }, "Speech model not ready", false],
    ["a transcription without a text", { transcribe_pcm: { broken: new Error("") } }, "Something went wrong", false],
    ["a blocked keystroke", { paste_text: { err: "paste keystroke: SendInput injected 2/4 events (blocked by UIPI or another hook?)" } }, "Couldn't paste the transcript", true],
    ["a paste whose licence check failed", { paste_text: { err: "EULA not accepted" } }, "Couldn't confirm the license terms", true],
    ["a paste nobody took", { paste_text: { err: "paste not taken: the focused window did not ask for the text, so it was left on the clipboard to paste by hand" } }, "Couldn't paste the transcript", true],
  ])("shows a toast for %s and keeps nothing for the next press", async (_, answers, heading, pasted) => {
    const core = await mount(coreWith(answers));
    await press(core);
    if (appState() === "recording") {
      await settle(SPOKEN);
      await press(core);
    }
    expect(appState()).toBe("error");
    expect(await toastHeading()).toBe(heading);
    expect(core.sent("paste_text")).toHaveLength(pasted ? 1 : 0);
    if ("stop_capture" in answers) expect(core.sent("transcribe_pcm")).toHaveLength(0);
  });

  it("drops a transcript that arrives after the deadline, and the next recording asked for while it waits", async () => {
    const core = await mount(coreWith());
    const transcribe = core.hold("transcribe_pcm");
    await dictate(core);
    await press(core);
    expect(core.sent("stop_capture")).toHaveLength(1);
    await settle(PROCESSING_DEADLINE_MS - 1);
    expect(appState()).toBe("processing");
    await settle(1);
    expect(await toastHeading()).toBe("That took too long");

    await transcribe.release({ ok: { success: true, text: "late ", message: null, error: null } });
    await settle();
    expect(core.sent("paste_text")).toHaveLength(0);
    expect(appState()).toBe("error");
  });

  it("gives pasting a deadline of its own, and a late paste answer changes nothing", async () => {
    const core = await mount(coreWith());
    const transcribe = core.hold("transcribe_pcm");
    const paste = core.hold("paste_text");
    await dictate(core);
    await settle(PROCESSING_DEADLINE_MS - 1000);
    await transcribe.release({ ok: { success: true, text: "hi ", message: null, error: null } });
    await settle(PROCESSING_DEADLINE_MS - 1);
    expect(appState()).toBe("pasting");
    await settle(1);
    expect(await toastHeading()).toBe("That took too long");
    await paste.release({ err: "copy: the clipboard could not be owned" });
    await settle();
    expect(await toastHeading()).toBe("That took too long");
  });

  it("shows the hold hint after the paste, as the next view without an idle frame", async () => {
    const core = await mount(coreWith());
    const paste = core.hold("paste_text");
    await press(core);
    await emit(core, "hotkey-long-press", 3200); // let go after a long hold: the recording ends
    await paste.release({ ok: null });
    await settle();
    await settle(FRAME);
    expect(await toastHeading()).toBe("Tap, don't hold");
    expect(toastSeverity()).toBe("hint");
    expect(modes(core)).toEqual(["pill", "error"]);
    expect(clickThrough(core).slice(-2)).toEqual([true, true]); // pasting, then the hint
  });

  it("ends a recording at the capture cap even behind the settings, and shows the cap hint instead of the hold hint", async () => {
    const core = await mount(coreWith());
    const transcribe = core.hold("transcribe_pcm");
    await press(core);
    await emit(core, "show-settings");
    await emit(core, "capture-cap-reached");
    await emit(core, "show-settings");
    // The shortcut was held all along: let go only now, while the capped recording is transcribed.
    await emit(core, "hotkey-long-press", 390_500);
    await emit(core, "show-settings");
    await transcribe.release({ ok: { success: true, text: "hello world ", message: null, error: null } });
    await settle();
    expect(core.sent("paste_text")).toEqual([{ text: "hello world " }]);
    expect(await toastHeading()).toBeUndefined(); // the panel is in front
    await emit(core, "show-settings");
    expect(await toastHeading()).toBe("Recording wrapped up early");

    await settle(ERROR_TOAST_MS);
    expect(appState()).toBe("idle");
    await dictate(core);
    expect(appState()).toBe("idle"); // the hold hint went with the cap hint
  });

  it("ends a recording at the release of a long hold, and shows the hold hint after its paste", async () => {
    const core = await mount(coreWith());
    const paste = core.hold("paste_text");
    await press(core);
    expect(appState()).toBe("recording");
    await settle(1_200);
    await emit(core, "hotkey-long-press", 1_200);
    expect(core.sent("stop_capture")).toHaveLength(1);
    expect(appState()).toBe("pasting");
    await paste.release({ ok: null });
    await settle(FRAME);
    expect(await toastHeading()).toBe("Tap, don't hold");
  });

  it("keeps the hold hint through a failed cycle and shows it after the next paste", async () => {
    const core = await mount(coreWith());
    core.once("transcribe_pcm", { ok: { success: false, text: null, message: "No speech detected", error: null } });
    await press(core);
    await settle(SPOKEN);
    await emit(core, "hotkey-long-press", 4000);
    expect(await toastHeading()).toBe("No speech detected");

    await dictate(core); // the first press dismisses the toast and starts
    expect(await toastHeading()).toBe("Tap, don't hold");
  });

  it.each<[string, Record<string, Answer>]>([
    ["no samples", { stop_capture: { raw: new ArrayBuffer(0) } }],
    ["no speech", { transcribe_pcm: { ok: { success: false, text: null, message: "No speech detected", error: null } } }],
  ])("says that a double tap recorded nothing when it brings %s", async (_, answers) => {
    const core = await mount(coreWith(answers));
    await press(core);
    await settle(300);
    await press(core);
    expect(await toastHeading()).toBe("Stopped right after it started");
    expect(toastSeverity()).toBe("hint");
  });

  it("pastes what a quick tap pair did record", async () => {
    const core = await mount(coreWith());
    await dictate(core);
    expect(core.sent("paste_text")).toEqual([{ text: "hello world " }]);
    expect(appState()).toBe("idle");
  });

  const look = () => document.querySelector("[data-testid=status-pill]")?.getAttribute("data-look");

  it.each<[string, "transcribe_pcm" | "paste_text", number, Answer, string, number]>([
    ["one press while the text is pasted starts the next recording once the paste is answered", "paste_text", 1, { ok: null }, "recording", 2],
    ["one press while the recording is transcribed", "transcribe_pcm", 1, { ok: { success: true, text: "hi ", message: null, error: null } }, "recording", 2],
    ["a second press takes the first back", "paste_text", 2, { ok: null }, "idle", 1],
    ["a failed paste shows its toast first and records nothing after it", "paste_text", 1, { err: "copy: the clipboard could not be owned" }, "error", 1],
  ])("takes every press after the stop: %s", async (_, held, presses, answer, after, starts) => {
    const core = await mount(coreWith());
    const waiting = core.hold(held);
    await dictate(core);
    const before = appState();
    await settle(50);
    for (let n = 0; n < presses; n++) await press(core);
    expect(appState()).toBe(before); // the cycle before goes on, with its watchdog
    expect(look()).toBe(presses % 2 ? "recording" : "processing");
    expect(core.sent("start_capture")).toHaveLength(1);

    await waiting.release(answer);
    await settle();
    expect(appState()).toBe(after);
    expect(core.sent("start_capture")).toHaveLength(starts);
    expect(core.sent("paste_text")).toHaveLength(1);
    if (after === "recording") {
      await press(core); // the press meant to stop it does stop it
      expect(core.sent("stop_capture")).toHaveLength(2);
      expect(core.sent("paste_text")).toHaveLength(2);
    }
  });

  it("starts the queued recording before the hints, keeping the hold hint for its paste and dropping the cap hint", async () => {
    const core = await mount(coreWith());
    const paste = core.hold("paste_text");
    await press(core);
    await emit(core, "hotkey-long-press", 3200);
    await emit(core, "capture-cap-reached");
    await press(core);
    await paste.release({ ok: null });
    await settle(FRAME);
    expect(appState()).toBe("recording");

    await press(core);
    expect(await toastHeading()).toBe("Tap, don't hold");
  });

  it("cancels a recording without a toast and drops both queued hints", async () => {
    const core = await mount(coreWith());
    // A hold let go while nothing recorded queues the hint alone.
    await emit(core, "hotkey-long-press", 4000);
    await press(core);
    await emit(core, "cancel-recording");
    expect(core.sent("cancel_capture")).toHaveLength(1);
    expect(appState()).toBe("idle");

    await dictate(core);
    expect(appState()).toBe("idle");
    expect(core.sent("paste_text")).toHaveLength(1);
  });

  it.each([
    ["idle", async () => {}],
    ["processing", async (core: FakeCore) => {
      core.hold("transcribe_pcm");
      await dictate(core);
    }],
  ])("ignores the cancel and the cap in %s", async (expected, reach) => {
    const core = await mount(coreWith());
    await reach(core);
    await emit(core, "cancel-recording");
    await emit(core, "capture-cap-reached");
    expect(appState()).toBe(expected);
    expect(core.sent("cancel_capture")).toHaveLength(0);
    expect(core.sent("stop_capture")).toHaveLength(expected === "idle" ? 0 : 1);
  });

  it("keeps processing and its watchdog when the start answers after a press has begun the stop", async () => {
    const core = await mount(coreWith());
    const start = core.hold("start_capture");
    core.hold("transcribe_pcm");
    await press(core);
    await press(core);
    expect(appState()).toBe("processing");
    expect(core.sent("stop_capture")).toHaveLength(1);

    await start.release({ ok: null });
    await settle();
    expect(appState()).toBe("processing");
    await settle(PROCESSING_DEADLINE_MS);
    expect(await toastHeading()).toBe("That took too long");
  });

  it("abandons the stop path when the pending start then fails", async () => {
    const core = await mount(coreWith());
    const start = core.hold("start_capture");
    const stop = core.hold("stop_capture");
    await press(core);
    await press(core);
    await start.release({ err: "stream.play: device busy" });
    await settle();
    expect(await toastHeading()).toBe("Microphone unavailable");
    await stop.release({ raw: SAMPLES });
    await settle();
    expect(core.sent("transcribe_pcm")).toHaveLength(0);
    expect(await toastHeading()).toBe("Microphone unavailable");
  });

  it("makes one stop of a press and the capture cap that arrive before a render", async () => {
    const core = await mount(coreWith());
    await press(core);
    await act(async () => {
      core.emit("hotkey-pressed", "`");
      core.emit("capture-cap-reached");
    });
    await settle();
    expect(core.sent("stop_capture")).toHaveLength(1);
    expect(core.sent("paste_text")).toEqual([{ text: "hello world " }]);
  });

  it("stays quiet about a start that a cancel and a new start have superseded", async () => {
    const core = await mount(coreWith());
    const first = core.hold("start_capture");
    const second = core.hold("start_capture");
    await press(core);
    await emit(core, "cancel-recording");
    await press(core);
    await first.release({ ok: null });
    await settle();
    expect(appState()).toBe("starting");
    await second.release({ ok: null });
    await settle();
    expect(appState()).toBe("recording");
  });

  it("shows the model toast until the engine reports a model, then a press on the toast records", async () => {
    const core = await mount(coreWith({ load_model: { err: "missing model file: /m/encoder.int8.onnx" } }));
    await press(core);
    expect(await toastHeading()).toBe("Speech model not ready");
    expect(core.sent("start_capture")).toHaveLength(0);

    await emit(core, "engine-status-changed", { available: true, running: true, loading: false, loadError: null });
    await press(core);
    expect(appState()).toBe("recording");
    await settle(ERROR_TOAST_MS); // the dismissed toast's timer never fires
    expect(appState()).toBe("recording");
  });

  it.each<[string, object | null, string, string]>([
    ["a model not downloaded", null, "Speech model not ready", "Open Settings to download the speech recognition model."],
    ["a load under way", { loading: true, loadError: null }, "Speech model still loading", "Quorel is getting the speech recognition model ready. Try again in a moment."],
    ["a failed load", { loading: false, loadError: "create recognizer: model type mismatch" }, "Speech model failed to load", "Open Settings and press Repair model. create recognizer: model type mismatch"],
  ])("answers a press before the model is ready after %s with what helps", async (_, engine, heading, body) => {
    const core = await mount(coreWith({ load_model: { err: "missing model file: /m/encoder.int8.onnx" } }));
    if (engine) await emit(core, "engine-status-changed", { available: true, running: false, ...engine });
    await press(core);
    expect(await toastHeading()).toBe(heading);
    expect(document.querySelector("[data-testid=toast-body]")?.textContent).toBe(body);
    expect(core.sent("start_capture")).toHaveLength(0);
  });

  // [case, the folder at the press, heading, body, whether the press starts a load]
  it.each<[string, object, string, string, boolean]>([
    ["all four placed since the start", { configured: false, missing: [] }, "Speech model still loading", "Quorel is getting the speech recognition model ready. Try again in a moment.", true],
    ["one missing, with a download", { configured: true, missing: ["decoder.int8.onnx"] }, "Speech model incomplete", "The model folder lacks decoder.int8.onnx. Open Settings and press Download Model.", false],
    ["none, with a download", { configured: true, missing: ["encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"] }, "Speech model not ready", "Open Settings to download the speech recognition model.", false],
    ["two missing, without a download", { configured: false, missing: ["joiner.int8.onnx", "tokens.txt"] }, "Speech model not installed", "Put joiner.int8.onnx and tokens.txt in the model folder shown in Settings, then press again.", false],
    ["a folder it may not open", { configured: false, missing: ["encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"], folder_error: "Permission denied" }, "Model folder unreadable", "Quorel cannot open the model folder (Permission denied). Check its permissions, then press again.", false],
    ["none, without a download", { configured: false, missing: ["encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"] }, "Speech model not installed", "Put the speech model's four files in the model folder shown in Settings, then press again.", false],
  ])(
    "looks at the model folder at a press after %s",
    async (_, files, heading, body, loads) => {
      const core = await mount(
        coreWith({
          load_model: { err: "missing model file: /m/encoder.int8.onnx" },
          model_status: { ok: { downloaded: false, available: true, downloading: false, folder: "/m", total_bytes: 0, folder_error: null, ...files } },
        }),
      );
      await press(core);
      expect(await toastHeading()).toBe(heading);
      expect(document.querySelector("[data-testid=toast-body]")?.textContent).toBe(body);
      expect(core.sent("load_model")).toHaveLength(loads ? 2 : 1); // the page's own at start, then the press's
      expect(core.sent("start_capture")).toHaveLength(0);
    },
  );

  it("lets only the latest toast's timer end it", async () => {
    const core = await mount(coreWith({ load_model: { err: "model load already in progress" } }));
    await press(core);
    await settle(5_000);
    await press(core); // dismissed and replaced by the same toast, with a fresh timer
    await settle(ERROR_TOAST_MS - 5_000);
    expect(appState()).toBe("error");
    await settle(5_000);
    expect(appState()).toBe("idle");
  });
});

describe("start-up and the EULA", () => {
  it.each<[string, Record<string, Answer>, string | undefined]>([
    ["a tray shows the icon", { tray_icon_shown: { ok: true } }, undefined],
    ["no tray shows the icon", { tray_icon_shown: { ok: false } }, "No tray icon on this desktop"],
  ])("after the gate's acceptance, where %s, tells how to reach Settings or not", async (_, answers, heading) => {
    const core = coreWith({ get_eula_status: { ok: { accepted: false, currentHash: "ab12", text: "Short terms." } }, ...answers });
    await mount(core);
    await settle(FRAME);
    await act(async () => button("I Agree")!.click());
    await settle();
    expect(await toastHeading()).toBe(heading);
  });

  it("tells once of a start that set an unusable settings file aside, naming the kept copy", async () => {
    const core = coreWith();
    core.once("take_startup_notice", { ok: "settings file unreadable: kept as ~/.config/com.quorel.app/config.json.invalid" });
    await mount(core);
    await settle();
    expect(await toastHeading()).toBe("Settings file unreadable");
    expect(document.querySelector("[data-testid=toast-body]")?.textContent).toContain("~/.config/com.quorel.app/config.json.invalid");
    expect(core.sent("take_startup_notice")).toHaveLength(1);
  });

  it("sends nothing to the window and hears nothing while the status is read; the gate alone until accepted", async () => {
    const core = coreWith();
    const status = core.hold("get_eula_status");
    await mount(core);
    await press(core);
    await settle(1_000);
    expect(core.commands()).toEqual(["get_platform", "get_eula_status"]);
    expect(document.querySelector("[data-app-state]")).toBeNull();

    await status.release({ ok: { accepted: false, currentHash: "ab12", text: "Short terms." } });
    await settle();
    await settle(FRAME);
    expect(button("I Agree")).toBeDefined();
    expect(modes(core)).toEqual(["settings"]);
    expect(clickThrough(core)).toEqual([false]);
    await press(core);
    await emit(core, "capture-cap-reached");
    expect(core.commands("start_capture", "stop_capture", "load_model")).toEqual([]);

    await act(async () => button("I Agree")!.click());
    await settle(FRAME);
    expect(core.sent("accept_eula")).toHaveLength(1);
    expect(modes(core)).toEqual(["settings", "pill"]);
    expect(core.commands("load_model", "get_always_show_overlay")).toEqual(["get_always_show_overlay", "load_model"]);
    await press(core);
    expect(appState()).toBe("recording");
  });

  it("retries a failed status read 1, 2, 4 ... s apart, at most 30 s, showing each failure and hearing nothing", async () => {
    const core = coreWith({ get_eula_status: { broken: new TypeError("Load failed") } });
    await mount(core);
    const reads = () => core.sent("get_eula_status").length;
    const at: number[] = [];
    for (let second = 1; second <= 91; second++) {
      const before = reads();
      await settle(1_000);
      if (reads() > before) at.push(second);
    }
    expect(at).toEqual([1, 3, 7, 15, 31, 61, 91]);
    expect(await toastHeading()).toBe("Something went wrong");
    expect(modes(core)).toContain("error");
    await press(core);
    expect(core.commands("start_capture", "load_model")).toEqual([]);

    core.answer("get_eula_status", { ok: { accepted: true, currentHash: "ab12", text: "t" } });
    await settle(30_000);
    await settle(ERROR_TOAST_MS);
    expect(appState()).toBe("idle");
    await press(core);
    expect(appState()).toBe("recording");
  });

  it("takes up the reads sent before the first render, and retries a failed one anew", async () => {
    const core = coreWith().install();
    core.once("get_eula_status", { broken: new TypeError("Load failed") });
    sendStartupReads();
    expect(core.commands()).toEqual(["get_platform", "get_eula_status"]);
    await mount(core);
    expect(core.commands("get_platform", "get_eula_status")).toEqual(["get_platform", "get_eula_status"]);
    expect(await toastHeading()).toBe("Something went wrong");

    await settle(1_000);
    expect(core.sent("get_eula_status")).toHaveLength(2);
    await settle(ERROR_TOAST_MS);
    await settle(FRAME);
    expect(appState()).toBe("idle");
    expect(modes(core).at(-1)).toBe("pill");
  });

  it.each([
    ["an accepted licence: the pill's window is placed before React ran, and not asked for again", true, true, ["set_window_mode", "get_always_show_overlay"], ["pill"], true],
    ["the indicator off: the window is placed all the same, and the pill not drawn", true, false, ["set_window_mode", "get_always_show_overlay"], ["pill"], false],
    ["a licence to accept: the gate's mode waits for the render that draws it", false, true, [], ["settings"], false],
  ])("%s", async (_, accepted, indicator, early, placed, pill) => {
    const core = coreWith({
      get_eula_status: { ok: { accepted, currentHash: "ab12", text: "Terms." } },
      get_always_show_overlay: { ok: indicator },
    }).install();
    sendStartupReads();
    await startupReadsSettled();
    expect(core.commands()).toEqual(["get_platform", "get_eula_status", ...early]);
    await mount(core);
    expect(document.querySelector("[data-testid=status-pill]") !== null).toBe(pill);
    await settle(FRAME * 2);
    expect(modes(core)).toEqual(placed);
    expect(core.sent("reveal_window")).toHaveLength(1);
  });

  it("takes over the pill the entry drew as it stands, writing nothing into it but the frame's state", async () => {
    // Anything drawn there anew would be laid over the pill's picture, its translucent circle over itself.
    const core = coreWith().install();
    sendStartupReads();
    await startupReadsSettled();
    const container = document.createElement("div");
    container.innerHTML = renderToString(<EarlyPill />);
    document.body.append(container);
    const pill = container.querySelector("[data-testid=status-pill]");
    const written: MutationRecord[] = [];
    const writes = new MutationObserver((records) => written.push(...records));
    writes.observe(container, { subtree: true, childList: true, attributes: true, characterData: true });
    // A markup React would redraw comes as an error; one whose attributes differ only as a warning,
    // and keeps them.
    const errors: unknown[] = [];
    const warned = vi.spyOn(console, "error");
    let root: Root | undefined;
    await act(async () => {
      root = hydrateRoot(container, <App />, { onRecoverableError: (error) => errors.push(error) });
    });
    await settle(FRAME * 2);
    try {
      expect(errors).toEqual([]);
      expect(warned).not.toHaveBeenCalled();
      written.push(...writes.takeRecords());
      const frame = container.firstElementChild;
      const states = ["data-app-state", "data-model-loaded"];
      expect(written.filter((r) => r.target !== frame || !states.includes(r.attributeName ?? ""))).toEqual([]);
      expect(container.querySelector("[data-testid=status-pill]")).toBe(pill);
      expect(appState()).toBe("idle");
      expect(core.sent("reveal_window")).toHaveLength(1);
    } finally {
      warned.mockRestore();
      writes.disconnect();
      act(() => root?.unmount());
    }
  });

  it("asks for the pill's window again when the core could not place it with the status", async () => {
    const core = coreWith().install();
    core.once("set_window_mode", { err: "no window" });
    sendStartupReads();
    await startupReadsSettled();
    await mount(core);
    await settle(FRAME * 2);
    expect(modes(core)).toEqual(["pill", "pill"]);
    expect(appState()).toBe("idle");
    expect(core.sent("reveal_window")).toHaveLength(1);
  });

  it("starts as the pill for an acceptance behind a locked keyring, says to unlock it, and shows the gate once it holds none", async () => {
    const locked = "Your keyring is locked: unlock it, then try again";
    const core = coreWith({
      get_eula_status: { ok: { accepted: false, currentHash: "ab12", text: "Terms.", storageError: locked, keyringLocked: true } },
      start_capture: { err: locked },
    }).install();
    sendStartupReads();
    await startupReadsSettled();
    expect(core.commands()).toEqual(["get_platform", "get_eula_status", "set_window_mode", "get_always_show_overlay"]);
    await mount(core);
    expect(document.querySelector("[data-testid=status-pill]")).not.toBeNull();
    expect(core.commands("load_model")).toEqual(["load_model"]);

    await press(core);
    expect(await toastHeading()).toBe("Keyring locked");
    expect(document.body.textContent).toContain(locked);

    // Unlocked, the keyring holds an acceptance of another text.
    core.answer("start_capture", { err: "EULA not accepted" });
    core.answer("get_eula_status", { ok: { accepted: false, currentHash: "ab12", text: "New terms.", storageError: null } });
    await press(core);
    await settle(FRAME);
    await settle(FRAME);
    expect(button("I Agree")).toBeDefined();
    expect(modes(core).at(-1)).toBe("settings");
  });

  it("shows the gate with the reason when the keyring could not be read", async () => {
    const reason = "No keyring service is running: install gnome-keyring or KWallet, then restart Quorel";
    await mount(coreWith({ get_eula_status: { ok: { accepted: false, currentHash: "ab12", text: "Terms.", storageError: reason } } }));
    await settle(FRAME);
    expect(button("I Agree")).toBeDefined();
    expect(document.querySelector("[role=alert]")?.textContent).toBe(reason);
  });
});

describe("window", () => {
  it("switches to the toast's mode in the next frame with click-through on, and back when it ends", async () => {
    const core = await mount(coreWith({ load_model: { err: "x" } }));
    await press(core);
    expect(modes(core)).toEqual(["pill"]);
    expect(clickThrough(core).at(-1)).toBe(true);
    await settle(FRAME);
    expect(modes(core)).toEqual(["pill", "error"]);
    await settle(ERROR_TOAST_MS);
    await settle(FRAME);
    expect(modes(core)).toEqual(["pill", "error", "pill"]);
    expect(clickThrough(core).at(-1)).toBe(false);
  });

  it("goes on showing the view last in place until the new view's window is placed, also when the switch fails", async () => {
    const core = await mount(coreWith({ load_model: { err: "x" } }));
    const pill = () => document.querySelector("[data-testid=status-pill]");
    const toast = core.hold("set_window_mode");
    await press(core);
    expect(appState()).toBe("error");
    // Neither the frame before the switch nor those while it is under way is empty or the toast.
    for (const step of [0, FRAME, FRAME * 4]) {
      await settle(step);
      expect([pill() !== null, document.querySelector("[data-testid=toast]")]).toEqual([true, null]);
    }
    expect(modes(core)).toEqual(["pill", "error"]);
    await toast.release({ ok: null });
    await settle();
    expect([pill(), document.querySelector("[data-testid=toast-heading]")?.textContent]).toEqual([
      null,
      "Speech model not ready",
    ]);

    core.once("set_window_mode", { err: "window is gone" });
    await settle(ERROR_TOAST_MS);
    expect(appState()).toBe("idle");
    expect(pill()).toBeNull(); // the toast stays until the switch back has been answered
    await settle(FRAME);
    expect(modes(core)).toEqual(["pill", "error", "pill"]);
    expect(pill()).not.toBeNull();
  });

  it("has the core show the window a switch concealed only once the new view is painted at the window's size", async () => {
    const size = { width: 96, height: 96 };
    vi.spyOn(window, "innerWidth", "get").mockImplementation(() => size.width);
    vi.spyOn(window, "innerHeight", "get").mockImplementation(() => size.height);
    const reveals = (core: FakeCore) => core.sent("reveal_window");
    const core = coreWith({ load_model: { err: "x" } });
    const status = core.hold("get_eula_status");
    await mountApp(core, <App />, FRAME * 4);
    expect(reveals(core)).toEqual([]); // no mode placed yet: the window stays as start-up concealed it
    await status.release({ ok: { accepted: true, currentHash: "ab12", text: "The agreement." } });
    await settle();
    expect(modes(core)).toEqual(["pill"]); // the first mode waits for no frame
    // The frame that shows the pill, and the next one, which finds it painted.
    await settle(FRAME);
    expect(reveals(core)).toEqual([]);
    await settle(FRAME);
    expect(reveals(core)).toEqual([{ width: 96, height: 96 }]);

    const toast = core.hold("set_window_mode");
    await press(core);
    await settle(FRAME * 4);
    expect(modes(core)).toEqual(["pill", "error"]);
    expect(reveals(core)).toHaveLength(1); // the switch is not answered yet
    await toast.release({ ok: null });
    await settle(FRAME * 4);
    // Answered, but the page still has the pill's size: that frame's size is not the window's, and
    // the core, which knows the window's, keeps it concealed.
    expect(reveals(core)).toEqual([{ width: 96, height: 96 }, { width: 96, height: 96 }]);
    size.width = 340;
    act(() => window.dispatchEvent(new Event("resize")));
    await settle(FRAME * 2);
    expect(reveals(core).at(-1)).toEqual({ width: 340, height: 96 });

    // Back to the pill at the toast's end.
    await settle(ERROR_TOAST_MS);
    size.width = 96;
    act(() => window.dispatchEvent(new Event("resize")));
    await settle(FRAME); // the switch
    await settle(FRAME * 2); // and the painted frame
    expect(modes(core)).toEqual(["pill", "error", "pill"]);
    expect(reveals(core).at(-1)).toEqual({ width: 96, height: 96 });

    // A window hidden before the page's frame came gives that frame once it is shown again.
    const count = reveals(core).length;
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    await settle(FRAME * 2);
    expect(reveals(core)).toHaveLength(count + 1);
  });

  it("shows a placed toast in whatever width its window has", async () => {
    // A 340-pixel window at 120 dpi, where WebKit zooms the page by 1.25, or a window the screen
    // had no room for.
    vi.spyOn(window, "innerWidth", "get").mockReturnValue(272);
    const core = await mount(coreWith({ load_model: { err: "x" } }));
    const shows = () => [
      document.querySelector("[data-testid=status-pill]") !== null,
      document.querySelector("[data-testid=toast]") !== null,
    ];
    const toast = core.hold("set_window_mode");
    await press(core);
    await settle(FRAME);
    expect(shows()).toEqual([true, false]); // not placed yet: the pill stays
    await toast.release({ ok: null });
    await settle();
    expect(shows()).toEqual([false, true]);
  });

  it("sends no mode for a toast that lasts less than a frame", async () => {
    const core = await mount(coreWith());
    core.once("start_capture", { err: "no default input device" });
    await press(core);
    expect(appState()).toBe("error");
    await press(core); // dismissed before the next frame, and recording again
    await settle(FRAME);
    expect(appState()).toBe("recording");
    expect(modes(core)).toEqual(["pill"]);
  });

  it("sends the mode without an animation frame, as a hidden web view gets none", async () => {
    vi.stubGlobal("requestAnimationFrame", () => 0);
    const core = await mount(coreWith());
    await settle(50);
    expect(modes(core)).toEqual(["pill"]);
    await emit(core, "show-settings"); // hides the window first
    await settle(49);
    expect(modes(core)).toEqual(["pill"]);
    await settle(1);
    expect(modes(core)).toEqual(["pill", "settings"]);
  });

  it("hides the window 50 ms after every return to idle with the indicator off; a press within them cancels it", async () => {
    const core = await mount(coreWith({ get_always_show_overlay: { ok: false } }));
    await settle(50);
    expect(core.sent("hide_window")).toHaveLength(1);
    expect(document.querySelector("[data-testid=status-pill]")).toBeNull();

    await dictate(core);
    await settle(49);
    await press(core);
    await settle(1_000);
    expect(core.sent("hide_window")).toHaveLength(1);
    expect(appState()).toBe("recording");
  });

  it.each<[string, Answer | "pending", number]>([
    ["linux", { ok: "linux" }, 1],
    ["win32", { ok: "win32" }, 1],
    ["a platform not known yet", "pending", 1],
    ["darwin", { ok: "darwin" }, 0],
  ])("on %s, hides before opening the settings, never before closing them", async (_, platform, hides) => {
    const core = coreWith();
    if (platform === "pending") core.hold("get_platform");
    else core.answer("get_platform", platform);
    await mount(core);

    await emit(core, "show-settings");
    await settle(FRAME);
    expect(core.sent("hide_window")).toHaveLength(hides);
    expect(document.querySelector("[data-testid=settings]")).not.toBeNull();
    expect(modes(core)).toEqual(["pill", "settings"]);
    await press(core); // ignored while the panel is open
    expect(core.sent("start_capture")).toHaveLength(0);
    const indicatorReads = core.sent("get_always_show_overlay").length;

    await emit(core, "show-settings");
    await settle(FRAME);
    expect(core.sent("hide_window")).toHaveLength(hides);
    expect(core.sent("get_always_show_overlay")).toHaveLength(indicatorReads);
    expect(modes(core)).toEqual(["pill", "settings", "pill"]);
  });

  it("shows the window again after two quick show-settings that a slow core answers late", async () => {
    const core = await mount(coreWith());
    await settle(FRAME);
    expect(modes(core)).toEqual(["pill"]);
    const firstHide = core.hold("hide_window");
    await emit(core, "show-settings");
    const secondHide = core.hold("hide_window");
    await emit(core, "show-settings");
    await settle(10);
    await firstHide.release({ ok: null });
    await secondHide.release({ ok: null });
    await settle(FRAME);
    // The panel opened and closed within one frame, but the window was hidden meanwhile: only a
    // mode request shows it again.
    expect(document.querySelector("[data-testid=settings]")).toBeNull();
    expect(core.sent("hide_window")).toHaveLength(2);
    expect(modes(core)).toEqual(["pill", "pill"]);
  });

  it("skips a mode only once the core has confirmed it", async () => {
    const core = coreWith();
    core.once("set_window_mode", { err: "no main window" });
    await mount(core);
    await settle(FRAME);
    core.once("start_capture", { err: "no default input device" });
    await press(core);
    await press(core); // the toast is dismissed within the frame: the mode is "pill" again
    await settle(FRAME);
    expect(modes(core)).toEqual(["pill", "pill"]);
    await press(core);
    core.once("start_capture", { err: "no default input device" });
    await press(core);
    await press(core);
    await settle(FRAME);
    expect(modes(core)).toEqual(["pill", "pill"]); // confirmed this time
  });

  it("does not open the settings when the hide fails; Close re-reads the indicator and stays open if that fails", async () => {
    const core = await mount(coreWith());
    core.once("hide_window", { err: "no main window" });
    await emit(core, "show-settings");
    expect(document.querySelector("[data-testid=settings]")).toBeNull();

    await emit(core, "show-settings");
    await settle(FRAME);
    core.once("get_always_show_overlay", { err: "settings unreadable" });
    await act(async () => button("Close")!.click());
    await settle();
    expect(document.querySelector("[data-testid=settings]")).not.toBeNull();

    core.once("get_always_show_overlay", { ok: false });
    await act(async () => button("Close")!.click());
    await settle(50);
    expect(document.querySelector("[data-testid=settings]")).toBeNull();
    expect(core.sent("hide_window")).toHaveLength(3); // two openings, then the idle hide
  });

  it("saves a dragged pill once, 400 ms after its last move, and no other move", async () => {
    const core = await mount(coreWith());
    const pill = () => document.querySelector("[data-testid=status-pill]")!;
    await emit(core, "quorel://window-moved", { x: 5, y: 5 });
    await settle(1_000);
    expect(core.sent("save_pill_position")).toEqual([]);

    await act(async () => pill().dispatchEvent(new MouseEvent("mousedown", { button: 2, bubbles: true })));
    await settle();
    expect(core.commands("shell/start_dragging")).toEqual([]);
    await act(async () => pill().dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true })));
    await settle();
    expect(core.commands("shell/start_dragging")).toHaveLength(1);

    await emit(core, "quorel://window-moved", { x: 10, y: 10 });
    await settle(300);
    await emit(core, "quorel://window-moved", { x: 200, y: 150 });
    await settle(399);
    expect(core.sent("save_pill_position")).toEqual([]);
    await settle(1);
    expect(core.sent("save_pill_position")).toEqual([{ x: 200, y: 150 }]);

    await emit(core, "quorel://window-moved", { x: 300, y: 300 }); // the drag is over
    await settle(1_000);
    expect(core.sent("save_pill_position")).toHaveLength(1);
  });

  it("never saves moves made in the toast's mode", async () => {
    const core = await mount(coreWith({ load_model: { err: "x" } }));
    await act(async () =>
      document.querySelector("[data-testid=status-pill]")!.dispatchEvent(new MouseEvent("mousedown", { button: 0, bubbles: true })),
    );
    await press(core);
    await settle(FRAME);
    await emit(core, "quorel://window-moved", { x: 900, y: 700 });
    await settle(1_000);
    expect(core.sent("save_pill_position")).toEqual([]);
  });
});
