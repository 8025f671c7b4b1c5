// The settings panel and the vocabulary editor in the built page, with the core played by the fake
// bridge: opened by "show-settings" as the core sends it.

import { describe, expect, it } from "vitest";
import { type Answers, browserSuite, type PageUnderTest } from "./harness";

const PANEL = { width: 340, height: 840 };
const STOPPED = { available: true, running: false, loading: false, loadError: null };
const ALL_FOUR = ["encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"];
const CONNECTED: Answers = { enhancer_has_api_key: { ok: true }, is_enhancer_enabled: { ok: true } };

const { openPage } = browserSuite();

async function openSettings(answers: Answers = {}, clock = false) {
  const p = await openPage(PANEL, answers, clock);
  await p.waitForState("idle");
  await p.emit("show-settings");
  await p.page.getByText("Quorel Settings").waitFor();
  // The panel is placed in its window in the frames after it opens: time stands still only from here.
  if (clock) await p.pauseClock();
  return p;
}

const visible = (p: PageUnderTest, text: string) => p.page.getByText(text, { exact: true }).isVisible();
const switchOn = (p: PageUnderTest, name: string) => p.page.getByRole("switch", { name }).getAttribute("aria-checked");

describe("model download", () => {
  it("shows the build's size and live progress; a cancel keeps the progress until the download ends, then says so in grey", async () => {
    const p = await openSettings({ model_status: { ok: { downloaded: false, available: true, downloading: false, configured: true, folder: "/m", missing: ALL_FOUR, total_bytes: 670_478_772, folder_error: null } }, download_model: { hold: true } });
    expect(await visible(p, "/m")).toBe(true);
    await p.page.getByRole("button", { name: "Download Model (670 MB)" }).click();
    await p.page.getByText("Starting download...").waitFor();
    const fill = p.page.getByTestId("download-fill");
    expect(await fill.evaluate((el) => el.style.width)).toBe("0%");

    await p.emit("download-progress", { type: "progress", downloaded_bytes: 281_601_084, total_bytes: 670_478_772, percentage: 42 });
    await p.page.getByText("Downloading model...").waitFor();
    await p.page.getByText("282 MB of 670 MB (42%)").waitFor();
    await p.page.waitForFunction(() => {
      const el = document.querySelector<HTMLElement>("[data-testid=download-fill]")!;
      return Math.abs(el.getBoundingClientRect().width / el.parentElement!.getBoundingClientRect().width - 0.42) < 0.01;
    });

    await p.page.getByRole("button", { name: "Cancel" }).click();
    await p.page.getByText("Cancelling...").waitFor();
    expect(await p.sent("cancel_model_download")).toHaveLength(1);
    expect(await p.page.getByRole("button", { name: "Download Model (670 MB)" }).count()).toBe(0);
    await p.release("download_model", { ok: { success: false, error: "download cancelled" } });
    await p.page.getByText("Download cancelled. Press the button above to go on: the files already fetched are kept.").waitFor();
    expect(await p.page.locator("p.text-red-400").count()).toBe(0);
    expect(p.errors).toEqual([]);
  });

  it("repairs a model that failed to load, through extraction to the load the core starts", async () => {
    const p = await openSettings({
      model_status: { ok: { downloaded: true, available: true, downloading: false, configured: true, folder: "/m", missing: [], total_bytes: 670_478_772, folder_error: null } },
      engine_status: { ok: { ...STOPPED, loadError: "OfflineRecognizer::create returned None" } },
      download_model: { hold: true },
    });
    await p.page.getByText("The speech model failed to load: OfflineRecognizer::create returned None").waitFor();
    expect(await visible(p, "Stopped")).toBe(true);
    await p.page.getByRole("button", { name: "Repair model" }).click();
    await p.page.getByText("Starting download...").waitFor();
    await p.emit("download-progress", { type: "installing", percentage: 100 });
    await p.page.getByText("Extracting model...").waitFor();
    await p.emit("download-progress", { type: "complete", percentage: 100 });
    await p.emit("engine-status-changed", { ...STOPPED, loading: true });
    await p.page.getByText("Starting...").waitFor();
    await p.emit("engine-status-changed", { ...STOPPED, running: true });
    await p.page.getByText("Running").waitFor();
    expect(await p.page.getByRole("button", { name: "Repair model" }).count()).toBe(0);
    await p.release("download_model", { ok: { success: true, error: null } });
    expect(await p.sent("load_model")).toHaveLength(1); // the page's own at start only
  });

  it("in a build without a download address, shows where the files go and opens that folder", async () => {
    const folder = "/home/u/.local/share/parakeet-models/parakeet-tdt-0.6b-v3";
    const p = await openSettings({
      model_status: { ok: { downloaded: false, available: true, downloading: false, configured: false, folder, missing: ALL_FOUR, total_bytes: 670_478_772, folder_error: null } },
    });
    await p.page.getByText("This build has no model download address.", { exact: false }).waitFor();
    expect(await visible(p, folder)).toBe(true);
    expect(await p.page.getByRole("button", { name: /^Download Model/ }).count()).toBe(0);
    await p.page.getByRole("button", { name: "Show folder" }).click();
    await p.waitForCalls("show_model_folder");
    expect(p.errors).toEqual([]);
  });

  it("in a build without a download address, a repair loads the replaced files again", async () => {
    const p = await openSettings({
      model_status: { ok: { downloaded: true, available: true, downloading: false, configured: false, folder: "/m", missing: [], total_bytes: 0, folder_error: null } },
      engine_status: { ok: { ...STOPPED, loadError: "model files rejected: tokens.txt: a FIFO, not a regular file" } },
      load_model: { hold: true },
    });
    await p.page.getByText("The speech model failed to load: model files rejected: tokens.txt: a FIFO, not a regular file").waitFor();
    await p.page.getByText("Replace any damaged file in this folder, then press Repair model", { exact: false }).waitFor();
    expect(await p.page.getByRole("button", { name: "Show folder" }).count()).toBe(1);
    const loadsAtStart = (await p.sent("load_model")).length;
    await p.page.getByRole("button", { name: "Repair model" }).click();
    await p.waitForCalls("load_model", loadsAtStart + 1);
    expect(await p.sent("download_model")).toHaveLength(0);
  });
});

