// Turns the raw texts that reach the toast (the core's error texts, the page's own texts and the hint
// sentinels) into a heading, a body and a severity. Matching on the texts keeps the known cases
// cheap; anything new falls back to a generic toast.

export const HOTKEY_HOLD_HINT_KEY = "__quorel:hint:hotkey-hold__";
export const CAPTURE_CAP_HINT_KEY = "__quorel:hint:capture-cap__";

export type ToastSeverity = "error" | "hint";

export interface ErrorContent {
  heading: string;
  body: string;
  severity: ToastSeverity;
}

interface Rule {
  match: RegExp;
  content: ErrorContent;
}

const FALLBACK: ErrorContent = {
  heading: "Something went wrong",
  body: "Try again, or restart Quorel if this keeps happening.",
  severity: "error",
};

function sentinel(key: string): RegExp {
  return new RegExp(`^${key}$`);
}

// First match wins. The paste markers come before the permission words on purpose: a paste failure
// can also say "access denied", while the markers never appear in a microphone failure. The two step
// prefixes of paste_text are markers too, as the cause after "copy: " comes from the clipboard
// backend and need not name the clipboard.
// No rule uses the g flag: a global regex keeps lastIndex between test() calls.
const RULES: readonly Rule[] = [
  {
    match: sentinel(HOTKEY_HOLD_HINT_KEY),
    content: {
      heading: "Tap, don't hold",
      body: "Tap your hotkey once to start, then tap again to stop. No need to hold it down.",
      severity: "hint",
    },
  },
  {
    match: sentinel(CAPTURE_CAP_HINT_KEY),
    content: {
      heading: "Recording wrapped up early",
      body: "Quorel records up to about 6.5 minutes at a time. Everything up to that point has been pasted.",
      severity: "hint",
    },
  },
  {
    match: /model not ready|model not loaded/i,
    content: {
      heading: "Speech model not ready",
      body: "Open Settings to download the speech recognition model.",
      severity: "error",
    },
  },
  {
    match: /no audio captured/i,
    content: {
      heading: "No audio detected",
      body: "Check that your microphone is connected and that Quorel has microphone permission.",
      severity: "error",
    },
  },
  {
    match: /no default input device|build_input_stream|default_input_config|stream\.play|unsupported sample format/i,
    content: {
      heading: "Microphone unavailable",
      body: "Quorel couldn't open your microphone. Try unplugging and reconnecting it, or pick a different mic in Settings.",
      severity: "error",
    },
  },
  {
    match: /^copy: |^paste keystroke: |paste failed|clipboard|sendinput|cgevent/i,
    content: {
      heading: "Couldn't paste the transcript",
      body: "To recover it, choose Copy Last Transcript from the tray menu, then paste into a focused text field.",
      severity: "error",
    },
  },
  {
    match: /permission|tcc|not authorized|access denied/i,
    content: {
      heading: "Microphone permission needed",
      body: "Grant Quorel access to your microphone in your operating system's privacy settings.",
      severity: "error",
    },
  },
  {
    match: /no speech detected|empty transcript/i,
    content: {
      heading: "No speech detected",
      body: "Try speaking closer to the microphone, a little louder, or for longer.",
      severity: "error",
    },
  },
  {
    match: /timed out/i,
    content: {
      heading: "That took too long",
      body: "Quorel stopped waiting for this dictation. Try again.",
      severity: "error",
    },
  },
  {
    match: /eula|terms/i,
    content: {
      heading: "Accept the terms to continue",
      body: "Open Settings to review and accept the end-user license agreement.",
      severity: "error",
    },
  },
];

/** The table's own record for `raw` (shared: callers must not change it). */
export function classifyError(raw: string | null | undefined): ErrorContent {
  if (!raw) return FALLBACK;
  return RULES.find((rule) => rule.match.test(raw))?.content ?? FALLBACK;
}
