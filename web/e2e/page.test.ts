import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { type Answers, browserSuite, mix, PageUnderTest, PALETTE } from "./harness";

const PILL = { width: 96, height: 96 };
const TOAST = { width: 340, height: 96 };
const PANEL = { width: 340, height: 840 };
const SAMPLES = [0.5, -0.25, 0.125, 1];
const EULA = readFileSync(resolve(import.meta.dirname, "../../config/EULA.md"), "utf8");

const { openPage, closePage } = browserSuite();

interface PillLook {
  background: string;
  border: string;
  box: { x: number; y: number; width: number; height: number };
  ring: { classes: string; animation: string; opacity: string; borderColor: string } | null;
  parts: { cls: string; width: number; height: number; animation: string; duration: string; delay: string }[];
  cursor: string;
  wrapperPointer: string;
}

function pillLook(p: PageUnderTest): Promise<PillLook | null> {
  return p.page.evaluate(() => {
    const circle = document.querySelector<HTMLElement>("[data-testid=status-pill]");
    if (!circle) return null;
    // The background fades between looks; read where it is going.
    for (const animation of circle.getAnimations()) if (animation instanceof CSSTransition) animation.finish();
    const style = getComputedStyle(circle);
    const ring = circle.querySelector<HTMLElement>(".quorel-ring");
    const ringStyle = ring && getComputedStyle(ring);
    const box = circle.getBoundingClientRect();
    return {
      background: style.backgroundColor,
      border: `${style.borderTopWidth} ${style.borderTopStyle} ${style.borderTopColor}`,
      box: { x: box.x, y: box.y, width: box.width, height: box.height },
      ring: ring && {
        classes: ring.className,
        animation: ringStyle!.animationName,
        opacity: ringStyle!.opacity,
        borderColor: ringStyle!.borderTopColor,
      },
      parts: [...circle.querySelectorAll<HTMLElement>(".quorel-idle-bar, .quorel-dot, .quorel-wave-bar")].map((el) => {
        const s = getComputedStyle(el);
        const r = el.getBoundingClientRect();
        return {
          cls: el.className,
          width: r.width,
          height: r.height,
          animation: s.animationName,
          duration: s.animationDuration,
          delay: s.animationDelay,
        };
      }),
      cursor: style.cursor,
      wrapperPointer: getComputedStyle(circle.parentElement!).pointerEvents,
    };
  });
}

