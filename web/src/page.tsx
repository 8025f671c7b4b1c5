// React and the views: run by the entry once its first reads have been answered (and the pill of an
// accepted licence is on screen), so the first render starts from the licence status.
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot, hydrateRoot } from "react-dom/client";
import { renewWindow } from "./api";
import App from "./App";
import { afterPaint } from "./lib/frames";

const root = document.getElementById("root");
if (!root) throw new Error("index.html has no #root element");

const app = (
  <StrictMode>
    <App />
  </StrictMode>
);

if (root.hasChildNodes()) {
  // The pill the entry drew is taken over as it stands, not drawn again: the web view lays each frame
  // over the picture it holds, so its translucent circle would be laid over itself and its window
  // would have to be made anew. Should the markup not be what App renders, React draws the page
  // afresh, and the window's picture is then renewed.
  hydrateRoot(root, app, {
    onRecoverableError(error) {
      console.error("quorel: the pill drawn before the page ran was drawn anew:", error);
      afterPaint(() => void renewWindow().catch(() => {}));
    },
  });
} else {
  // Rendered at once rather than in a later task, so the start's first effects run now.
  flushSync(() => createRoot(root).render(app));
}