describe("OpenRouter sign-in", () => {
  it("shows nothing for a cancelled sign-in, the core's text for a timed-out one, and connects on success", async () => {
    const p = await openSettings({ initiate_openrouter_oauth: { hold: true } });
    const connect = p.page.getByRole("button", { name: "Connect with OpenRouter" });

    await connect.click();
    await p.page.getByRole("button", { name: "Waiting for browser..." }).waitFor();
    expect(await p.page.getByRole("button", { name: "Waiting for browser..." }).isDisabled()).toBe(true);
    await p.page.getByRole("button", { name: "Cancel" }).click();
    await p.waitForCalls("cancel_openrouter_oauth");
    await p.release("initiate_openrouter_oauth", { err: "OAuth flow cancelled" });
    await connect.waitFor();
    expect(await p.page.locator("p.text-red-400").count()).toBe(0);

    await connect.click();
    await p.release("initiate_openrouter_oauth", { err: "OAuth flow timed out. Please try again." });
    await p.page.getByText("OAuth flow timed out. Please try again.").waitFor();

    await connect.click();
    expect(await visible(p, "OAuth flow timed out. Please try again.")).toBe(false);
    await p.release("initiate_openrouter_oauth", { ok: null });
    await p.page.getByText("Connected").waitFor();
    await p.page.waitForFunction(() => document.querySelector("[role=switch][aria-label='AI Enhancement']")?.getAttribute("aria-checked") === "true");
    expect(await p.sent("set_enhancer_enabled")).toEqual([{ enabled: true }]);
  });
});

describe("failed saves", () => {
  it("keeps each switch as it was and shows the core's text under its section", async () => {
    const p = await openSettings(
      {
        ...CONNECTED,
        set_auto_start: { ok: { success: false, error: "autostart: Permission denied" } },
        set_auto_update_enabled: { err: "settings write: No space left on device" },
        set_enhancer_enabled: { err: "settings write: Read-only file system" },
        enhancer_clear_api_key: { err: "delete key: the keyring is locked" },
      },
    );
    await p.page.getByRole("switch", { name: "Start at login" }).click();
    await p.page.getByText("autostart: Permission denied").waitFor();
    await p.shot("settings-refused");
    expect(await switchOn(p, "Start at login")).toBe("false");

    await p.page.getByRole("switch", { name: "Automatic Updates" }).click(); // on -> off, refused
    await p.page.getByText("settings write: No space left on device").waitFor();
    expect(await switchOn(p, "Automatic Updates")).toBe("true");

    await p.page.getByRole("switch", { name: "AI Enhancement" }).click();
    await p.page.getByText("settings write: Read-only file system").waitFor();
    expect(await switchOn(p, "AI Enhancement")).toBe("true");

    await p.page.getByRole("button", { name: "Disconnect" }).click();
    await p.page.getByText("delete key: the keyring is locked").waitFor();
    expect(await visible(p, "Connected")).toBe(true);
    expect(await switchOn(p, "AI Enhancement")).toBe("true");
  });

  it("schedules no update check after a refused switch-on, and one 3 seconds after an accepted one", async () => {
    const p = await openSettings(
      { get_auto_update_enabled: { ok: false }, set_auto_update_enabled: [{ err: "settings write: disk full" }, { ok: null }] },
      true,
    );
    const updates = p.page.getByRole("switch", { name: "Automatic Updates" });
    await updates.click();
    await p.page.getByText("settings write: disk full").waitFor();
    await p.page.clock.runFor(5_000);
    expect(await p.sent("check_for_updates")).toEqual([]);

    await updates.click();
    await p.page.waitForFunction(() => document.querySelector("[aria-label='Automatic Updates']")?.getAttribute("aria-checked") === "true");
    await p.page.clock.runFor(2_900);
    expect(await p.sent("check_for_updates")).toEqual([]);
    await p.page.clock.runFor(200);
    expect(await p.waitForCalls("check_for_updates")).toEqual([{ manual: true }]);
  });
});

