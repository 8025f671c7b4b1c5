// The page's entry: a few kilobytes that send the start's first reads to the core, then run the rest
// of the page (React and the views), which index.html has already asked for beside this file. The
// core's answers are then on their way while that larger file is fetched and parsed.
import { revealWindow } from "./api";
import { afterPaint } from "./lib/frames";
import { firstModeAnswered, sendStartupReads } from "./lib/startupReads";
import "./index.css";

sendStartupReads();
import("./page").catch((failure: unknown) => {
  // Without its script the page would stay blank: say why instead.
  const root = document.getElementById("root");
  if (root) root.textContent = `Quorel could not load its page: ${String(failure)}`;
  console.error("quorel: the page's script failed to load:", failure);
  // The core keeps the window concealed until the page says it has painted (from start-up, and again
  // for a mode sent with the licence status): this text is all the page will paint.
  void firstModeAnswered().then(() =>
    afterPaint(() => void revealWindow(window.innerWidth, window.innerHeight).catch(() => {})),
  );
});