describe("status pill", () => {
  it("shows idle, recording and processing looks, keeping elements within a look", async () => {
    const p = await openPage(PILL, {
      start_capture: { hold: true },
      stop_capture: { hold: true },
      paste_text: { hold: true },
      transcribe_pcm: { ok: { success: true, text: "hi ", message: null, error: null } },
    });
    await p.waitForState("idle");
    const idle = (await pillLook(p))!;
    expect(idle.background).toBe(await p.colour(mix(PALETTE.zinc800, 80)));
    expect(idle.border).toBe(`2px solid ${await p.colour(mix("#fff", 70))}`);
    expect(idle.box).toEqual({ x: 20, y: 20, width: 56, height: 56 });
    expect(idle.ring).toBeNull();
    expect(idle.parts.map((b) => [b.width, b.height])).toEqual([[3.5, 8], [3.5, 14], [3.5, 8]]);
    expect(idle.cursor).toBe("grab");
    expect(idle.wrapperPointer).toBe("none");
    await p.shot("pill-idle");

    await p.emit("hotkey-pressed", "`");
    await p.waitForState("starting");
    const starting = (await pillLook(p))!;
    expect(starting.background).toBe(await p.colour(mix(PALETTE.red500, 90)));
    expect(starting.ring).toMatchObject({ animation: "quorel-ring-pulse", borderColor: await p.colour("#ef444480") });
    expect(starting.ring!.classes).toContain("quorel-ring-recording");
    expect(starting.parts.map((d) => [d.cls, d.width, d.animation, d.duration, d.delay])).toEqual([
      ["quorel-dot", 4, "quorel-dot-bounce", "1.05s", "0s"],
      ["quorel-dot", 4, "quorel-dot-bounce", "1.05s", "0.35s"],
      ["quorel-dot", 4, "quorel-dot-bounce", "1.05s", "0.7s"],
    ]);
    await p.page.evaluate(() => {
      (window as unknown as { kept: Element[] }).kept = [...document.querySelectorAll(".quorel-ring, .quorel-dot")];
    });
    await p.release("start_capture", { ok: null });
    await p.waitForState("recording");
    expect((await pillLook(p))!.background).toBe(starting.background);
    expect(await p.page.evaluate(() => (window as unknown as { kept: Element[] }).kept.every((e) => e.isConnected))).toBe(true);
    await p.shot("pill-recording");

    await p.emit("hotkey-pressed", "`");
    await p.waitForState("processing");
    const processing = (await pillLook(p))!;
    expect(processing.background).toBe(await p.colour(mix(PALETTE.violet600, 90)));
    expect(processing.ring).toMatchObject({
      animation: "none",
      opacity: "0.5",
      borderColor: await p.colour("#8b5cf64d"),
    });
    expect(processing.parts.map((b) => [b.width, b.height, b.animation, b.duration, b.delay])).toEqual([
      [2, 16, "quorel-wave-pulse", "0.6s", "0s"],
      [2, 16, "quorel-wave-pulse", "0.7s", "0.1s"],
      [2, 16, "quorel-wave-pulse", "0.8s", "0.2s"],
      [2, 16, "quorel-wave-pulse", "0.9s", "0.3s"],
    ]);
    await p.page.evaluate(() => {
      (window as unknown as { kept: Element[] }).kept = [...document.querySelectorAll(".quorel-ring, .quorel-wave-bar")];
    });
    await p.release("stop_capture", { floats: SAMPLES });
    await p.waitForState("pasting");
    expect((await pillLook(p))!.background).toBe(processing.background);
    expect(await p.page.evaluate(() => (window as unknown as { kept: Element[] }).kept.every((e) => e.isConnected))).toBe(true);
    await p.shot("pill-pasting");

    await p.release("paste_text", { ok: null });
    await p.waitForState("idle");
    expect((await pillLook(p))!.parts).toHaveLength(3);
    expect(p.errors).toEqual([]);
  });

  it("shows nothing when idle with the indicator off, and the red pill once a recording starts", async () => {
    const p = await openPage(PILL, { get_always_show_overlay: { ok: false }, start_capture: { hold: true } });
    await p.waitForCalls("hide_window");
    expect(await pillLook(p)).toBeNull();
    await p.emit("hotkey-pressed", "`");
    await p.waitForState("starting");
    expect((await pillLook(p))!.background).toBe(await p.colour(mix(PALETTE.red500, 90)));
  });

  it("starts a drag only for a left press on the circle", async () => {
    const p = await openPage(PILL);
    await p.waitForState("idle");
    const drags = async () => (await p.calls("shell/start_dragging")).length;
    await p.page.mouse.move(5, 5); // the transparent margin
    await p.page.mouse.down();
    await p.page.mouse.up();
    await p.page.mouse.move(48, 48);
    await p.page.mouse.down({ button: "right" });
    await p.page.mouse.up({ button: "right" });
    await p.page.mouse.down({ button: "middle" });
    await p.page.mouse.up({ button: "middle" });
    expect(await drags()).toBe(0);
    await p.page.mouse.down();
    await p.page.mouse.up();
    await p.waitForCalls("shell/start_dragging");
  });
});

/** What of the shown toast is cut: its heading along its line, its body below its lines or the card's padding. */
function toastFit(p: PageUnderTest) {
  return p.page.evaluate(() => {
    const card = document.querySelector<HTMLElement>("[data-testid=toast]")!.getBoundingClientRect();
    const heading = document.querySelector<HTMLElement>("[data-testid=toast-heading]")!;
    const body = document.querySelector<HTMLElement>("[data-testid=toast-body]")!;
    const box = body.getBoundingClientRect();
    return {
      heading: heading.textContent!,
      body: body.textContent!,
      headingCut: heading.scrollWidth > heading.clientWidth,
      bodyCut: body.scrollHeight > body.clientHeight || body.scrollWidth > body.clientWidth,
      // Inside the card's padding.
      bodyInside: box.bottom <= card.bottom - 12 && box.right <= card.right - 12,
    };
  });
}

