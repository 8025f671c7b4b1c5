// React and the views: run by the entry once its first reads have been answered (and the pill of an
// accepted licence is on screen), so the first render starts from the licence status.
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import App from "./App";

const root = document.getElementById("root");
if (!root) throw new Error("index.html has no #root element");

// Rendered at once rather than in a later task, so the start's first effects run now.
flushSync(() =>
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
);
