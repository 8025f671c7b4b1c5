import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, type Mock, vi } from "vitest";
import { FakeCore } from "../test/fakeCore";
import EulaGate from "./EulaGate";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// happy-dom lays nothing out: the text area's measurements come from here.
const area = { scrollHeight: 0, clientHeight: 0 };
let root: Root | undefined;
let onAccept: Mock<() => void>;

beforeEach(() => {
  area.scrollHeight = 0;
  area.clientHeight = 0;
  const measured = (key: keyof typeof area) =>
    function (this: HTMLElement) {
      return this.dataset.testid === "eula-text" ? area[key] : 0;
    };
  vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(measured("scrollHeight"));
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(measured("clientHeight"));
  onAccept = vi.fn<() => void>();
});

afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  document.body.replaceChildren();
});

function render(text: string, storageError?: string) {
  if (!root) {
    const container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
  }
  act(() => root!.render(<EulaGate text={text} storageError={storageError} onAccept={onAccept} />));
}

const textArea = () => document.querySelector<HTMLElement>("[data-testid=eula-text]")!;
const agree = () =>
  [...document.querySelectorAll("button")].find((b) => /I Agree|Saving/.test(b.textContent ?? ""))!;
const hintShown = () => document.body.textContent!.includes("Scroll to the bottom to enable acceptance.");

function scrollTo(top: number) {
  act(() => {
    textArea().scrollTop = top;
    textArea().dispatchEvent(new Event("scroll"));
  });
}

describe("EulaGate", () => {
  it.each([
    ["fits", 300, 300, true],
    ["overflows by 8 px", 308, 300, true],
    ["overflows by 9 px", 309, 300, false],
  ])("when the text %s, 'I Agree' is enabled at once: %s", (_, scrollHeight, clientHeight, enabled) => {
    area.scrollHeight = scrollHeight;
    area.clientHeight = clientHeight;
    render("Terms.");
    expect(agree().disabled).toBe(!enabled);
    expect(hintShown()).toBe(!enabled);
    // The keys scroll the text, and Enter presses no button.
    expect(document.activeElement).toBe(textArea());
  });

  it("enables 'I Agree' within 8 px of the end, and keeps it enabled when scrolled back", () => {
    area.scrollHeight = 1300;
    area.clientHeight = 800;
    render("Long terms.");
    scrollTo(491);
    expect(agree().disabled).toBe(true);
    scrollTo(492);
    expect(agree().disabled).toBe(false);
    expect(hintShown()).toBe(false);
    scrollTo(0);
    expect(agree().disabled).toBe(false);
  });

  it("measures again when the text changes", () => {
    area.scrollHeight = 1300;
    area.clientHeight = 800;
    render("Long terms.");
    expect(agree().disabled).toBe(true);
    area.scrollHeight = 800;
    render("Short terms.");
    expect(agree().disabled).toBe(false);
  });

  it("shows the text literally: markup, runs of blanks and line breaks", () => {
    const text = "<b>Bold?</b>  two  blanks\nnext line &amp; more";
    render(text);
    expect(textArea().textContent).toBe(text);
    expect(textArea().querySelector("b")).toBeNull();
  });

  it("sends one acceptance for a double click and reports success once", async () => {
    const core = new FakeCore().install();
    const accept = core.hold("accept_eula");
    render("Terms.");
    act(() => {
      agree().click();
      agree().click();
    });
    expect(agree().textContent).toBe("Saving...");
    expect(agree().disabled).toBe(true);
    await act(() => accept.release({ ok: null }));
    await act(async () => {});
    expect(core.sent("accept_eula")).toHaveLength(1);
    expect(onAccept).toHaveBeenCalledOnce();
  });

  it("shows a refused acceptance in the footer and lets the user try again", async () => {
    const core = new FakeCore().answer("accept_eula", { err: "store key: the keyring is locked" }).install();
    render("Terms.");
    await act(async () => agree().click());
    await act(async () => {});
    expect(document.querySelector("[role=alert]")?.textContent).toBe("store key: the keyring is locked");
    expect(agree().textContent).toBe("I Agree");
    expect(agree().disabled).toBe(false);
    expect(onAccept).not.toHaveBeenCalled();

    core.answer("accept_eula", { ok: null });
    await act(async () => agree().click());
    await act(async () => {});
    expect(core.sent("accept_eula")).toHaveLength(2);
    expect(onAccept).toHaveBeenCalledOnce();
  });

  it("shows why the keyring could not be read at once, until an acceptance answers with its own text", async () => {
    const missing = "Couldn't access platform storage: no Secret Service is running; install gnome-keyring or KWallet";
    const core = new FakeCore().answer("accept_eula", { err: "Couldn't access platform storage: still none" }).install();
    render("Terms.", missing);
    expect(document.querySelector("[role=alert]")?.textContent).toBe(missing);
    await act(async () => agree().click());
    await act(async () => {});
    expect(document.querySelector("[role=alert]")?.textContent).toBe("Couldn't access platform storage: still none");
    expect(core.sent("accept_eula")).toHaveLength(1);
  });

  it("quits without waiting, ignoring a failure", async () => {
    const core = new FakeCore().answer("quit_app", { broken: new TypeError("Load failed") }).install();
    render("Terms.");
    const quit = [...document.querySelectorAll("button")].find((b) => b.textContent === "Quit")!;
    await act(async () => quit.click());
    expect(core.sent("quit_app")).toEqual([{}]);
    expect(document.querySelector("[role=alert]")).toBeNull();
  });
});