describe("toast", () => {
  it("lays out icon, heading and a two-line body in the toast window, for 12 seconds", async () => {
    const p = await openPage(TOAST, { start_capture: { err: "build_input_stream: pa_stream_connect_record: Connection refused" } }, true);
    await p.waitForState("idle");
    // Time stands still from here on, and moves only as the test says.
    await p.pauseClock();
    await p.emit("hotkey-pressed", "`");
    await p.waitForState("error");
    // The toast shows once its window is placed: the switch goes out in the next frame.
    await p.page.clock.runFor(50);
    await p.page.waitForFunction(() => document.querySelector<HTMLImageElement>("[data-testid=toast] img")?.complete);

    const layout = await p.page.evaluate(() => {
      const rect = (el: Element) => {
        const r = el.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height };
      };
      const card = document.querySelector<HTMLElement>("[data-testid=toast]")!;
      const icon = card.querySelector("img")!;
      const heading = card.querySelector<HTMLElement>("[data-testid=toast-heading]")!;
      const body = card.querySelector<HTMLElement>("[data-testid=toast-body]")!;
      const c = getComputedStyle(card);
      const h = getComputedStyle(heading);
      const b = getComputedStyle(body);
      return {
        card: rect(card),
        cardStyle: [c.backgroundColor, c.borderTopColor, c.borderTopWidth, c.borderRadius, c.paddingLeft],
        shadow: c.boxShadow,
        icon: { ...rect(icon), natural: icon.naturalWidth, src: icon.getAttribute("src"), alt: icon.alt, draggable: icon.draggable, radius: getComputedStyle(icon).borderRadius },
        heading: { text: heading.textContent, ...rect(heading), colour: h.color, size: h.fontSize, weight: h.fontWeight, lineHeight: h.lineHeight, wrap: h.whiteSpace, overflow: h.textOverflow },
        body: { text: body.textContent, ...rect(body), colour: b.color, size: b.fontSize, clipped: body.scrollHeight > body.clientHeight },
      };
    });
    expect(layout.card).toEqual({ x: 0, y: 0, width: 340, height: 96 });
    expect(layout.cardStyle).toEqual([
      await p.colour(mix(PALETTE.zinc900, 95)),
      await p.colour(mix(PALETTE.zinc700, 80)),
      "1px",
      "12px",
      "12px",
    ]);
    expect(layout.shadow).toMatch(/rgba\(0, 0, 0, 0.1\) 0px 10px 15px -3px, rgba\(0, 0, 0, 0.1\) 0px 4px 6px -4px$/);
    expect(layout.icon).toMatchObject({ x: 13, y: 32, width: 32, height: 32, natural: 128, alt: "", draggable: false, radius: "6px" });
    expect(layout.icon.src).toMatch(/^\/assets\/icon-[\w-]+\.png$/);
    expect(layout.heading).toMatchObject({
      text: "Microphone unavailable",
      x: 57,
      height: 16,
      colour: await p.colour(PALETTE.red400),
      size: "12px",
      weight: "600",
      wrap: "nowrap",
      overflow: "ellipsis",
    });
    expect(layout.body).toMatchObject({ colour: await p.colour(PALETTE.zinc300), size: "11px", clipped: false });
    expect(layout.body.text).toMatch(/^Quorel couldn't open your microphone\./);
    // Screen readers announce it as it appears.
    expect(await p.page.getByRole("alert").textContent()).toBe(layout.heading.text + layout.body.text);
    await p.shot("toast-error");

    await p.page.clock.runFor(11_949);
    expect(await p.appState()).toBe("error");
    await p.page.clock.runFor(1);
    await p.waitForState("idle");
    await p.page.clock.runFor(50);
    expect((await p.sent("set_window_mode")).map((a) => (a as { mode: string }).mode)).toEqual(["pill", "error", "pill"]);
    expect((await p.sent("set_click_through")).map((a) => (a as { enable: boolean }).enable).slice(-2)).toEqual([true, false]);
  });

  it("shows every heading and body of the page whole in the toast window", async () => {
    // One raw text per rule, the hints' sentinels among them, and one that falls through to the generic toast.
    const raws = [
      "__quorel:hint:hotkey-hold__",
      "__quorel:hint:capture-cap__",
      "__quorel:hint:quick-tap__",
      "model not loaded",
      "model still loading",
      // The longest lists of missing model files each toast names.
      "model files missing: encoder.int8.onnx, decoder.int8.onnx, joiner.int8.onnx",
      "model files not placed: encoder.int8.onnx, decoder.int8.onnx, joiner.int8.onnx",
      "model files not placed: encoder.int8.onnx, decoder.int8.onnx, joiner.int8.onnx, tokens.txt",
      "model folder unreadable: Permission denied",
      "No audio captured",
      "no default input device",
      "sound server did not answer within 5 s",
      "paste not taken: the focused window did not read the clipboard",
      "copy: could not take the CLIPBOARD selection",
      "Your keyring is locked: unlock it, then try again",
      "No keyring service is running: install gnome-keyring or KWallet, then restart Quorel",
      "The keyring did not answer in time: try again in a moment",
      "keyring: the secret service is locked",
      "Access denied",
      "No speech detected",
      "transcription timed out",
      "EULA not accepted",
      "Failed to start recording",
    ];
    const p = await openPage(TOAST, { start_capture: raws.map((raw) => ({ err: raw })) });
    await p.page.waitForFunction(() => document.querySelector("[data-model-loaded=true]"));
    await p.page.evaluate(() => document.fonts.ready);
    const seen = new Set<string>();
    for (const raw of raws) {
      // Each press dismisses the toast before and fails to start again, with the next text.
      await p.emit("hotkey-pressed", "`");
      await p.page.waitForFunction((n) => window.__core.calls.filter((c) => c.command === "start_capture").length === n, seen.size + 1);
      await p.waitForState("error");
      // The first one shows once the core has placed its window.
      await p.page.getByTestId("toast").waitFor();
      const toast = await toastFit(p);
      expect(toast, raw).toMatchObject({ headingCut: false, bodyCut: false, bodyInside: true });
      // A live region: a failure interrupts the screen reader, a hint waits for it.
      expect(await p.page.getByTestId("toast").getAttribute("role"), raw).toBe(raw.includes(":hint:") ? "status" : "alert");
      seen.add(`${toast.heading}: ${toast.body}`);
    }
    expect(seen.size).toBe(raws.length);
  }, 90_000);

  it("shows the core's load error whole where it fits, else its start cut after a word and said to be in the log", async () => {
    const path = "/home/a-rather-long-user-name/.local/share/parakeet-models/parakeet-tdt-0.6b-v3";
    // [load error, what the body shows: the whole text, or the start it keeps]
    // What to do comes first, and is never cut.
    const advice = "Open Settings and press Repair model. ";
    const cases: [string, string][] = [
      ["OfflineRecognizer::create returned None", "OfflineRecognizer::create returned None"],
      [
        `model files rejected: ${path}/encoder.int8.onnx: metadata "vocab_size" is "8193x", not a positive whole number`,
        "model files rejected: /home/",
      ],
      [
        `model load task failed: Load model from ${path}/encoder.int8.onnx failed: Protobuf parsing failed. ` +
          "Exception during initialization: the model's graph could not be read, its opset is not supported, ".repeat(4),
        "model load task failed: Load model from /home/",
      ],
      // As wide as text gets, with no place to break a line.
      ["model files rejected: " + "W".repeat(300), "model files rejected:"],
      ["M".repeat(400), ""],
    ];
    const p = await openPage(TOAST, {});
    await p.page.waitForFunction(() => document.querySelector("[data-model-loaded=true]"));
    await p.page.evaluate(() => document.fonts.ready);
    for (const [loadError, shown] of cases) {
      await p.emit("engine-status-changed", { available: true, running: false, loading: false, loadError });
      // A press dismisses the toast before, if any, and shows the failure.
      await p.emit("hotkey-pressed", "`");
      await p.page.waitForFunction((start) => document.querySelector("[data-testid=toast-body]")?.textContent?.startsWith(start) ?? false, (advice + shown).trimEnd());
      const toast = await toastFit(p);
      expect(toast, loadError).toMatchObject({ heading: "Speech model failed to load", headingCut: false, bodyCut: false, bodyInside: true });
      if (shown === loadError) {
        expect(toast.body).toBe(advice + loadError);
      } else {
        expect(toast.body.startsWith((advice + shown).trimEnd()), toast.body).toBe(true);
        expect(toast.body.endsWith("… (the full text is in the log)"), toast.body).toBe(true);
        // Cut after a word or a slash: what it keeps is the load error's own start.
        expect((advice + loadError).startsWith(toast.body.replace(/….*$/, "").trimEnd()), toast.body).toBe(true);
      }
      await p.shot(`toast-load-error-${cases.findIndex(([text]) => text === loadError)}`);
    }
  });
});

