// React and the views: run by the entry once its first reads are sent.
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import App from "./App";
import { startupReadsSettled } from "./lib/startupReads";

const root = document.getElementById("root");
if (!root) throw new Error("index.html has no #root element");

// Until the licence status is in, the page shows nothing, so the first render waits for it: the
// status is usually in before this script has been parsed, and its answer is then taken up before
// React's first render rather than after that render has been painted.
await startupReadsSettled();
// Rendered at once rather than in a later task, so the start's first effects run now.
flushSync(() =>
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
);
