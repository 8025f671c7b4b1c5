// The page's entry: a few kilobytes that send the start's first reads to the core and, for an
// accepted licence, put the idle pill on screen before the rest of the page (React and the views)
// is fetched and run. The pill's markup comes with index.html, rendered from the page's own
// components when the page is built; React then takes it over as it stands.
import { revealWindow } from "./api";
import { afterPaint } from "./lib/frames";
import { earlyPillOf, sendStartupReads, startupReadsSettled } from "./lib/startupReads";
import "./index.css";

// A hidden window gives no frames: the page's script is then run without waiting for one.
const PAGE_WITHOUT_FRAME_MS = 100;

function reveal(): void {
  void revealWindow(window.innerWidth, window.innerHeight).catch(() => {});
}

let pageAsked = false;

function loadPage(): void {
  if (pageAsked) return;
  pageAsked = true;
  import("./page").catch((failure: unknown) => {
    // Without its script the page would stay blank: say why instead.
    const root = document.getElementById("root");
    if (root) root.textContent = `Quorel could not load its page: ${String(failure)}`;
    console.error("quorel: the page's script failed to load:", failure);
    // The core keeps a window it placed concealed until the page says it has painted: this text is
    // all the page will paint.
    afterPaint(reveal);
  });
}

sendStartupReads();
void startupReadsSettled().then(() => {
  const pill = earlyPillOf();
  if (!pill) return loadPage();
  // A user-timing mark: start-up to the placed window can be measured, and waited for, from outside.
  performance.mark("quorel:first-window-mode");
  const root = document.getElementById("root");
  const markup = document.getElementById("quorel-pill");
  if (!pill.shown || !root || !(markup instanceof HTMLTemplateElement)) return loadPage();
  root.replaceChildren(markup.content.cloneNode(true));
  // React's script is fetched and run once the pill is on screen: its parsing holds up the page's
  // frames, and the pill would wait for it.
  afterPaint(() => {
    performance.mark("quorel:first-reveal");
    reveal();
    loadPage();
  });
  setTimeout(loadPage, PAGE_WITHOUT_FRAME_MS);
});