describe("EULA gate", () => {
  const gateState = (p: PageUnderTest) =>
    p.page.evaluate(() => {
      const agree = [...document.querySelectorAll("button")].find((b) => /I Agree|Saving/.test(b.textContent ?? ""));
      const area = document.querySelector<HTMLElement>("[data-testid=eula-text]");
      return {
        agreeEnabled: agree ? !agree.disabled : null,
        agreeOpacity: agree ? getComputedStyle(agree).opacity : null,
        hint: document.body.textContent!.includes("Scroll to the bottom to enable acceptance."),
        overflow: area ? area.scrollHeight - area.clientHeight : null,
        scrollbar: area ? area.offsetWidth - area.clientWidth : null,
      };
    });
  /** Scrolls the text to `fromEnd` pixels before its end; settles once the gate has had its scroll event and rendered what it made of it. */
  const scrollTo = (p: PageUnderTest, fromEnd: number) =>
    p.page.evaluate(
      (gap) =>
        new Promise<void>((resolve) => {
          const area = document.querySelector<HTMLElement>("[data-testid=eula-text]")!;
          // The gate's render follows its scroll handler within the next frame.
          area.addEventListener("scroll", () => requestAnimationFrame(() => requestAnimationFrame(() => resolve())), { once: true });
          area.scrollTop = area.scrollHeight - area.clientHeight - gap;
        }),
      fromEnd,
    );
  const gate = (text: string): Answers => ({ get_eula_status: { ok: { accepted: false, currentHash: "f".repeat(64), text } } });

  it("enables 'I Agree' for the long agreement only at its end, accepts once, then shows the pill", async () => {
    const p = await openPage(PANEL, { ...gate(EULA), accept_eula: { hold: true } });
    await p.page.getByText("End User License Agreement").waitFor();
    expect(await gateState(p)).toMatchObject({ agreeEnabled: false, agreeOpacity: "0.4", hint: true, scrollbar: 6 });
    expect(await p.page.evaluate(() => document.querySelector("[data-testid=eula-text]")!.textContent)).toBe(EULA);
    await p.shot("eula-unread");

    await scrollTo(p, 20);
    expect((await gateState(p)).agreeEnabled).toBe(false);
    await p.page.mouse.move(170, 400);
    await p.page.mouse.wheel(0, 100_000);
    await p.page.waitForFunction(() => !document.body.textContent!.includes("Scroll to the bottom"));
    await scrollTo(p, 5_000);
    expect(await gateState(p)).toMatchObject({ agreeEnabled: true, agreeOpacity: "1", hint: false });

    await p.page.getByRole("button", { name: "I Agree" }).dblclick();
    await p.page.getByRole("button", { name: "Saving..." }).waitFor();
    await p.release("accept_eula", { ok: null });
    await p.page.locator("[data-testid=status-pill]").waitFor();
    expect(await p.sent("accept_eula")).toHaveLength(1);
    await p.page.waitForFunction(() => window.__core.calls.filter((c) => c.command === "set_window_mode").length >= 2);
    expect((await p.sent("set_window_mode")).map((a) => (a as { mode: string }).mode)).toEqual(["settings", "pill"]);
    expect(p.errors).toEqual([]);
  });

  it.each([552, 632, 689])("lays the agreement out in a window %i pixels high: wrapped, readable, the footer in view", async (height) => {
    const p = await openPage({ width: PANEL.width, height }, gate(EULA));
    await p.page.getByText("End User License Agreement").waitFor();
    const layout = await p.page.evaluate(() => {
      const area = document.querySelector<HTMLElement>("[data-testid=eula-text]")!;
      const agree = [...document.querySelectorAll("button")].find((b) => b.textContent === "I Agree")!;
      return {
        wrapped: area.scrollWidth <= area.clientWidth,
        scrolls: area.scrollHeight > area.clientHeight,
        font: getComputedStyle(area).fontFamily,
        size: getComputedStyle(area).fontSize,
        agreeBottom: agree.getBoundingClientRect().bottom,
      };
    });
    expect(layout).toMatchObject({ wrapped: true, scrolls: true, size: "13px" });
    expect(layout.font).not.toMatch(/mono/i);
    expect(layout.agreeBottom).toBeLessThanOrEqual(height - 12);
    await p.shot(`eula-${height}`);
  });

  it("enables 'I Agree' at once for a short text and shows it literally", async () => {
    const text = "Short <b>terms</b>.\n\n  Indented   with   blanks.";
    const p = await openPage(PANEL, gate(text));
    await p.page.getByText("End User License Agreement").waitFor();
    expect(await gateState(p)).toMatchObject({ agreeEnabled: true, hint: false, overflow: 0 });
    expect(await p.page.evaluate(() => (document.querySelector("[data-testid=eula-text]") as HTMLElement).innerText)).toBe(text);
  });

  it("counts an overflow of at most 8 px as read at once, and not one of more", async () => {
    const lines = Array.from({ length: 60 }, (_, i) => `Clause ${i + 1}.`).join("\n");
    // Finds the window height that leaves the wanted overflow, and checks the gate as it mounted there.
    const mountedWith = async (wanted: number) => {
      let height = PANEL.height;
      for (let attempt = 0; attempt < 4; attempt++) {
        const p = await openPage({ width: PANEL.width, height }, gate(lines));
        await p.page.getByText("Clause 60.").waitFor();
        await p.page.evaluate(() => document.fonts.ready);
        const state = await gateState(p);
        await closePage();
        if (state.overflow === wanted) return state;
        height += state.overflow! - wanted;
      }
      throw new Error(`no window height leaves an overflow of ${wanted} px`);
    };
    expect(await mountedWith(5)).toMatchObject({ agreeEnabled: true, hint: false });
    expect(await mountedWith(12)).toMatchObject({ agreeEnabled: false, hint: true });
  });

  it("measures again when the window grows", async () => {
    // A short window still gives the gate its least height, within a page that scrolls: the text must
    // outgrow that too.
    const text = Array.from({ length: 12 }, (_, i) => `Line ${i + 1}: it fits the panel, not a short window.`).join("\n");
    const p = await openPage({ width: PANEL.width, height: 120 }, gate(text));
    await p.page.getByText("End User License Agreement").waitFor();
    expect((await gateState(p)).agreeEnabled).toBe(false);
    await p.page.setViewportSize(PANEL);
    await p.page.waitForFunction(() => !document.body.textContent!.includes("Scroll to the bottom"));
    expect((await gateState(p)).agreeEnabled).toBe(true);
  });

  it("shows a refused acceptance in the footer and keeps the gate", async () => {
    const p = await openPage(PANEL, { ...gate("Short."), accept_eula: [{ err: "store key: the keyring is locked" }, { ok: null }] });
    await p.page.getByRole("button", { name: "I Agree" }).focus();
    await p.page.keyboard.press("Enter");
    await p.page.getByRole("alert").waitFor();
    expect(await p.page.getByRole("alert").textContent()).toBe("store key: the keyring is locked");
    expect(await p.page.getByRole("button", { name: "I Agree" }).isEnabled()).toBe(true);
    // Disabled while it was saving, the button has the keyboard again for another try.
    await p.page.waitForFunction(() => document.activeElement?.textContent === "I Agree");
    await p.page.keyboard.press("Enter");
    await p.page.locator("[data-testid=status-pill]").waitFor();
  });

  it("lays a storage error over the footer's whole width, above the buttons", async () => {
    const storageError =
      "Couldn't access platform storage: the keyring is locked. Unlock it in your desktop's passwords and keys application, then choose I Agree again.";
    const p = await openPage(PANEL, {
      get_eula_status: { ok: { accepted: false, currentHash: "f".repeat(64), text: EULA, storageError } },
    });
    const alert = p.page.getByRole("alert");
    await alert.waitFor();
    expect(await alert.textContent()).toBe(storageError);
    const [box, quit] = await Promise.all([alert.boundingBox(), p.page.getByRole("button", { name: "Quit" }).boundingBox()]);
    // The card's 1 px border and the footer's 20 px sides.
    expect(box).toMatchObject({ x: 21, width: PANEL.width - 42 });
    expect(box!.height).toBeLessThan(4 * 16);
    expect(quit!.y).toBeGreaterThanOrEqual(box!.y + box!.height);
    await p.shot("eula-storage-error");
  });

  it("is drawn in the render that follows its window's placement, however late its script comes", async () => {
    const p = await openPage(PANEL, { ...gate("Short."), set_window_mode: { hold: true } }, false, {
      slow: "**/assets/EulaGate-*.js",
    });
    await p.waitForCalls("set_window_mode");
    expect(await p.sent("set_window_mode")).toEqual([{ mode: "settings" }]);
    // Shown once its window is in place, in the render that follows the core's answer: its script
    // is there by then, so the placed window never gets an empty frame.
    expect(await p.page.locator("button", { hasText: "I Agree" }).count()).toBe(0);
    await p.release("set_window_mode", { ok: null });
    await p.page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "I Agree"));
  });

  it("shows why the gate is missing when its script cannot be fetched, never a blank window", async () => {
    const p = await openPage(PANEL, gate("Short."), false, { unreachable: "**/assets/EulaGate-*.js" });
    const alert = p.page.getByRole("alert");
    await alert.waitFor();
    expect(await alert.textContent()).toMatch(/^The licence agreement could not be shown\..+Restart Quorel to try again\.$/);
    expect(await alert.boundingBox()).toEqual({ x: 0, y: 0, ...PANEL });
    expect(p.errors).toEqual([]);
  });
});

