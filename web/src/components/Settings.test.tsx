// The panel against a fake core at the bridge: the real api and transport, fake timers.

import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { type Answer, FakeCore } from "../test/fakeCore";
import { mountedPerTest, settle } from "../test/mount";
import Settings from "./Settings";

const mount = mountedPerTest(["setTimeout", "clearTimeout", "setInterval", "clearInterval"]);

const CONNECTED: Record<string, Answer> = {
  get_platform: { ok: "linux" },
  enhancer_has_api_key: { ok: true },
  is_enhancer_enabled: { ok: true },
  get_enhancer_model: { ok: null },
  set_enhancer_model: { ok: null },
};

const ALL_FOUR = ["encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"];
const STOPPED = { available: true, running: false, loading: false, loadError: null };

const open = (core: FakeCore) => mount(core, <Settings onClose={() => {}} />);

const text = () => document.body.textContent ?? "";
const q = <T extends Element>(selector: string) => document.querySelector<T>(selector);
const button = (name: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === name);

async function type(input: HTMLInputElement, value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function key(init: KeyboardEventInit) {
  await act(async () => {
    document.body.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  });
  await settle();
}

describe("loading", () => {
  it("applies the reads together, keeps what events set meanwhile, and shows the defaults of failed reads", async () => {
    localStorage.setItem("selectedMicId", "pulse:unplugged");
    const core = new FakeCore({
      get_platform: { ok: "linux" },
      list_audio_devices: {
        ok: [
          { id: "pulse:ci_mic", label: "CI Microphone", isDefault: true },
          { id: "pulse:steam", label: "Steam Streaming Microphone", isDefault: false },
          { id: "pulse:steamy", label: "Steamy Mic", isDefault: false },
        ],
      },
      get_current_hotkey: { err: "unknown command" },
      get_version: { err: "unknown command" },
      get_auto_start: { err: "unknown command" },
      get_auto_update_enabled: { err: "unknown command" },
      get_always_show_overlay: { ok: false },
      model_status: { ok: { downloaded: false, available: true, downloading: true, configured: true, folder: "/m", missing: ALL_FOUR, total_bytes: 670_478_772, folder_error: null } },
      engine_status: { ok: { available: true, running: false, loading: false, loadError: null } },
      get_vocabulary: { ok: [{ heard: ["a", "b"], write: "A" }] },
    });
    const engineRead = core.hold("engine_status");
    const modelRead = core.hold("model_status");
    await open(core);
    expect(q("[data-testid=settings] svg.animate-spin")).not.toBeNull();

    await act(async () => {
      core.emit("engine-status-changed", { available: true, running: false, loading: true, loadError: null });
      core.emit("download-progress", { type: "installing", percentage: 100 });
    });
    await engineRead.release({ ok: { available: true, running: false, loading: false, loadError: "stale" } });
    await modelRead.release({ ok: { downloaded: false, available: true, downloading: true, configured: true, folder: "/m", missing: ALL_FOUR, total_bytes: 670_478_772, folder_error: null } });
    await settle();

    const select = q<HTMLSelectElement>("select")!;
    expect([...select.options].map((o) => o.textContent)).toEqual(["Default", "CI Microphone", "Steamy Mic"]);
    expect(select.selectedOptions[0].textContent).toBe("Default");
    expect(localStorage.getItem("selectedMicId")).toBe("pulse:unplugged");
    expect(q("[data-testid=hotkey-box]")!.textContent).toBe("`");
    expect(text()).toContain("v...");
    expect(text()).toContain("Start at login");
    expect(text()).toContain("1 word");
    expect(q("[data-testid=engine]")!.getAttribute("data-form")).toBe("progress");
    expect(text()).toContain("Extracting model...");
    const switches = [...document.querySelectorAll("[role=switch]")].map((s) => s.getAttribute("aria-checked"));
    expect(switches).toEqual(["false", "false", "true"]); // indicator as read, start at login off, updates on

    await act(async () => core.emit("download-progress", { type: "complete", percentage: 100 }));
    expect(q("[data-testid=engine]")!.getAttribute("data-form")).toBe("status");
    expect(text()).toContain("Starting..."); // the event's status, not the stale read
    expect(core.sent("load_model")).toHaveLength(0); // the core loads a finished download itself

    await act(async () => {
      select.value = "pulse:ci_mic";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(localStorage.getItem("selectedMicId")).toBe("pulse:ci_mic");
  });
});

describe("the model folder", () => {
  // [case, model status, engine status, whether the opening loads the model]
  it.each<[string, object, object, boolean]>([
    ["four files placed while it ran", { downloaded: true, missing: [] }, STOPPED, true],
    ["a load that failed", { downloaded: true, missing: [] }, { ...STOPPED, loadError: "bad tokens" }, false],
    ["a load under way", { downloaded: true, missing: [] }, { ...STOPPED, loading: true }, false],
    ["a model running", { downloaded: true, missing: [] }, { ...STOPPED, running: true }, false],
    ["a download running", { downloaded: true, missing: [], downloading: true }, STOPPED, false],
    ["a file missing", { downloaded: false, missing: ["tokens.txt"] }, STOPPED, false],
  ])("loads at opening after %s: %s", async (_, model, engine, loads) => {
    const core = new FakeCore({
      ...CONNECTED,
      model_status: { ok: { downloaded: false, available: true, downloading: false, configured: false, folder: "/m", total_bytes: 0, folder_error: null, ...model } },
      engine_status: { ok: engine },
      load_model: { ok: null },
    });
    await open(core);
    await settle();
    expect(core.sent("load_model")).toHaveLength(loads ? 1 : 0);
  });

  // [configured, missing, the button, the folder's words]
  it.each<[boolean, string[], string | null, string]>([
    [true, ALL_FOUR, "Download Model (3.8 KB)", "Or put the speech model's four files (tokens.txt, encoder.int8.onnx, decoder.int8.onnx, joiner.int8.onnx) in this folder by hand:"],
    [true, ["decoder.int8.onnx"], "Download Model (3.8 KB)", "The model folder lacks decoder.int8.onnx: the download fetches only what is missing. Or put it in this folder by hand:"],
    [false, ALL_FOUR, null, "This build has no model download address. Put the speech model's four files (tokens.txt, encoder.int8.onnx, decoder.int8.onnx, joiner.int8.onnx) in this folder, and Quorel loads them at the next press of the shortcut:"],
    [false, ["decoder.int8.onnx", "tokens.txt"], null, "This build has no model download address. The model folder lacks decoder.int8.onnx and tokens.txt: put them in this folder, and Quorel loads the model at the next press of the shortcut:"],
  ])("with an address %s and %j missing, names what is missing and shows the folder", async (configured, missing, download, words) => {
    const core = new FakeCore({
      ...CONNECTED,
      model_status: { ok: { downloaded: false, available: true, downloading: false, configured, folder: "/m/folder", missing, total_bytes: 3_815, folder_error: null } },
      engine_status: { ok: STOPPED },
    });
    await open(core);
    const folder = q("[data-testid=model-folder]")!;
    expect(folder.querySelector("p")!.textContent).toBe(words);
    expect(folder.textContent).toContain("/m/folder");
    expect(button("Show folder")).toBeDefined();
    expect([...document.querySelectorAll("button")].filter((b) => b.textContent?.startsWith("Download Model")).map((b) => b.textContent)).toEqual(download ? [download] : []);
  });
});

describe("shortcut capture", () => {
  it("ends on Escape, waits through modifiers, sends the built text and shows it with Linux names", async () => {
    const core = await open(
      new FakeCore({
        get_platform: { ok: "linux" },
        get_current_hotkey: { ok: "F8" },
        get_hotkey_warning: { ok: "That combination types text." },
        update_hotkey: { ok: { success: true, hotkey: "ignored", error: null } },
      }),
    );
    await act(async () => button("Change")!.click());
    await key({ key: "Escape", code: "Escape", shiftKey: true });
    expect(q("[data-testid=hotkey-box]")!.textContent).toBe("F8");
    expect(core.sent("update_hotkey")).toEqual([]);

    await act(async () => button("Change")!.click());
    expect(q("[data-testid=hotkey-box]")!.textContent).toBe("Press a key... (Esc to cancel)");
    await key({ key: "Control", code: "ControlLeft", ctrlKey: true });
    await key({ key: "Meta", code: "MetaLeft", ctrlKey: true, metaKey: true });
    await key({ key: "k", code: "KeyK", ctrlKey: true, metaKey: true });
    expect(core.sent("update_hotkey")).toEqual([{ hotkey: "Ctrl+Win+K" }]);
    expect(q("[data-testid=hotkey-box]")!.textContent).toBe("Ctrl+Super+K");
    expect(q("[data-testid=hotkey-warning]")).toBeNull();

    await key({ key: "j", code: "KeyJ" }); // the capture is over
    expect(core.sent("update_hotkey")).toHaveLength(1);
  });

  it.each<[string, Answer, string]>([
    ["the core's refusal", { ok: { success: false, hotkey: null, error: 'Could not register "CapsLock": unparseable: CapsLock' } }, 'Could not register "CapsLock": unparseable: CapsLock'],
    ["a refusal without words", { ok: { success: false, hotkey: null, error: null } }, "Failed to set hotkey"],
  ])("shows %s and keeps the old shortcut", async (_, answer, shown) => {
    await open(new FakeCore({ get_current_hotkey: { ok: "F8" }, update_hotkey: answer }));
    await act(async () => button("Change")!.click());
    await key({ key: "CapsLock", code: "CapsLock" });
    expect(text()).toContain(shown);
    expect(q("[data-testid=hotkey-box]")!.textContent).toBe("F8");
  });

  it("refuses AltGr at once with its reason and sends nothing", async () => {
    const core = await open(new FakeCore({ get_current_hotkey: { ok: "F8" } }));
    await act(async () => button("Change")!.click());
    await key({ key: "AltGraph", code: "AltRight" });
    expect(text()).toContain("AltGr can't be part of a shortcut. Use Ctrl or Alt instead.");
    expect(q("[data-testid=hotkey-box]")!.textContent).toBe("F8");
    await key({ key: "k", code: "KeyK" }); // the capture is over
    expect(core.sent("update_hotkey")).toEqual([]);
  });
});

describe("keyboard", () => {
  it("takes the focus in each view, and Escape leaves a view as its close control does, unless a control used it", async () => {
    const onClose = vi.fn();
    const core = new FakeCore({ get_current_hotkey: { ok: "F8" }, get_vocabulary: { ok: [{ heard: ["quorl"], write: "Quorel" }] } });
    await mount(core, <Settings onClose={onClose} />);
    expect(document.activeElement).toBe(q("[data-testid=settings]"));

    // The capture's Escape ends the capture only.
    await act(async () => button("Change")!.click());
    await key({ key: "Escape", code: "Escape" });
    expect(q("[data-testid=hotkey-box]")!.textContent).toBe("F8");

    await act(async () => [...document.querySelectorAll("button")].find((b) => b.textContent?.startsWith("Vocabulary"))!.click());
    expect(document.activeElement).toBe(q("[data-testid=vocabulary]"));
    // An edit form's Escape closes the form only.
    const forms = () => document.querySelectorAll("input[aria-label='Heard as']").length;
    await act(async () => q<HTMLButtonElement>("button[title=Edit]")!.click());
    expect(forms()).toBe(2);
    await act(async () => {
      document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    });
    expect(forms()).toBe(1);
    expect(q("[data-testid=vocabulary]")).not.toBeNull();

    await key({ key: "Escape", code: "Escape" });
    expect(q("[data-testid=vocabulary]")).toBeNull();
    expect(document.activeElement).toBe(q("[data-testid=settings]"));
    expect(onClose).not.toHaveBeenCalled();
    await key({ key: "Escape", code: "Escape" });
    expect(onClose).toHaveBeenCalledOnce();
  });
});

describe("model override", () => {
  const input = () => q<HTMLInputElement>("#enhancer-model")!;
  const stored = (core: FakeCore) => core.sent("set_enhancer_model").map((a) => (a as { model: string | null }).model);

  it.each<[string, string, [number, string][], (string | null)[]]>([
    ["is stored trimmed 300 ms after the last edit", "", [[0, "  a/b"], [200, "a/bc "]], ["a/bc"]],
    ["stores null when emptied", "x/y", [[0, ""]], [null]],
    ["stores nothing when undone within 300 ms", "x/y", [[0, "x/yz"], [299, "x/y"]], []],
    ["stores nothing invalid", "", [[0, "a/b/c"]], []],
  ])("%s", async (_, saved, edits, expected) => {
    const core = await open(new FakeCore({ ...CONNECTED, get_enhancer_model: { ok: saved || null } }));
    for (const [wait, value] of edits) {
      await settle(wait);
      await type(input(), value);
    }
    await settle(299);
    expect(stored(core)).toEqual([]);
    await settle(1);
    expect(stored(core)).toEqual(expected);
    expect(text().includes("Saved")).toBe(expected.length > 0);
  });

  it("shows 'Saved' for 2 seconds only after a success, and the core's text after a failure", async () => {
    const core = await open(new FakeCore(CONNECTED));
    core.once("set_enhancer_model", { err: "settings write: disk full" });
    await type(input(), "a/b");
    await settle(300);
    expect(text()).not.toContain("Saved");
    expect(text()).toContain("settings write: disk full");

    await type(input(), "a/bc");
    await settle(300);
    expect(text()).toContain("Saved");
    expect(text()).not.toContain("disk full");
    await settle(1999);
    expect(text()).toContain("Saved");
    await settle(1);
    expect(text()).not.toContain("Saved");

    await type(input(), " a/bc ");
    await settle(300);
    expect(stored(core)).toEqual(["a/b", "a/bc"]);
  });
});

describe("the OpenRouter key", () => {
  const SIGNING_IN: Record<string, Answer> = {
    ...CONNECTED,
    enhancer_has_api_key: { ok: false },
    is_enhancer_enabled: { ok: false },
    initiate_openrouter_oauth: { ok: null },
    set_enhancer_enabled: { ok: null },
    enhancer_api_key_saving: { ok: { saving: true, error: null } },
  };

  it.each([
    ["stored once the keyring answers", null, "Saved"],
    ["refused by the keyring: the user signs in again", "Your keyring is locked: unlock it, then try again", "Connect with OpenRouter"],
  ])("shows a key the keyring did not take at once as saving, then %s", async (_, error, shown) => {
    const core = await open(new FakeCore(SIGNING_IN));
    await act(async () => button("Connect with OpenRouter")!.click());
    await settle();
    expect(text()).toContain("Connected");
    expect(text()).toContain("Saving to the keyring...");

    core.answer("enhancer_api_key_saving", { ok: { saving: false, error } });
    await settle(1_000);
    await settle();
    expect(text()).not.toContain("Saving to the keyring...");
    expect(text()).toContain(shown);
    if (error) expect(text()).toContain("The key could not be saved to the keyring: " + error);
  });

  it("says nothing of saving for a key stored at once", async () => {
    const core = await open(new FakeCore({ ...SIGNING_IN, enhancer_api_key_saving: { ok: { saving: false, error: null } } }));
    await act(async () => button("Connect with OpenRouter")!.click());
    await settle();
    await settle(1_000);
    expect(text()).toContain("Connected");
    expect(text()).not.toContain("Saving");
    expect(text()).not.toContain("Saved");
    expect(core.sent("enhancer_api_key_saving")).toHaveLength(1);
  });
});