describe("vocabulary editor", () => {
  const rows = (p: PageUnderTest) =>
    p.page.locator("[data-testid=vocabulary] li button[title=Edit]").evaluateAll((els) => els.map((el) => el.textContent));

  it("adds, edits and removes entries, one save at a time, and keeps the list on a refusal", async () => {
    const p = await openSettings({ ...CONNECTED, get_vocabulary: { ok: [{ heard: ["kube"], write: "Kubernetes" }] } }, true);
    await p.page.getByRole("button", { name: /Vocabulary/ }).click();
    await p.page.getByText("Sent to OpenRouter while AI Enhancement is on.", { exact: false }).waitFor();
    const heard = p.page.getByRole("textbox", { name: "Heard as" });
    const write = p.page.getByRole("textbox", { name: "Write as" });
    const add = p.page.getByRole("button", { name: "Add" });

    await heard.fill(" , ,");
    await write.fill("OpenAI");
    expect(await add.isDisabled()).toBe(true);

    await p.answer("set_vocabulary", { hold: true });
    await heard.fill("open ai , ,OpenAi");
    await write.press("Enter");
    await p.waitForCalls("set_vocabulary");
    // Until the answer, which may move every entry, nothing else is saved and no row can be removed or
    // opened for editing: refused at once, and disabled once the save has lasted long enough to be seen.
    const kubeRow = [p.page.getByRole("button", { name: "Remove Kubernetes" }), p.page.getByRole("button", { name: /^kube/ })];
    for (const button of [add, ...kubeRow]) expect(await button.isEnabled()).toBe(true);
    for (const button of [add, ...kubeRow]) await button.click();
    await write.press("Enter");
    expect(await p.sent("set_vocabulary")).toHaveLength(1);
    expect(await p.page.locator("li").getByRole("textbox").count()).toBe(0);
    await p.page.clock.runFor(100);
    for (const button of [add, ...kubeRow]) await p.page.waitForFunction((b) => (b as HTMLButtonElement).disabled, await button.elementHandle());
    await p.release("set_vocabulary", { ok: null });
    await p.page.waitForFunction(() => document.querySelectorAll("[data-testid=vocabulary] li").length === 2);
    for (const button of [...kubeRow, p.page.getByRole("button", { name: "Remove OpenAI" })]) {
      expect(await button.isEnabled()).toBe(true);
    }
    expect(await heard.inputValue()).toBe("");
    expect(await p.page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Heard as");

    await p.answer("set_vocabulary", { ok: null });
    await p.page.getByRole("button", { name: /open ai, OpenAi/ }).click();
    const editHeard = p.page.locator("li").getByRole("textbox", { name: "Heard as" });
    expect(await editHeard.inputValue()).toBe("open ai, OpenAi");
    await p.page.locator("li").getByRole("textbox", { name: "Write as" }).fill("OpenAI Inc");
    await p.page.getByRole("button", { name: "Save" }).click();
    await p.page.getByRole("button", { name: "Save" }).waitFor({ state: "detached" });

    await p.page.getByRole("button", { name: "Remove Kubernetes" }).click();
    await p.page.waitForFunction(() => document.querySelectorAll("[data-testid=vocabulary] li").length === 1);
    expect(await rows(p)).toEqual(["open ai, OpenAiOpenAI Inc"]);
    expect((await p.sent("set_vocabulary")).slice(1)).toEqual([
      { entries: [{ heard: ["kube"], write: "Kubernetes" }, { heard: ["open ai", "OpenAi"], write: "OpenAI Inc" }] },
      { entries: [{ heard: ["open ai", "OpenAi"], write: "OpenAI Inc" }] },
    ]);
    expect((await p.sent("set_vocabulary"))[0]).toEqual({
      entries: [{ heard: ["kube"], write: "Kubernetes" }, { heard: ["open ai", "OpenAi"], write: "OpenAI" }],
    });

    await p.answer("set_vocabulary", { err: "vocabulary is limited to 200 entries" });
    await heard.fill("x");
    await write.fill("X");
    await add.click();
    await p.page.getByRole("alert").getByText("vocabulary is limited to 200 entries").waitFor();
    await p.shot("vocabulary-refused");
    expect(await heard.inputValue()).toBe("x");
    expect(await rows(p)).toHaveLength(1);

    await p.page.getByRole("button", { name: "Back to Settings" }).click();
    await p.page.getByText("1 word").waitFor();
    expect(p.errors).toEqual([]);
  });
});