interface PageFrame {
  pill: boolean;
  reveals: number;
}

/** What each frame from now until React's page is up shows: a pill or none, and the reveals asked for by then. */
async function framesUntilPageUp(p: PageUnderTest): Promise<PageFrame[]> {
  await p.page.evaluate(() => {
    const frames: PageFrame[] = [];
    const look = () => {
      frames.push({
        pill: document.querySelector("[data-testid=status-pill]") !== null,
        reveals: window.__core.calls.filter((c) => c.command === "reveal_window").length,
      });
      if (!document.querySelector("[data-app-state]")) requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
    Object.assign(window, { pageFrames: frames });
  });
  await p.waitForState("idle");
  return p.page.evaluate(() => (window as unknown as { pageFrames: PageFrame[] }).pageFrames);
}

describe("page script", () => {
  it("says so when the page's main script cannot be fetched, having sent the first reads before it, and has its window shown", async () => {
    const p = await openPage(PANEL, {}, false, { unreachable: "**/assets/page-*.js" });
    await p.page.waitForFunction(() => document.getElementById("root")!.textContent!.startsWith("Quorel could not load its page: "));
    // The accepted licence's pill went on screen before the script failed; its window is shown again with the text.
    await expect.poll(async () => (await p.calls()).map((c) => c.command)).toEqual([
      "get_platform",
      "get_eula_status",
      "set_window_mode",
      "get_always_show_overlay",
      "reveal_window",
      "reveal_window",
    ]);
  });

  it("has the accepted licence's pill on screen before React runs, then taken over by React as it stands, without a frame between", async () => {
    const p = await openPage(PILL, {}, false, { slow: "**/assets/page-*.js" });
    await p.waitForCalls("reveal_window");
    expect((await p.calls()).map((c) => c.command)).toEqual([
      "get_platform",
      "get_eula_status",
      "set_window_mode",
      "get_always_show_overlay",
      "reveal_window",
    ]);
    expect(await p.appState()).toBeNull();
    const early = await pillLook(p);
    expect(early).not.toBeNull();
    // Every frame from here until React's page is up shows a pill.
    const frames = await framesUntilPageUp(p);
    expect(frames.length).toBeGreaterThan(10);
    expect(frames.every((frame) => frame.pill)).toBe(true);
    expect(await pillLook(p)).toEqual(early);
    expect(await p.sent("set_window_mode")).toEqual([{ mode: "pill" }]);
  });

  it("places the window but draws no pill before React runs with the indicator off", async () => {
    const p = await openPage(PILL, { get_always_show_overlay: { ok: false } }, false, { slow: "**/assets/page-*.js" });
    // No frame until React's page is up shows a pill, nor has the window been revealed by then.
    const frames = await framesUntilPageUp(p);
    expect(frames.length).toBeGreaterThan(10);
    expect(frames.filter((frame) => frame.pill || frame.reveals > 0)).toEqual([]);
    expect(await p.sent("get_always_show_overlay")).toHaveLength(1);
    expect(await p.page.locator("[data-testid=status-pill]").count()).toBe(0);
    expect(await p.sent("set_window_mode")).toEqual([{ mode: "pill" }]);
  });
});

describe("dictation", () => {
  it("runs a whole cycle driven by the core's events, then a cancelled one", async () => {
    const p = await openPage(PILL, {
      stop_capture: { floats: SAMPLES },
      transcribe_pcm: { ok: { success: true, text: "hello world ", message: null, error: null } },
      paste_text: { hold: true },
    });
    await p.page.evaluate(() => localStorage.setItem("selectedMicId", "pulse:ci_mic"));
    await p.page.waitForFunction(() => document.querySelector("[data-model-loaded=true]"));

    await p.emit("hotkey-pressed", "`");
    await p.waitForState("recording");
    await p.emit("hotkey-long-press", 3400); // let go after a long hold: the recording ends
    await p.waitForState("pasting");
    expect((await pillLook(p))!.background).toBe(await p.colour(mix(PALETTE.violet600, 90)));
    await p.release("paste_text", { ok: null });
    await p.waitForState("error");
    // The core gives the toast its window.
    await p.page.setViewportSize(TOAST);

    expect(await p.calls("start_capture", "stop_capture", "transcribe_pcm", "paste_text")).toEqual([
      { command: "start_capture", args: { deviceId: "pulse:ci_mic" } },
      { command: "stop_capture", args: {} },
      { command: "transcribe_pcm", args: { floats: SAMPLES } },
      { command: "paste_text", args: { text: "hello world " } },
    ]);
    expect(await p.page.getByTestId("toast-heading").textContent()).toBe("Tap, don't hold");
    expect(await p.page.getByTestId("toast-heading").evaluate((el) => getComputedStyle(el).color)).toBe(
      await p.colour(PALETTE.amber300),
    );
    await p.page.waitForFunction(() => window.__core.calls.filter((c) => c.command === "set_window_mode").length >= 2);
    expect((await p.sent("set_window_mode")).map((a) => (a as { mode: string }).mode)).toEqual(["pill", "error"]);
    // acceptance, starting, recording, processing, pasting, the hint
    expect((await p.sent("set_click_through")).map((a) => (a as { enable: boolean }).enable)).toEqual([
      false, false, false, false, true, true,
    ]);

    await p.emit("hotkey-pressed", "`"); // dismisses the hint and records again
    await p.waitForState("recording");
    await p.emit("cancel-recording");
    await p.waitForState("idle");
    expect(await p.sent("cancel_capture")).toHaveLength(1);
    expect(await p.sent("paste_text")).toHaveLength(1);
    expect(p.errors).toEqual([]);
  });
});
